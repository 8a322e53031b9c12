/*
 * Presents the line's emulated drives to the platform block layer. EmulatedBlocks maps a disk node
 * to a drive, refuses system disks and foreign volumes, and opens an EmulatedBlockDevice that
 * forwards sector I/O to the drive under the generation its open returned. A VolumeBook shared
 * with every volume handle keeps, per drive, whether sector 0 holds an MBR partition, how many
 * volume queries remain before the first partition's node is reported, and a lock flag. Opening or
 * rescanning a drive creates that record; a successful rescan rebuilds it.
 */
#include "block_backend.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "volume_usage.h"
#include "wire_entry.h"

namespace drivesim::detail {
namespace {

using platform::block::BlockDevice;
using platform::block::Geometry;
using platform::block::OpenResult;
using platform::block::Volume;
using platform::block::VolumeHandle;

// Reported as the device's sector size, and the shortest buffer holdsPartition will inspect.
constexpr std::size_t kSector = 512;
// The four 16-byte MBR partition entries start at this offset in sector 0.
constexpr std::size_t kTableAt = 446;
constexpr std::size_t kEntryBytes = 16;

// driveOfVolume rebuilds this same string to match a Volume back to its drive, so both sides must
// derive it identically.
std::string volumeNode(const std::string& drivePath) { return diskNodeOf(drivePath) + "-part1"; }

// Whether sector 0 holds a partition table with at least one partition.
bool holdsPartition(const std::vector<std::uint8_t>& sector) {
  // Without the 0x55 0xAA signature at bytes 510-511, such as on a blank drive, the sector counts
  // as unpartitioned.
  if (sector.size() < kSector || sector[510] != 0x55 || sector[511] != 0xaa) return false;
  for (std::size_t e = 0; e < 4; ++e) {
    const std::size_t at = kTableAt + e * kEntryBytes;
    // Bytes 12..15 of an entry are its little-endian sector count; for example, bytes 00 08 00 00
    // give 2048.
    const std::uint32_t length = std::uint32_t{sector[at + 12]} | std::uint32_t{sector[at + 13]} << 8 |
                                 std::uint32_t{sector[at + 14]} << 16 | std::uint32_t{sector[at + 15]} << 24;
    // The entry needs a non-zero type byte at offset 4 and a non-zero length; a typed entry with
    // zero length is skipped.
    if (sector[at + 4] != 0 && length != 0) return true;
  }
  return false;
}

// What the system knows of each drive's partitions: read when it first deals
// with the drive (standing in for the plug-in) and on every re-read, with the
// volume showing up only after the drive's configured number of queries.
class VolumeBook {
 public:
  // Only creates the record on first contact; an existing countdown and lock flag are left as they
  // are.
  void see(Drive& drive) {
    std::lock_guard lock(mutex_);
    stateOf(drive);
  }

  // Each call while the countdown runs uses up one query. With volumeAppearsAfter 2, the first two
  // calls return nothing and the third returns the node. A drive without a partition never uses up
  // its countdown.
  std::optional<Volume> find(Drive& drive) {
    std::lock_guard lock(mutex_);
    State& state = stateOf(drive);
    if (drive.config().volumeNeverAppears || !state.partition) return std::nullopt;
    if (state.pollsLeft > 0) {
      --state.pollsLeft;
      return std::nullopt;
    }
    return Volume{volumeNode(drive.config().path), ""};
  }

  // Dropping the entry also clears the lock flag, and the countdown starts again from the
  // configured value against a fresh read of sector 0.
  void reread(Drive& drive) {
    std::lock_guard lock(mutex_);
    states_.erase(&drive);
    stateOf(drive);
  }

  // Tests the same conditions under which find yields a volume, but uses up no query.
  bool known(Drive& drive) {
    std::lock_guard lock(mutex_);
    const State& state = stateOf(drive);
    return state.partition && state.pollsLeft == 0 && !drive.config().volumeNeverAppears;
  }

