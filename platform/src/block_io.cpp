#include "platform/block_io.h"

#include "block_io_linux.h"
#include "platform/devices.h"
#include "platform/installed.h"

namespace platform::block {
namespace {

Installed<Backend>& backendInForce() {
  static Installed<Backend> backend([]() -> std::shared_ptr<Backend> { return makeLinuxBackend(); });
  return backend;
}

// The pass-through may reach a disk through a node that takes no block I/O
// (a SCSI generic node): the disk's block node, found from the same device,
// serves in its place. Paths the device tree does not know (image files,
// loop devices) go on as they are.
std::string diskNode(std::string_view path) {
  const std::string given(path);
  return platform::devices::currentDeviceTree()->diskBlockNode(given).value_or(given);
}

}  // namespace

void installBackend(std::shared_ptr<Backend> backend) { backendInForce().install(std::move(backend)); }

std::shared_ptr<Backend> currentBackend() { return backendInForce().current(); }

OpenResult openBlockDevice(std::string_view path) { return currentBackend()->open(diskNode(path)); }

std::string rereadPartitions(std::string_view diskPath) {
  return currentBackend()->rereadPartitions(diskNode(diskPath));
}

std::optional<Volume> findVolume(std::string_view diskPath) { return currentBackend()->findVolume(diskNode(diskPath)); }

std::unique_ptr<VolumeHandle> openVolume(const Volume& volume) { return currentBackend()->openVolume(volume); }

std::optional<VolumeUsage> volumeUsage(const Volume& volume) { return currentBackend()->volumeUsage(volume); }

}  // namespace platform::block
