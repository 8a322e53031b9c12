#include "station/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "devlib/debug_print.h"
#include "devlib/transport.h"
#include "platform/block_io.h"
#include "platform/paths.h"

namespace fleetburn {
namespace {

constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint32_t kBlockSectors = kImageBlockBytes / kSectorBytes;
constexpr std::uint32_t kRecordSectors = kImageRecordDataBytes / kSectorBytes;
constexpr std::uint32_t kPartitionBootLba = 63;
constexpr std::uint8_t kJumpOpcode = 0xEB;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

std::uint16_t Le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// A file descriptor closed on every path out.
class File {
 public:
  File(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const { return fd_ >= 0; }
  std::optional<std::uint64_t> size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  // Up to out.size() bytes at `offset`; fewer only at the end of the file. None on an error.
  std::optional<std::size_t> readAt(std::span<std::uint8_t> out, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
  bool append(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
    return true;
  }
  bool sync() { return ::fsync(fd_) == 0; }

 private:
  int fd_;
};

bool ReadSectors(std::string_view devicePath, std::span<std::uint8_t> buffer, std::uint32_t lba,
                 std::stop_token stop = {}) {
  return devlib::ScsiRead10(devicePath, buffer, lba, buffer.size(), std::move(stop));
}

// The drive's sector count from READ CAPACITY (10); none when it does not
// answer, and the most READ (10) can address when the drive is larger.
std::optional<std::uint64_t> CapacitySectors(std::string_view devicePath) {
  const std::array<std::uint8_t, 10> cdb{0x25};
  std::array<std::uint8_t, 8> reply{};
  if (!devlib::SendScsiCommandIn(devicePath, cdb, reply, reply.size())) return std::nullopt;
  const std::uint32_t last = std::uint32_t{reply[0]} << 24 | std::uint32_t{reply[1]} << 16 |
                             std::uint32_t{reply[2]} << 8 | std::uint32_t{reply[3]};
  return std::uint64_t{last} + 1;
}

// The boot sector read: LBA 0, or LBA 63 when LBA 0 holds no jump (a
// partition table). The LBA read last; none when that read failed.
std::optional<std::uint32_t> ReadBootArea(std::string_view devicePath, std::span<std::uint8_t> buffer,
                                          std::stop_token stop = {}) {
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  std::uint32_t lba = 0;
  // A failed read of LBA 0 tells nothing of a jump there: the zeros it leaves
  // must not send the read to LBA 63.
  if (!ReadSectors(devicePath, buffer, lba, stop)) return std::nullopt;
  if (buffer[0] != kJumpOpcode) {
    lba = kPartitionBootLba;
    if (!ReadSectors(devicePath, buffer, lba, stop)) return std::nullopt;
  }
  return lba;
}

// The volume of a drive taken for a write-back: opened and locked, then
// dismounted and closed. A drive without a volume has nothing to take.
class TakenVolume {
 public:
  explicit TakenVolume(std::string_view devicePath) {
    found_ = devlib::FindDriveLetter(devicePath, letter_) == 1;
    if (!found_) return;
    handle_ = devlib::OpenDriveLetter(letter_);
    if (handle_ == nullptr) {
      devlib::DebugPrint("Image write-back: the volume %s of %.*s cannot be opened", letter_.node.c_str(),
                         static_cast<int>(devicePath.size()), devicePath.data());
      return;
    }
    locked_ = devlib::LockVolume(handle_);
    if (!locked_) {
      devlib::DebugPrint("Image write-back: the volume %s is in use and cannot be locked", letter_.node.c_str());
      devlib::CloseDriveHandle(handle_);
    }
  }
  ~TakenVolume() {
    if (handle_ != nullptr) devlib::CloseDriveHandle(handle_);
  }
  TakenVolume(const TakenVolume&) = delete;
  TakenVolume& operator=(const TakenVolume&) = delete;

  // Whether the writes may begin.
  bool taken() const { return !found_ || locked_; }

  // Dismounts and closes; false when either fails.
  bool release() {
    if (!found_) return true;
    const bool dismounted = devlib::DismountVolume(handle_);
    if (!dismounted) devlib::DebugPrint("Image write-back: the volume %s could not be dismounted", letter_.node.c_str());
    const bool closed = devlib::CloseDriveHandle(handle_);
    handle_.reset();
    return dismounted && closed;
  }

 private:
  devlib::VolumeRef letter_;
  devlib::VolumeHandle handle_;
  bool found_ = false;
  bool locked_ = false;
};

// The system reads the new partition table, which the image may have brought.
void RereadPartitions(std::string_view devicePath) {
  const std::string why = platform::block::rereadPartitions(devicePath);
  if (!why.empty()) devlib::DebugPrint("Image write-back: the partition table was not read again: %s", why.c_str());
}

// The image's sectors from `lba` on, as the drive should hold them after the
// write-back: `expected` gets the bytes, `covered` whether the image wrote
// each sector.
class ImageView {
 public:
  explicit ImageView(const std::filesystem::path& path) : file_(path, O_RDONLY) {
    if (!file_.valid()) return;
    const std::optional<std::uint64_t> size = file_.size();
    if (!size) return;
    size_ = *size;
    std::vector<std::uint8_t> head(kImageRecordBytes, 0);
    if (!file_.readAt(head, 0)) return;
    record_ = IsRecordImage(head);
    readable_ = true;
  }

  bool readable() const { return readable_; }

  bool expected(std::uint32_t lba, std::span<std::uint8_t> out, std::vector<bool>& covered) const {
    const std::size_t sectors = out.size() / kSectorBytes;
    covered.assign(sectors, false);
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return record_ ? fromRecords(lba, out, covered) : fromRaw(lba, out, covered);
  }

 private:
  bool fromRaw(std::uint32_t lba, std::span<std::uint8_t> out, std::vector<bool>& covered) const {
    // The write-back padded the last block: its sectors past the file are zeros.
    const std::uint64_t writtenSectors = (size_ + kImageBlockBytes - 1) / kImageBlockBytes * kBlockSectors;
    for (std::size_t s = 0; s < covered.size(); ++s) covered[s] = lba + s < writtenSectors;
    return file_.readAt(out, std::uint64_t{lba} * kSectorBytes).has_value();
  }

  // Only the target LBA of each record is read, and the data of those
  // records that reach into the range.
  bool fromRecords(std::uint32_t lba, std::span<std::uint8_t> out, std::vector<bool>& covered) const {
    std::array<std::uint8_t, 4> target{};
    std::vector<std::uint8_t> data(kImageRecordDataBytes);
    const std::uint64_t end = std::uint64_t{lba} + covered.size();
    // Later records overwrite earlier ones, as the write-back went.
    for (std::uint64_t r = 0; r < size_ / kImageRecordBytes; ++r) {
      const std::optional<std::size_t> got = file_.readAt(target, r * kImageRecordBytes + kImageRecordLbaOffset);
      if (!got || *got != target.size()) return false;
      const std::uint64_t first = Le32(target, 0);
      if (first >= end || first + kRecordSectors <= lba) continue;
      const std::optional<std::size_t> read = file_.readAt(data, r * kImageRecordBytes);
      if (!read || *read != data.size()) return false;
      for (std::uint64_t sector = std::max<std::uint64_t>(first, lba);
           sector < std::min<std::uint64_t>(first + kRecordSectors, end); ++sector) {
        const std::size_t slot = static_cast<std::size_t>(sector - lba);
        std::memcpy(out.data() + slot * kSectorBytes, data.data() + (sector - first) * kSectorBytes, kSectorBytes);
        covered[slot] = true;
      }
    }
    return true;
  }

  File file_;
  std::uint64_t size_ = 0;
  bool record_ = false;
  bool readable_ = false;
};

// --- GenImage's sizing ------------------------------------------------------------

struct BootSector {
  std::uint32_t lba = 0;  // where it lies on the drive
  std::span<const std::uint8_t> bytes;

  bool exfat() const { return std::memcmp(bytes.data() + 3, "EXFAT", 5) == 0; }
  bool fat32() const { return std::memcmp(bytes.data() + 82, "FAT32   ", 8) == 0; }
  // The FAT size field the dump is sized by: FAT32's sectors per FAT, 32
  // bits at 36; on any other volume the 16-bit value at 36, or at 88 on
  // exFAT (read as 32 bits, an NTFS or FAT16 boot sector's bytes there
  // would size the dump in gigabytes).
  std::uint32_t fatSize() const { return fat32() ? Le32(bytes, 36) : Le16(bytes, exfat() ? 88 : 36); }
};

// The end of the highest allocated cluster of a FAT32 volume, in sectors
// from LBA 0; none when the boot sector does not describe a sound volume or
// the FAT cannot be read.
std::optional<std::uint64_t> Fat32AllocatedEnd(std::string_view devicePath, const BootSector& boot) {
  const std::uint16_t bytesPerSector = Le16(boot.bytes, 11);
  const std::uint8_t perCluster = boot.bytes[13];
  const std::uint16_t reserved = Le16(boot.bytes, 14);
  const std::uint8_t fats = boot.bytes[16];
  const std::uint32_t total = Le32(boot.bytes, 32);
  const std::uint32_t fatSectors = Le32(boot.bytes, 36);
  const std::uint64_t dataStart = std::uint64_t{reserved} + std::uint64_t{fats} * fatSectors;
  if (bytesPerSector != kSectorBytes || perCluster == 0 || (perCluster & (perCluster - 1)) != 0 || reserved == 0 ||
      fats == 0 || fatSectors == 0 || total <= dataStart) {
    return std::nullopt;
  }
  // Entries 0 and 1 are reserved; the FAT may hold more entries than clusters.
  const std::uint64_t clusters = (total - dataStart) / perCluster;
  const std::uint64_t entries = std::min<std::uint64_t>(clusters + 2, std::uint64_t{fatSectors} * kSectorBytes / 4);
  const std::uint64_t fatLba = std::uint64_t{boot.lba} + reserved;

  std::vector<std::uint8_t> chunk(kImageBlockBytes);
  const std::uint64_t entriesPerChunk = kImageBlockBytes / 4;
  std::uint64_t highest = 0;
  for (std::uint64_t first = 0; first < entries; first += entriesPerChunk) {
    const std::uint64_t lba = fatLba + first * 4 / kSectorBytes;
    const std::uint64_t count = std::min(entriesPerChunk, entries - first);
    const std::size_t bytes = static_cast<std::size_t>((count * 4 + kSectorBytes - 1) / kSectorBytes * kSectorBytes);
    if (lba + bytes / kSectorBytes > std::numeric_limits<std::uint32_t>::max() + std::uint64_t{1} ||
        !ReadSectors(devicePath, std::span(chunk).first(bytes), static_cast<std::uint32_t>(lba))) {
      return std::nullopt;
    }
    for (std::uint64_t e = 0; e < count; ++e) {
      if ((Le32(chunk, static_cast<std::size_t>(e * 4)) & 0x0FFFFFFF) != 0 && first + e >= 2) highest = first + e;
    }
  }
  const std::uint64_t allocatedClusters = highest >= 2 ? highest - 1 : 0;
  return std::uint64_t{boot.lba} + dataStart + allocatedClusters * perCluster;
}

std::uint32_t DumpSizeMB(std::string_view devicePath, const BootSector& boot, std::uint64_t usedMB) {
  const std::uint64_t formula = ((std::uint64_t{boot.fatSize()} * 2 + 95) >> 11) + usedMB;
  std::uint64_t sizeMB = formula;
  if (!boot.fat32()) {
    devlib::DebugPrint("GenImage: the volume is not FAT32; the dump takes its FATs and used space (%llu MB) and may "
                       "miss data that lies further in",
                       static_cast<unsigned long long>(formula));
  } else if (const std::optional<std::uint64_t> end = Fat32AllocatedEnd(devicePath, boot)) {
    sizeMB = std::max(formula, (*end * kSectorBytes + kMiB - 1) / kMiB);
  } else {
    devlib::DebugPrint("GenImage: the FAT could not be read; the dump takes %llu MB",
                       static_cast<unsigned long long>(formula));
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeMB, std::numeric_limits<std::uint32_t>::max()));
}

void FlushVolumeOf(std::string_view devicePath) {
  devlib::VolumeRef letter;
  if (devlib::FindDriveLetter(devicePath, letter) != 1) return;
  devlib::VolumeHandle handle = devlib::OpenDriveLetter(letter);
  if (handle == nullptr || !devlib::FlushVolume(handle)) {
    devlib::DebugPrint("GenImage: the volume %s could not be flushed; files written lately may be missing",
                       letter.node.c_str());
  }
  if (handle != nullptr) devlib::CloseDriveHandle(handle);
}

}  // namespace

bool IsRecordImage(std::span<const std::uint8_t> head) {
  return head.size() > kImageMarkOffset + 1 && head[kImageMarkOffset] == 'N' && head[kImageMarkOffset + 1] == 'T';
}

bool ReadGhostImg(std::string_view devicePath, const std::filesystem::path& imagePath, std::uint32_t sizeMB,
                  std::uint64_t* dumpedBytes) {
  if (dumpedBytes != nullptr) *dumpedBytes = 0;
  File file(imagePath, O_WRONLY | O_CREAT | O_TRUNC);
  if (!file.valid()) {
    devlib::DebugPrint("GenImage: the image file %s cannot be created", imagePath.c_str());
    return false;
  }
  std::uint64_t sectors = std::uint64_t{sizeMB} * (kMiB / kSectorBytes);
  // READ (10) addresses 32 bits of LBA, and nothing lies past the drive's end.
  sectors = std::min<std::uint64_t>(sectors, std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1);
  if (const std::optional<std::uint64_t> capacity = CapacitySectors(devicePath)) sectors = std::min(sectors, *capacity);

  std::vector<std::uint8_t> buffer(kImageBlockBytes);
  std::uint64_t written = 0;
  for (std::uint64_t lba = 0; lba < sectors; lba += kBlockSectors) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSectors, sectors - lba));
    // The read fills its sectors; the drive's end pads the rest with zeros.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(count * kSectorBytes), buffer.end(), std::uint8_t{0});
    if (!ReadSectors(devicePath, std::span(buffer).first(count * kSectorBytes), static_cast<std::uint32_t>(lba))) {
      devlib::DebugPrint("GenImage: the read at LBA %llu failed", static_cast<unsigned long long>(lba));
      file.sync();
      if (dumpedBytes != nullptr) *dumpedBytes = written;
      return false;
    }
    if (!file.append(buffer)) {
      devlib::DebugPrint("GenImage: %s could not be written", imagePath.c_str());
      if (dumpedBytes != nullptr) *dumpedBytes = written;
      return false;
    }
    written += buffer.size();
  }
  if (dumpedBytes != nullptr) *dumpedBytes = written;
  if (!file.sync()) {
    devlib::DebugPrint("GenImage: %s could not be written to its disk", imagePath.c_str());
    return false;
  }
  return true;
}

