#pragma once
// The line's drives as the system's block devices: their user data through
// block I/O, and the volume the system makes of the first partition.

#include <memory>
#include <string>
#include <string_view>

#include "drivesim/line.h"
#include "platform/block_io.h"

namespace drivesim::detail {

std::shared_ptr<platform::block::Backend> makeBlockBackend(std::shared_ptr<Line> line);

// Why a drive whose volume holds a file system this program did not lay out
// is not written, as the real backends say it.
std::string foreignVolumeRefusal(std::string_view path);

}  // namespace drivesim::detail
