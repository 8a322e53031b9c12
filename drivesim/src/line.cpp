/*
 * Keeps the emulated drives by path, in the order they were added, and serves them to the
 * platform's storage, device-tree and block layers once installLine hands the Line over. Changes
 * to the drive set or the USB tree take the mutex exclusively and end by re-describing the device
 * tree; lookups take it shared. A handle from open holds its drive's shared pointer and the
 * plug-in generation that hostOpen gave. Its commands therefore keep reaching that drive, tagged
 * with that generation, even after addDrive replaces it at the same path.
 */
#include "drivesim/line.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "block_backend.h"
#include "platform/block_io.h"
#include "platform/debug.h"
#include "platform/devices.h"
#include "platform/sg_io.h"
#include "usb_model.h"

namespace drivesim {
namespace {

// An open device path; it keeps its drive alive, and dies with the drive's
// plug-in it was opened on. A drive the system will not let be written gets
// only the commands that read, as from the real pass-through.
class DriveHandle final : public platform::storage::Device {
 public:
  DriveHandle(std::shared_ptr<Drive> drive, std::uint64_t generation)
      : drive_(std::move(drive)), generation_(generation) {}

  // A command counts as carrying data out only when it is outbound with a non-empty buffer, so an
  // outbound command with no data is judged on its CDB alone. A refused command gets EPERM and
  // never reaches the drive.
  platform::storage::ScsiOutcome scsi(const platform::storage::ScsiCommand& command) override {
    const bool dataOut = command.direction == platform::storage::Direction::Out && !command.data.empty();
    if (refused(platform::storage::sgio::onlyReads(command.cdb, dataOut))) {
      return platform::storage::ScsiOutcome{.osError = EPERM};
    }
    return drive_->hostScsi(command, generation_);
  }
  platform::storage::AtaOutcome ata(const platform::storage::AtaCommand& command) override {
    if (refused(platform::storage::sgio::onlyReads(command))) return platform::storage::AtaOutcome{.osError = EPERM};
    return drive_->hostAta(command, generation_);
  }
  platform::storage::DeviceTraits traits() const override { return drive_->traits(); }
  std::string writeRefusal() const override {
    return drive_->config().foreignVolume ? detail::foreignVolumeRefusal(drive_->config().path) : std::string();
  }

 private:
  // Reading commands never consult writeRefusal. Any other command is refused only when
  // writeRefusal gives a reason, and that reason is logged at error level. A drive without a
  // foreign volume therefore takes every command.
  bool refused(bool onlyReads) const {
    const std::string why = onlyReads ? std::string() : writeRefusal();
    if (!why.empty()) platform::debug::output("command refused: " + why + "\n", platform::debug::Level::Error);
    return !why.empty();
  }

  std::shared_ptr<Drive> drive_;
  std::uint64_t generation_;
};

constexpr std::string_view kDiskNodeSuffix = "\\disk";

}  // namespace

// For example, the drive path A gives the node A\disk; driveAtDiskNode reverses this.
std::string diskNodeOf(std::string_view drivePath) { return std::string(drivePath) + std::string(kDiskNodeSuffix); }

Line::Line() : tree_(std::make_shared<EmulatedDeviceTree>()) {}

Line::~Line() = default;

// The drive is built before the lock is taken. A new path appends to drives_. A known path swaps
// the new drive into both containers at the old one's position, unplugs the old drive and parks it
// in replaced_, so the old drive stays alive for handles still open on it.
Drive& Line::addDrive(DriveConfig config) {
  auto drive = std::make_shared<Drive>(std::move(config));
  std::unique_lock lock(mutex_);
  auto [slot, added] = byPath_.try_emplace(drive->config().path, drive);
  if (added) {
    drives_.push_back(drive);
  } else {
    std::shared_ptr<Drive> old = std::exchange(slot->second, drive);
    old->unplug();
    std::replace(drives_.begin(), drives_.end(), old, drive);
    replaced_.push_back(std::move(old));
  }
  describeLocked(drive.get());
  return *drive;
}

// Returns the check's problem text, or empty on success; on failure the previous topology stays.
// The check sees the configs of the drives present now.
std::string Line::setTopology(UsbTopology topology) {
  std::unique_lock lock(mutex_);
  const auto driveAt = [this](std::string_view path) { return configAtLocked(path); };
  if (const TopologyProblem problem = topology.check(driveAt)) return problem.what;
  topology_ = std::move(topology);
  describeLocked(nullptr);
  return {};
}

UsbTopology Line::topology() {
  std::shared_lock lock(mutex_);
  return topologyLocked();
}

// Without an explicit topology, every drive not on a SATA port hangs off one root hub, in the
// order the drives were added.
UsbTopology Line::topologyLocked() const {
  if (topology_) return *topology_;
  std::vector<std::string> usbDrives;
  for (const auto& drive : drives_) {
    if (drive->config().frontEnd != FrontEnd::SataPort) usbDrives.push_back(drive->config().path);
  }
  return UsbTopology::oneRootHub(usbDrives);
}

const DriveConfig* Line::configAtLocked(std::string_view path) const {
  const auto found = byPath_.find(path);
  return found == byPath_.end() ? nullptr : &found->second->config();
}

// Callers hold the mutex exclusively. arrived names the drive just added, or is null when only the
// topology changed.
void Line::describeLocked(const Drive* arrived) {
  const auto driveAt = [this](std::string_view path) { return configAtLocked(path); };
  tree_->describe(detail::resolve(topologyLocked(), driveAt), drives_, arrived);
}

Drive* Line::drive(std::string_view path) {
  std::shared_lock lock(mutex_);
  const auto found = byPath_.find(path);
  return found == byPath_.end() ? nullptr : found->second.get();
}

// The node must be longer than the suffix and end with it: A\disk looks up A, while \disk alone or
// A yields null.
Drive* Line::driveAtDiskNode(std::string_view node) {
  const std::string_view suffix = kDiskNodeSuffix;
  if (node.size() <= suffix.size() || !node.ends_with(suffix)) return nullptr;
  return drive(node.substr(0, node.size() - suffix.size()));
}

std::vector<Drive*> Line::drives() {
  std::shared_lock lock(mutex_);
  std::vector<Drive*> all;
  for (const auto& drive : drives_) all.push_back(drive.get());
  return all;
}

// The shared pointer is copied out under the lock, and hostOpen runs only after the lock is
// released. An unknown path gives ENOENT, and a failed hostOpen passes its own error through. The
// sharing mode is not used.
platform::storage::OpenOutcome Line::open(std::string_view path, platform::storage::Sharing) {
  std::shared_ptr<Drive> drive;
  {
    std::shared_lock lock(mutex_);
    const auto found = byPath_.find(path);
    if (found == byPath_.end()) return {nullptr, ENOENT};
    drive = found->second;
  }
  const auto opened = drive->hostOpen();
  if (!opened.opened) return {nullptr, opened.osError};
  return {std::make_unique<DriveHandle>(std::move(drive), opened.generation), 0};
}

// A null line passes null to each of the three layers; otherwise the storage backend is the Line
// itself.
void installLine(const std::shared_ptr<Line>& line) {
  platform::storage::installBackend(line);
  platform::devices::installDeviceTree(line ? line->deviceTree() : nullptr);
  platform::block::installBackend(line ? detail::makeBlockBackend(line) : nullptr);
}

}  // namespace drivesim