  // Gives one holder per drive: a second lock while the flag is set fails, and a configured lock
  // failure always fails.
  bool lock(Drive& drive) {
    std::lock_guard lock(mutex_);
    State& state = stateOf(drive);
    if (drive.config().volumeLockFails || state.locked) return false;
    state.locked = true;
    return true;
  }

  void unlock(Drive& drive) {
    std::lock_guard lock(mutex_);
    stateOf(drive).locked = false;
  }

 private:
  struct State {
    bool partition = false;
    std::uint32_t pollsLeft = 0;
    bool locked = false;
  };

  // Callers hold mutex_. Sector 0 is read only when the entry is first inserted, so later host
  // writes change nothing until reread.
  State& stateOf(Drive& drive) {
    auto [found, added] = states_.try_emplace(&drive);
    if (added) {
      found->second.partition = holdsPartition(drive.userSectors(0, 1));
      found->second.pollsLeft = drive.config().volumeAppearsAfter;
    }
    return found->second;
  }

  std::mutex mutex_;
  std::map<const Drive*, State> states_;
};

// Every read, write and flush passes the generation that hostBlockOpen returned for this open.
class EmulatedBlockDevice final : public BlockDevice {
 public:
  EmulatedBlockDevice(std::shared_ptr<Line> line, Drive& drive, std::uint64_t generation, std::uint64_t sectors)
      : line_(std::move(line)), drive_(drive), generation_(generation) {
    geometry_.sectorCount = sectors;
    geometry_.sectorSize = kSector;
  }

  Geometry geometry() const override { return geometry_; }
  bool read(std::uint64_t lba, std::span<std::uint8_t> sectors) override {
    return drive_.hostBlockRead(lba, sectors, generation_);
  }
  // Only successful writes are counted. The span is bytes, so written_ is a byte total.
  bool write(std::uint64_t lba, std::span<const std::uint8_t> sectors) override {
    if (!drive_.hostBlockWrite(lba, sectors, generation_)) return false;
    written_ += sectors.size();
    return true;
  }
  // The store keeps nothing back; an empty read tells whether the drive is still there.
  bool flush() override { return drive_.hostBlockRead(0, {}, generation_); }
  std::uint64_t bytesWritten() const override { return written_; }

 private:
  std::shared_ptr<Line> line_;  // keeps the drive alive
  Drive& drive_;
  std::uint64_t generation_;
  Geometry geometry_;
  std::uint64_t written_ = 0;
};

// Every request lands in the drive's wire log, with what came of it.
class EmulatedVolume final : public VolumeHandle {
 public:
  EmulatedVolume(std::shared_ptr<Line> line, std::shared_ptr<VolumeBook> book, Drive& drive)
      : line_(std::move(line)), book_(std::move(book)), drive_(drive) {}
  // Releases the book's lock only if this handle took it, then logs the close.
  ~EmulatedVolume() override {
    if (locked_) book_->unlock(drive_);
    note("close");
  }

  bool lock() override {
    // Once taken, the lock is not asked of the book again, but each call is still logged. An
    // unplugged drive never gets it.
    if (!locked_) locked_ = drive_.plugged() && book_->lock(drive_);
    return noted("lock", locked_);
  }
  bool dismount() override { return noted("dismount", drive_.plugged() && !drive_.config().volumeDismountFails); }
  bool flush() override { return noted("flush", drive_.plugged()); }

 private:
  void note(std::string what) {
    recordReceived(drive_.wire(), Layer::Volume, {}, platform::storage::Direction::None, false, {}, std::move(what));
  }
  // Logs the request, or the request with " failed" appended, and passes the outcome through.
  bool noted(const std::string& what, bool done) {
    note(done ? what : what + " failed");
    return done;
  }

  std::shared_ptr<Line> line_;
  std::shared_ptr<VolumeBook> book_;
  Drive& drive_;
  bool locked_ = false;
};

class EmulatedBlocks final : public platform::block::Backend {
 public:
  explicit EmulatedBlocks(std::shared_ptr<Line> line) : line_(std::move(line)) {}