std::uint64_t GetUsedSpaceMB(const devlib::VolumeRef& letter) {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  if (letter.node.empty() || !devlib::GetVolumeSpace(letter, total, free)) return 1;
  return ((total - std::min(free, total)) >> 20) + 1;
}

bool FlushGhostImg(std::string_view devicePath, const std::filesystem::path& imagePath, std::stop_token stop) {
  const File file(imagePath, O_RDONLY);
  if (!file.valid()) {
    devlib::DebugPrint("Copy Image: the image file %s cannot be opened", imagePath.c_str());
    return false;
  }
  std::vector<std::uint8_t> buffer(kImageBlockBytes);
  {
    std::vector<std::uint8_t> head(kImageRecordBytes, 0);
    if (!file.readAt(head, 0)) return false;
    if (IsRecordImage(head)) return FlushGhostNTFSImg(devicePath, imagePath, std::move(stop));
  }
  const std::optional<std::uint64_t> size = file.size();
  if (!size || *size == 0) {
    devlib::DebugPrint("Copy Image: the image file %s is empty", imagePath.c_str());
    return false;
  }

  TakenVolume volume(devicePath);
  if (!volume.taken()) return false;
  bool written = true;
  std::uint64_t lba = 0;
  for (std::uint64_t offset = 0; offset < *size; offset += kImageBlockBytes, lba += kBlockSectors) {
    const std::optional<std::size_t> got = file.readAt(buffer, offset);
    // A short last block goes out padded with zeros.
    if (got) std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(*got), buffer.end(), std::uint8_t{0});
    if (!got || lba > std::numeric_limits<std::uint32_t>::max() ||
        !devlib::ScsiWrite10(devicePath, buffer, static_cast<std::uint32_t>(lba), buffer.size(), stop)) {
      devlib::DebugPrint("Copy Image: the write at LBA %llu failed", static_cast<unsigned long long>(lba));
      written = false;
      break;
    }
  }
  const bool released = volume.release();
  RereadPartitions(devicePath);
  return written && released;
}

