#pragma once
// The real storage backend: Linux SG_IO on a whole-disk node or /dev/sgN.
// SCSI command blocks go as they are; ATA task files go as SAT ATA
// PASS-THROUGH with CK_COND, so that the returned registers come back in the
// sense data.
//
// Only reading commands reach the disk that holds the running system or one
// with a file system mounted that this program did not lay out (the disks the
// block backend does not open): any other command fails there with EPERM, and
// the debug output says why.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "platform/storage.h"

namespace platform::storage::sgio {

// The ioctl call, replaceable so that tests can check what is encoded and
// feed back what a kernel would answer.
using IoctlFunction = std::function<int(int fd, unsigned long request, void* argument)>;

// `sysfsRoot` is where the device tree is read to tell whether an opened node
// sits behind USB; tests point it at a tree of their own.
std::shared_ptr<Backend> makeBackend(IoctlFunction ioctl = {}, std::filesystem::path sysfsRoot = "/sys");

// Whether a command only reads, and so may reach a disk that must not be
// written: a known reading SCSI command, or an ATA PASS-THROUGH (12 or 16)
// of a known reading ATA command, with no data going out to the device.
// Anything unknown counts as one that may write. An emulated backend that
// stands in for such a disk refuses what this backend refuses.
bool onlyReads(std::span<const std::uint8_t> cdb, bool dataOut);
// The same for a task file, as this backend carries it.
bool onlyReads(const AtaCommand& command);

}  // namespace platform::storage::sgio
