/*
 * Formats a volume on a block device as FAT32. The label is cut and checked, and the device
 * geometry and partition extent bound the volume. PlanFat32Layout then derives cluster size, FAT
 * size and cluster counts, or returns a refusal text, and the Fill functions build the boot,
 * FSInfo and first FAT sectors from that layout. FormatFat32Volume zeroes the reserved area, FATs
 * and root cluster with read-back checks, writes those sectors, their backups and an optional
 * label entry, then flushes. format_direct opens the device by path for a port, retrying as
 * FormatOpenRetries says, and passes on the port's stop token so waits and zeroing can be
 * abandoned.
 */
#include "devlib/fat32_format.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "byte_fields.h"
#include "devlib/disk_layout.h"
#include "devlib/port_io.h"
#include "devlib/text_format.h"
#include "platform/clock.h"
#include "platform/debug.h"

namespace devlib {

// Number of open attempts, read on each format; values below 1 count as one attempt.
std::atomic<int> FormatOpenRetries{0};

namespace {

using detail::PutLittleEndian16;
using detail::PutLittleEndian32;
using detail::PutText;

// Refusal texts that PlanFat32Layout returns; each carries its own newline for Trace.
constexpr std::string_view kSectorSizeText =
    "This version of fat32format only supports hard disks with 512 bytes per sector.\n";
constexpr std::string_view kTooSmallText = "This drive is too small for FAT32 - there must be at least 64K clusters\n";
constexpr std::string_view kTooBigText = "This drive is too big for FAT32 - max 2TB supported\n";
constexpr std::string_view kTooManyClustersText =
    "This drive has more than 2^28 clusters, try to specify a larger cluster size\n";
constexpr std::string_view kClusterSizeText = "The cluster size must be a power of two of at most 128 sectors\n";

// FAT directory attribute byte that marks a volume label entry.
constexpr std::uint8_t kLabelAttribute = 0x08;
// Punctuation a FAT label may not hold; control bytes and bytes from 0x7F on are refused
// separately.
constexpr std::string_view kForbiddenLabelBytes = "\"*+,./:;<=>?[\\]|";

// Texts that carry their own line end go out as they are.
void Trace(std::string_view text) { platform::debug::output(text); }

// Zero is not a power of two, so an automatic cluster size of 0 is refused.
bool IsPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// With retries set to 3 there are up to three opens, one second apart. Only the last failure's
// error is logged, and a stop during a pause returns null with no line.
std::unique_ptr<platform::block::BlockDevice> OpenWithRetries(std::string_view path, const std::stop_token& stop) {
  const int attempts = std::max(1, FormatOpenRetries.load());
  for (int attempt = 1;; ++attempt) {
    platform::block::OpenResult opened = platform::block::openBlockDevice(path);
    if (opened.device) return std::move(opened.device);
    if (attempt >= attempts) {
      FormatDebugLine("Failed to open " + std::string(path) + ": " + opened.error);
      return nullptr;
    }
    if (!platform::clock::sleepMs(1000, stop)) return nullptr;
  }
}

// One long label in the settings must not fail every drive's format: it is
// cut to what a FAT label holds, and only that part is written.
std::string_view CutVolumeLabel(std::string_view label) {
  if (label.size() <= kFat32LabelLength) return label;
  const std::string_view kept = label.substr(0, kFat32LabelLength);
  FormatDebugLine("Volume label cut to 11 characters: " + std::string(kept));
  return kept;
}

// Any check result other than Ok is a refusal, logged once.
bool LabelAccepted(std::string_view label) {
  switch (CheckVolumeLabel(label)) {
    case LabelCheck::Ok: return true;
    case LabelCheck::ForbiddenCharacter: FormatDebugLine("Volume label holds a character FAT does not allow"); return false;
  }
  return false;
}

}  // namespace

// Low half is month*256 + day + second*256 + hundredths of a second; high half is hour*256 +
// minute + year. Each sum is cut to 16 bits, so different times with equal sums give equal ids.
std::uint32_t MakeVolumeId(const LocalTime& time) {
  const auto low = static_cast<std::uint16_t>((time.month * 256 + time.day) +
                                               (time.second * 256 + time.millisecond / 10));
  const auto high = static_cast<std::uint16_t>((time.hour * 256 + time.minute) + time.year);
  return std::uint32_t{high} << 16 | low;
}

// Converts the wall clock to local time, with the calendar year and a 1-based month; the
// milliseconds come from the epoch count.
std::uint32_t MakeVolumeId() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return MakeVolumeId(LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, static_cast<int>(ms)});
}