bool FlushGhostNTFSImg(std::string_view devicePath, const std::filesystem::path& imagePath, std::stop_token stop) {
  const File file(imagePath, O_RDONLY);
  const std::optional<std::uint64_t> size = file.valid() ? file.size() : std::nullopt;
  if (!size) {
    devlib::DebugPrint("Copy Image: the image file %s cannot be opened", imagePath.c_str());
    return false;
  }
  TakenVolume volume(devicePath);
  if (!volume.taken()) return false;
  std::vector<std::uint8_t> record(kImageRecordBytes);
  bool written = true;
  for (std::uint64_t r = 0; r < *size / kImageRecordBytes; ++r) {
    std::fill(record.begin(), record.end(), std::uint8_t{0});
    const std::optional<std::size_t> got = file.readAt(record, r * kImageRecordBytes);
    const std::uint32_t lba = Le32(record, kImageRecordLbaOffset);
    if (!got || *got != record.size() ||
        !devlib::ScsiWrite10(devicePath, record, lba, kImageRecordDataBytes, stop)) {
      devlib::DebugPrint("Copy Image: record %llu (LBA %u) could not be written", static_cast<unsigned long long>(r),
                         lba);
      written = false;
      break;
    }
  }
  const bool released = volume.release();
  RereadPartitions(devicePath);
  return written && released;
}

