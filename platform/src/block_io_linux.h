#pragma once
// The real block backend: disk nodes, loop devices and image files.

#include <memory>

#include "block_io_system.h"
#include "platform/block_io.h"

namespace platform::block {

// `laidOut` records the disks this backend lays out; the process's own record
// unless a test gives one.
std::shared_ptr<Backend> makeLinuxBackend(sys::SystemView view = {},
                                          std::shared_ptr<sys::LaidOutDisks> laidOut = sys::laidOutByThisProgram());

}  // namespace platform::block