std::uint32_t get_fat_size_sectors(std::uint32_t totalSectors, std::uint32_t reservedSectors,
                                   std::uint32_t sectorsPerCluster, std::uint32_t bytesPerSector,
                                   std::uint32_t fatCount) {
  // 1,000,000 sectors, 32 reserved, 8 per cluster, 512 bytes and 2 FATs give 3,999,872 / 4104 =
  // 974, plus 1, so 975 sectors. Fewer sectors than reserved gives a numerator of 0, so the result
  // is 1.
  const std::uint64_t numerator = totalSectors > reservedSectors ? 4 * std::uint64_t{totalSectors - reservedSectors} : 0;
  const std::uint64_t divisor = std::uint64_t{sectorsPerCluster} * bytesPerSector + 4 * std::uint64_t{fatCount};
  // Only zero cluster bytes together with zero FATs make the divisor 0; then 1 is returned after a
  // debug line.
  if (divisor == 0) {
    FormatDebugLine("get_fat_size_sectors");
    return 1;
  }
  return static_cast<std::uint32_t>(numerator / divisor + 1);
}

// Converts a cluster size in KiB to sectors: 4 KiB at 512 bytes is 8, and a cluster smaller than a
// sector gives 0.
std::uint32_t get_spc(std::uint32_t clusterKiB, std::uint32_t bytesPerSector) {
  if (bytesPerSector == 0) {
    FormatDebugLine("get_spc");
    return 0;
  }
  return clusterKiB * 1024 / bytesPerSector;
}

// Up to 512 MiB gives one sector, up to 8 GiB 4 KiB clusters, up to 16 GiB 8 KiB, up to 32 GiB 16
// KiB, above that 32 KiB. So 100 GiB at 512 bytes gives 64 sectors.
std::uint32_t AutoSectorsPerCluster(std::uint64_t volumeSectors, std::uint32_t bytesPerSector) {
  if (bytesPerSector == 0) return 0;
  const std::uint64_t mib = volumeSectors * bytesPerSector / (1024 * 1024);
  if (mib <= 512) return 1;
  if (mib <= 8192) return get_spc(4, bytesPerSector);
  if (mib <= 16384) return get_spc(8, bytesPerSector);
  if (mib <= 32768) return get_spc(16, bytesPerSector);
  return get_spc(32, bytesPerSector);
}

LabelCheck CheckVolumeLabel(std::string_view label) {
  // Only the 11 bytes that will be written are checked; lowercase letters pass unchanged.
  label = label.substr(0, std::min(label.size(), kFat32LabelLength));
  // A leading blank reads as a padded empty name.
  if (!label.empty() && label.front() == ' ') return LabelCheck::ForbiddenCharacter;
  for (const char c : label) {
    // Bytes from 0x80 mean different letters in every code page, and 0xE5
    // would mark the entry deleted.
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x20 || byte >= 0x7F || kForbiddenLabelBytes.find(c) != std::string_view::npos) {
      return LabelCheck::ForbiddenCharacter;
    }
  }
  return LabelCheck::Ok;
}

// "DATA" becomes "DATA" followed by seven blanks; an empty label becomes "NO NAME" padded the same
// way.
std::array<std::uint8_t, kFat32LabelLength> PaddedVolumeLabel(std::string_view label) {
  std::array<std::uint8_t, kFat32LabelLength> padded{};
  padded.fill(' ');
  const std::string_view text = label.empty() ? std::string_view("NO NAME") : label.substr(0, kFat32LabelLength);
  std::copy(text.begin(), text.end(), padded.begin());
  return padded;
}