  // Checks run in this order: unknown node, system disk, foreign volume. The book then records the
  // drive's partition state before the block open is attempted.
  OpenResult open(std::string_view path) override {
    Drive* drive = line_->driveAtDiskNode(path);
    if (drive == nullptr) return {nullptr, unknown(path)};
    if (drive->config().systemDisk) {
      return {nullptr, std::string(path) + " is on the disk that holds the running system; it is not written"};
    }
    if (drive->config().foreignVolume) return {nullptr, foreignVolumeRefusal(path)};
    book_->see(*drive);
    const Drive::BlockOpen opened = drive->hostBlockOpen();
    if (!opened.opened) return {nullptr, opened.error};
    return {std::make_unique<EmulatedBlockDevice>(line_, *drive, opened.generation, opened.sectors), {}};
  }

  // Returns an empty string on success and otherwise the reason. see runs before the busy check,
  // so a refused rescan still creates a record but keeps the old one.
  std::string rereadPartitions(std::string_view diskPath) override {
    Drive* drive = line_->driveAtDiskNode(diskPath);
    if (drive == nullptr) return unknown(diskPath);
    if (!drive->plugged()) return std::string(diskPath) + ": the drive is not plugged in";
    book_->see(*drive);
    if (drive->config().rescanBusy) {
      return std::string(diskPath) + ": a partition is in use; the system keeps the old table";
    }
    book_->reread(*drive);
    return {};
  }

  std::optional<Volume> findVolume(std::string_view diskPath) override {
    Drive* drive = line_->driveAtDiskNode(diskPath);
    // System disks and unplugged drives never report a volume, whatever the book holds.
    if (drive == nullptr || !drive->plugged() || drive->config().systemDisk) return std::nullopt;
    return book_->find(*drive);
  }

  std::unique_ptr<VolumeHandle> openVolume(const Volume& volume) override {
    Drive* drive = driveOfVolume(volume);
    if (drive == nullptr) return nullptr;
    return std::make_unique<EmulatedVolume>(line_, book_, *drive);
  }

  // The system mounts what it knows of a FAT32 volume.
  std::optional<platform::block::VolumeUsage> volumeUsage(const Volume& volume) override {
    Drive* drive = driveOfVolume(volume);
    if (drive == nullptr) return std::nullopt;
    return fat32Usage(*drive);
  }

 private:
  // The drive's own path is the node its pass-through uses, which takes no
  // block I/O, as a SCSI generic node takes none on the real system.
  std::string unknown(std::string_view path) {
    // A path that names a drive directly, rather than its disk node, gets a different refusal than
    // a path naming nothing.
    if (line_->drive(path) != nullptr) return std::string(path) + " is neither a disk nor an image file";
    return "no emulated drive at " + std::string(path);
  }

  // The plugged drive whose volume the system knows under that node.
  Drive* driveOfVolume(const Volume& volume) {
    // The first drive whose derived node matches decides. If that drive is unplugged, a system
    // disk or not yet known to the book, the result is null and the search does not continue.
    for (Drive* drive : line_->drives()) {
      if (volumeNode(drive->config().path) != volume.node) continue;
      if (!drive->plugged() || drive->config().systemDisk || !book_->known(*drive)) return nullptr;
      return drive;
    }
    return nullptr;
  }

  std::shared_ptr<Line> line_;
  // Shared with each EmulatedVolume, so lock state stays reachable from open handles.
  std::shared_ptr<VolumeBook> book_ = std::make_shared<VolumeBook>();
};

}  // namespace

std::string foreignVolumeRefusal(std::string_view path) {
  return std::string(path) + " holds a mounted file system that this program did not make; it is not written";
}

// Each call builds a separate backend with its own VolumeBook.
std::shared_ptr<platform::block::Backend> makeBlockBackend(std::shared_ptr<Line> line) {
  return std::make_shared<EmulatedBlocks>(std::move(line));
}

}  // namespace drivesim::detail
