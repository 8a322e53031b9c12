#pragma once
// What the real pass-through lets reach a disk that must not be written (the
// one that holds the running system, or one with a file system mounted that
// this program did not make): commands that only read. Write-class commands,
// vendor commands and the vendor tunnel's, and commands that change a drive's
// settings or capacity go only where the block backend would write too.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "block_io_system.h"
#include "platform/sg_io.h"

namespace platform::storage::sgio {

// The refusals for one opened node.
class WriteGuard {
 public:
  // `disk` is the block device the node reaches; none: nothing to guard
  // (an image file, a device with no disk behind it).
  WriteGuard(block::sys::SystemView view, std::shared_ptr<block::sys::LaidOutDisks> laidOut, std::string path,
             std::optional<block::sys::DeviceNumber> disk);

  // Why the command must not be sent; empty when it may. Asked anew for
  // every command, as mounts come and go while a device stays open.
  std::string refusal(std::span<const std::uint8_t> cdb, bool dataOut) const;
  // Why nothing may be written to the disk now; empty when it may.
  std::string writeRefusal() const;

 private:
  block::sys::SystemView view_;
  std::shared_ptr<block::sys::LaidOutDisks> laidOut_;
  std::string path_;
  std::optional<block::sys::DeviceNumber> disk_;
};

// The real backend over the given view of the system, asking `laidOut` which
// disks this program laid out.
std::shared_ptr<Backend> makeBackend(IoctlFunction ioctl, block::sys::SystemView view,
                                     std::shared_ptr<block::sys::LaidOutDisks> laidOut);

}  // namespace platform::storage::sgio