Fat32Plan PlanFat32Layout(std::uint64_t totalSectors, std::uint32_t bytesPerSector, std::uint32_t sectorsPerCluster,
                          std::uint32_t startSector, std::uint32_t heads, std::uint32_t sectorsPerTrack) {
  const auto refuse = [](std::string_view why) { return Fat32Plan{std::nullopt, std::string(why)}; };
  // Checks run in order: sector size, then at least 65536 sectors, then below 0xFFFFFFFF sectors,
  // then cluster size.
  if (bytesPerSector != kFat32BytesPerSector) return refuse(kSectorSizeText);
  if (totalSectors < 65536) return refuse(kTooSmallText);
  if (totalSectors >= 0xFFFFFFFF) return refuse(kTooBigText);
  // A sectorsPerCluster of 0 asks for the automatic size.
  const std::uint32_t spc =
      sectorsPerCluster != 0 ? sectorsPerCluster : AutoSectorsPerCluster(totalSectors, bytesPerSector);
  if (!IsPowerOfTwo(spc) || spc > 128) return refuse(kClusterSizeText);

  Fat32Layout layout;
  layout.bytesPerSector = bytesPerSector;
  layout.sectorsPerCluster = spc;
  // The cast is exact, since the size was checked to be below 0xFFFFFFFF.
  layout.totalSectors = static_cast<std::uint32_t>(totalSectors);
  layout.hiddenSectors = startSector;
  // Values above 0xFFFF would be cut here; FormatFat32Volume refuses such geometry before
  // planning.
  layout.heads = static_cast<std::uint16_t>(heads);
  layout.sectorsPerTrack = static_cast<std::uint16_t>(sectorsPerTrack);
  layout.fatSectors =
      get_fat_size_sectors(layout.totalSectors, kFat32ReservedSectors, spc, bytesPerSector, kFat32FatCount);
  // The size rule can leave the FAT an entry or two short of the clusters
  // it must map (entries 0 and 1 are reserved); one more sector covers them.
  const std::uint32_t entriesPerSector = bytesPerSector / 4;
  for (;;) {
    // Each extra FAT sector takes fatCount data sectors away, so clusterCount shrinks as
    // fatSectors grows and the loop ends.
    const std::uint64_t dataSectors = totalSectors - kFat32ReservedSectors - std::uint64_t{kFat32FatCount} * layout.fatSectors;
    layout.clusterCount = static_cast<std::uint32_t>(dataSectors / spc);
    if (std::uint64_t{layout.fatSectors} * entriesPerSector >= std::uint64_t{layout.clusterCount} + 2) break;
    ++layout.fatSectors;
  }
  if (layout.clusterCount > kFat32MaxClusters) return refuse(kTooManyClustersText);
  if (layout.clusterCount < kFat32MinClusters) return refuse(kTooSmallText);
  // One cluster is taken by the root directory.
  layout.freeClusters = layout.clusterCount - 1;
  return Fat32Plan{layout, {}};
}