namespace {

// The sectors the boot-sector check reads: a block at LBA 0 and one at LBA 63.
constexpr std::uint32_t kBootAreaSectors = kPartitionBootLba + kBlockSectors;

// What the image puts into the boot area, from LBA 0.
struct BootAreaImage {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(std::size_t{kBootAreaSectors} * kSectorBytes);
  std::vector<bool> covered;
};

// Whether the sectors read at `lba` equal the image's wherever the image wrote them.
bool MatchesImage(const BootAreaImage& image, std::uint32_t lba, std::span<const std::uint8_t> drive) {
  for (std::size_t s = 0; s < drive.size() / kSectorBytes; ++s) {
    const std::size_t at = lba + s;
    if (image.covered[at] && std::memcmp(drive.data() + s * kSectorBytes, image.bytes.data() + at * kSectorBytes,
                                         kSectorBytes) != 0) {
      devlib::DebugPrint("Copy Image: LBA %llu on the drive differs from the image",
                         static_cast<unsigned long long>(at));
      return false;
    }
  }
  return true;
}

}  // namespace

// Each read that succeeds is held against the image, so that a drive whose
// LBA 0 did not take the image cannot pass on its LBA 63. The image's boot
// area is taken from the file once for both.
bool CheckImgPattern(std::string_view devicePath, const std::filesystem::path& imagePath, std::stop_token stop) {
  const ImageView image(imagePath);
  BootAreaImage bootArea;
  if (!image.readable() || !image.expected(0, bootArea.bytes, bootArea.covered)) {
    devlib::DebugPrint("Copy Image: the image file %s cannot be read to check the drive", imagePath.c_str());
    return false;
  }
  std::vector<std::uint8_t> drive(kImageBlockBytes, 0);
  bool read = ReadSectors(devicePath, drive, 0, stop);
  if (read && !MatchesImage(bootArea, 0, drive)) return false;
  // A failed read of LBA 0 leaves no jump to go by: it fails the check.
  if (read && drive[0] != kJumpOpcode) {
    read = ReadSectors(devicePath, drive, kPartitionBootLba, stop);
    if (read && !MatchesImage(bootArea, kPartitionBootLba, drive)) return false;
  }
  if (!read) devlib::DebugPrint("Copy Image: the boot sector cannot be read back");
  return read;
}