void FillFat32BootSector(const Fat32Layout& layout, std::uint32_t volumeId, std::string_view label,
                         std::span<std::uint8_t, kFat32BytesPerSector> sector) {
  // Every field not set stays zero, as FAT32 needs for the root entry count, 16-bit total and
  // 16-bit FAT size at bytes 17, 19 and 22.
  std::fill(sector.begin(), sector.end(), 0);
  // Jump instruction and NOP, followed by the OEM name field at byte 3.
  sector[0] = 0xEB;
  sector[1] = 0x5A;
  sector[2] = 0x90;
  PutText(sector, 3, "MSWIN4.1");
  PutLittleEndian16(sector, 11, static_cast<std::uint16_t>(layout.bytesPerSector));
  sector[13] = static_cast<std::uint8_t>(layout.sectorsPerCluster);
  PutLittleEndian16(sector, 14, kFat32ReservedSectors);
  sector[16] = kFat32FatCount;
  // Media descriptor for a fixed disk; the first FAT entry repeats it.
  sector[21] = 0xF8;
  PutLittleEndian16(sector, 24, layout.sectorsPerTrack);
  PutLittleEndian16(sector, 26, layout.heads);
  PutLittleEndian32(sector, 28, layout.hiddenSectors);
  PutLittleEndian32(sector, 32, layout.totalSectors);
  PutLittleEndian32(sector, 36, layout.fatSectors);
  PutLittleEndian32(sector, 44, kFat32RootCluster);
  PutLittleEndian16(sector, 48, kFat32FsInfoSector);
  PutLittleEndian16(sector, 50, kFat32BackupBootSector);
  // Drive number 0x80; the 0x29 at byte 66 is the extended boot signature saying that the volume
  // id, label and type text follow.
  sector[64] = 0x80;
  sector[66] = 0x29;
  PutLittleEndian32(sector, 67, volumeId);
  const auto padded = PaddedVolumeLabel(label);
  std::copy(padded.begin(), padded.end(), sector.begin() + 71);
  PutText(sector, 82, "FAT32   ");
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

void FillFat32FsInfo(const Fat32Layout& layout, std::span<std::uint8_t, kFat32BytesPerSector> sector) {
  std::fill(sector.begin(), sector.end(), 0);
  // Lead signature at 0 and structure signature at 484. Byte 488 holds the free cluster count and
  // 492 the next-free hint 3, the first cluster after the root. The trail signature at 508 ends in
  // 0x55 0xAA.
  PutLittleEndian32(sector, 0, 0x41615252);
  PutLittleEndian32(sector, 484, 0x61417272);
  PutLittleEndian32(sector, 488, layout.freeClusters);
  PutLittleEndian32(sector, 492, 3);
  PutLittleEndian32(sector, 508, 0xAA550000);
}

void FillFat32FirstFatSector(std::span<std::uint8_t, kFat32BytesPerSector> sector) {
  std::fill(sector.begin(), sector.end(), 0);
  // Entry 0 carries the 0xF8 media byte in its low byte; entry 1 is end-of-chain.
  PutLittleEndian32(sector, 0, 0x0FFFFFF8);
  PutLittleEndian32(sector, 4, 0x0FFFFFFF);
  PutLittleEndian32(sector, 8, 0x0FFFFFFF);  // the root directory: one cluster, end of chain
}

// Writes zeros chunk by chunk and reads each chunk back to compare. Returns 1 when all count
// sectors verify, including count 0 with no I/O. Returns 0 on a stop, a write or read failure, a
// mismatch or a zero sector size.
int zero_sectors_LBA(platform::block::BlockDevice& device, std::uint64_t first, std::uint32_t bytesPerSector,
                     std::uint32_t count, std::stop_token stop) {
  if (bytesPerSector == 0) return 0;
  const std::vector<std::uint8_t> zeros(std::size_t{kFat32ZeroChunkSectors} * bytesPerSector, 0);
  std::vector<std::uint8_t> back(zeros.size());
  const std::uint64_t started = platform::clock::tickMs();
  std::uint64_t done = 0;
  while (done < count) {
    if (stop.stop_requested()) return 0;
    // The last chunk is the remainder, so no write runs past first + count.
    const std::uint64_t block = std::min<std::uint64_t>(kFat32ZeroChunkSectors, count - done);
    const std::size_t bytes = static_cast<std::size_t>(block) * bytesPerSector;
    if (!device.write(first + done, std::span(zeros).first(bytes))) {
      FormatDebugLine("Failed to write");
      return 0;
    }
    if (!device.read(first + done, std::span(back).first(bytes))) {
      FormatDebugLine("Failed to read");
      return 0;
    }
    if (std::memcmp(back.data(), zeros.data(), bytes) != 0) {
      FormatDebugLine("Sectors read back not zero");
      return 0;
    }
    done += block;
  }
  // The rate only when the clock moved: a zero interval has no rate.
  const std::uint64_t elapsedMs = platform::clock::tickMs() - started;
  if (elapsedMs > 0) {
    const double seconds = static_cast<double>(elapsedMs) / 1000.0;
    // For example, 2048 sectors of 512 bytes in 500 ms trace 1048576 bytes in 0.5 seconds.
    const auto written = static_cast<std::int64_t>(done * bytesPerSector);
    Trace(FormatText("Wrote %" PRId64 " bytes in %g seconds, %f bytes/sec\n", written, seconds,
                     static_cast<double>(written) / seconds));
  }
  return 1;
}

bool write_sect(platform::block::BlockDevice& device, std::uint64_t sector, std::uint32_t bytesPerSector,
                std::span<const std::uint8_t> buffer, std::uint32_t count) {
  const std::size_t bytes = std::size_t{bytesPerSector} * count;
  // Refused without writing when count or sector size is 0, or when the buffer is shorter than
  // count sectors.
  if (bytes == 0 || buffer.size() < bytes) return false;
  if (!device.write(sector, buffer.first(bytes))) {
    FormatDebugLine("Failed to write");
    return false;
  }
  return true;
}

// Reads the root directory's first sector, zeroed just before, and sets the name and attribute of
// its first 32-byte entry; the rest of the sector is written back as read.
int WriteVolumeLabelEntry(platform::block::BlockDevice& device, std::string_view label, std::uint64_t sector) {
  std::array<std::uint8_t, kFat32BytesPerSector> entry{};
  if (!device.read(sector, entry)) {
    FormatDebugLine("Failed to read");
    return 0;
  }
  const auto padded = PaddedVolumeLabel(label);
  std::copy(padded.begin(), padded.end(), entry.begin());
  entry[kFat32LabelLength] = kLabelAttribute;
  return write_sect(device, sector, kFat32BytesPerSector, entry, 1) ? 1 : 0;
}

// Adds the newline that the texts sent through Trace carry themselves.
void FormatDebugLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  platform::debug::output(line);
}

int FormatFat32Volume(platform::block::BlockDevice& device, std::uint32_t sectorsPerCluster, std::string_view label,
                      std::uint32_t startSector, std::stop_token stop) {
  // The volume id is taken before any check, from the current local time.
  const std::uint32_t volumeId = MakeVolumeId();
  label = CutVolumeLabel(label);
  if (!LabelAccepted(label)) return 0;
  const platform::block::Geometry geometry = device.geometry();
  // Heads and sectors per track must be nonzero and fit the 16-bit boot sector fields.
  if (geometry.sectorSize == 0 || geometry.heads == 0 || geometry.sectorsPerTrack == 0 || geometry.heads > 0xFFFF ||
      geometry.sectorsPerTrack > 0xFFFF) {
    FormatDebugLine("Failed to get device geometry");
    return 0;
  }
  // The volume ends where the partition the layout writer made does.
  const std::uint64_t partitionSectors = PartitionSectors(geometry);
  // A partition starting at sector S with N sectors lets the volume run from startSector to S + N;
  // a startSector at or past that end is refused.
  const std::uint64_t partitionEnd = kPartitionStartSector + partitionSectors;
  if (partitionSectors == 0 || startSector >= partitionEnd) {
    FormatDebugLine("Failed to get parition info");
    return 0;
  }

  const Fat32Plan plan = PlanFat32Layout(partitionEnd - startSector, geometry.sectorSize, sectorsPerCluster,
                                         startSector, geometry.heads, geometry.sectorsPerTrack);
  if (!plan.layout) {
    Trace(plan.refusal);
    return 0;
  }
  const Fat32Layout& layout = *plan.layout;

  std::vector<std::uint8_t> bootSector, fsInfo, fatSector;
  // Allocation failure is caught and reported as 0 instead of escaping.
  try {
    bootSector.resize(kFat32BytesPerSector);
    fsInfo.resize(kFat32BytesPerSector);
    fatSector.resize(kFat32BytesPerSector);
  } catch (const std::bad_alloc&) {
    FormatDebugLine("Failed to allocate memory");
    return 0;
  }
  FillFat32BootSector(layout, volumeId, label, std::span<std::uint8_t, kFat32BytesPerSector>(bootSector));
  FillFat32FsInfo(layout, std::span<std::uint8_t, kFat32BytesPerSector>(fsInfo));
  FillFat32FirstFatSector(std::span<std::uint8_t, kFat32BytesPerSector>(fatSector));

  const std::uint64_t volumeBytes = std::uint64_t{layout.totalSectors} * layout.bytesPerSector;
  // The summary is the port's trace, as every other line of its worker.
  Trace(FormatText("Size : %gGB %u sectors\n", static_cast<double>(volumeBytes / 1000000000), layout.totalSectors));
  Trace(FormatText("%u Bytes Per Sector, Cluster size %u bytes\n", layout.bytesPerSector,
                   layout.sectorsPerCluster * layout.bytesPerSector));
  Trace(FormatText("Volume ID is %x:%x\n", volumeId >> 16, volumeId & 0xFFFF));
  Trace(FormatText("%u Reserved Sectors, %u Sectors per FAT, %u fats\n", kFat32ReservedSectors, layout.fatSectors,
                   kFat32FatCount));
  Trace(FormatText("%u Total clusters\n", layout.clusterCount));
  Trace(FormatText("%u Free Clusters\n", layout.freeClusters));

  Trace("Formatting drive ...\n");
  Trace(FormatText("Clearing out %u sectors for Reserved sectors, fats and root cluster...\n",
                   layout.clearedSectors()));
  // Zeroing comes before the sector writes: FAT sectors past the first must hold zero, free
  // entries, and the root cluster must be empty. The writes below then overwrite their own
  // sectors.
  if (zero_sectors_LBA(device, startSector, layout.bytesPerSector, layout.clearedSectors(), stop) == 0) return 0;

  Trace("Initialising reserved sectors and FATs...\n");
  const std::uint32_t bps = layout.bytesPerSector;
  // The chain stops at the first failure. It writes the boot sector, the FSInfo sector, the backup
  // boot sector and the backup FSInfo right after it, then the first sector of each of the two
  // FATs.
  const bool written = write_sect(device, startSector, bps, bootSector, 1) &&
                       write_sect(device, startSector + kFat32FsInfoSector, bps, fsInfo, 1) &&
                       write_sect(device, startSector + kFat32BackupBootSector, bps, bootSector, 1) &&
                       write_sect(device, startSector + kFat32BackupBootSector + 1, bps, fsInfo, 1) &&
                       write_sect(device, startSector + kFat32ReservedSectors, bps, fatSector, 1) &&
                       write_sect(device, startSector + kFat32ReservedSectors + layout.fatSectors, bps, fatSector,
                                  1) &&
                       // An empty label has no directory entry: the boot sector says "NO NAME".
                       (label.empty() ||
                        WriteVolumeLabelEntry(device, label, startSector + std::uint64_t{layout.dataStart()}) == 1);
  if (!written) return 0;
  // Only after a successful flush is 1 returned.
  if (!device.flush()) {
    FormatDebugLine("Failed to flush");
    return 0;
  }
  FormatDebugLine("Done");
  return 1;
}

int format_direct(std::string_view devicePath, std::uint32_t sectorsPerCluster, std::string_view label,
                  std::uint32_t startSector, int port) {
  // The port is checked before the label or the device is touched.
  if (PortIo(port) == nullptr) {
    FormatDebugLine("No such port");
    return 0;
  }
  // A label that cannot be written is refused before the device is even opened.
  label = CutVolumeLabel(label);
  if (!LabelAccepted(label)) return 0;
  const std::shared_ptr<const PortTransport> transport = PortIo(port)->Transport();
  // The stop token is a reference into transport, which this function holds for the whole call.
  const std::stop_token& stop = transport->stop;
  std::unique_ptr<platform::block::BlockDevice> device = OpenWithRetries(devicePath, stop);
  if (!device) return 0;
  return FormatFat32Volume(*device, sectorsPerCluster, label, startSector, stop);
}

bool FormatFat32(std::string_view devicePath, std::string_view label, int port) {
  // Cluster size 0 selects AutoSectorsPerCluster, and the volume starts at kFat32StartSector.
  return format_direct(devicePath, 0, label, kFat32StartSector, port) == 1;
}

}  // namespace devlib