std::string DefaultDumpImagePath() { return (platform::paths::programDirectory() / "VADID.img").string(); }

void GenImage(platform::prompt::Prompt& prompt, PortRecordTable& ports, int portCount) {
  static constexpr const char* kFail = "Dump Image Fail";
  const std::optional<std::string> path =
      prompt.input("Image Path", "Please Input Path of Dump Image", DefaultDumpImagePath());
  if (!path) {
    prompt.message(kFail);
    return;
  }
  const int slots = std::clamp(portCount, 0, static_cast<int>(ports.size()));
  const auto attached = std::find_if(ports.begin(), ports.begin() + slots,
                                     [](const PortRecord& record) { return record.hubState == 1; });
  if (attached == ports.begin() + slots) return;
  PortRecord& port = *attached;
  const std::string device = port.devicePath;

  FlushVolumeOf(device);
  std::vector<std::uint8_t> buffer(kImageBlockBytes);
  const std::optional<std::uint32_t> bootLba = ReadBootArea(device, buffer);
  if (!bootLba) {
    prompt.message(kFail);
    return;
  }
  // A volume no longer there must not lend its used space.
  if (devlib::FindDriveLetter(device, port.driveLetter) != 1) port.driveLetter = {};
  const std::uint64_t usedMB = GetUsedSpaceMB(port.driveLetter);
  const std::uint32_t sizeMB = DumpSizeMB(device, BootSector{*bootLba, buffer}, usedMB);

  const std::filesystem::path image = platform::paths::resolve(*path);
  std::uint64_t dumped = 0;
  if (!ReadGhostImg(device, image, sizeMB, &dumped)) {
    prompt.message(kFail);
    return;
  }
  const std::uint64_t dumpedMB = (dumped + kMiB - 1) / kMiB;
  prompt.message("Dump " + std::to_string(dumpedMB) + "MB image to " + image.string() + " successfully");

  std::vector<std::uint8_t> head(kImageRecordBytes, 0);
  if (const File written(image, O_RDONLY); written.valid() && written.readAt(head, 0) && IsRecordImage(head)) {
    devlib::DebugPrint("GenImage: %s holds \"NT\" at bytes 16390 and 16391", image.c_str());
    prompt.message("Warning: " + image.string() +
                   " holds \"NT\" at bytes 16390 and 16391, the mark of a record image; Copy Image will take it "
                   "for one and write it to the wrong sectors.");
  }
}

}  // namespace fleetburn
