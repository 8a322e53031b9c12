/*
 * Gives the size and free space of a FAT32 volume on a drive. It first finds the volume's first
 * sector: the disk's own when sector 0 begins with a jump, else the start of the first MBR
 * partition entry. It then checks the boot-sector fields that FAT32 needs and counts the zero FAT
 * entries over the data clusters, reading the FAT in chunks of 256 sectors. Any failed read or
 * check gives nullopt.
 */
#include "volume_usage.h"

#include <vector>

#include "drivesim/drive.h"

namespace drivesim::detail {
namespace {

constexpr std::uint32_t kSector = 512;
// The top four bits of a FAT32 entry are ignored when an entry is tested for free.
constexpr std::uint32_t kFatEntryMask = 0x0FFFFFFF;
// Cluster numbering, and so the useful FAT entries, start at 2.
constexpr std::uint32_t kFirstCluster = 2;
// FAT sectors read at once while counting the free clusters.
constexpr std::uint32_t kFatChunkSectors = 256;

// Little-endian readers; callers have already checked that the vector holds a full sector.
std::uint32_t u16At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8;
}
std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return u16At(b, at) | u16At(b, at + 2) << 16;
}

// The volume's first sector: the disk's own when it starts with a jump,
// else the first partition's.
std::optional<std::uint64_t> volumeStart(const Drive& drive) {
  const std::vector<std::uint8_t> first = drive.userSectors(0, 1);
  if (first.size() < kSector) return std::nullopt;
  if (first[0] == 0xEB || first[0] == 0xE9) return 0;
  // Without a jump, sector 0 must carry the 0x55 0xAA signature for its partition table to count.
  if (first[510] != 0x55 || first[511] != 0xAA) return std::nullopt;
  // Start LBA of the first partition entry; an entry starting at 0 counts as no partition.
  const std::uint32_t start = u32At(first, 446 + 8);
  if (start == 0) return std::nullopt;
  return start;
}

}  // namespace

std::optional<platform::block::VolumeUsage> fat32Usage(const Drive& drive) {
  const std::optional<std::uint64_t> start = volumeStart(drive);
  if (!start) return std::nullopt;
  const std::vector<std::uint8_t> boot = drive.userSectors(*start, 1);
  if (boot.size() < kSector || boot[510] != 0x55 || boot[511] != 0xAA) return std::nullopt;
  const std::uint32_t bytesPerSector = u16At(boot, 11);
  const std::uint32_t perCluster = boot[13];
  const std::uint32_t reserved = u16At(boot, 14);
  const std::uint32_t fats = boot[16];
  const std::uint32_t fatSectors = u32At(boot, 36);
  const std::uint32_t total = u32At(boot, 32);
  // FAT32 only: no root entries of its own, a 32-bit FAT size, the system's sector size.
  if (bytesPerSector != kSector || perCluster == 0 || fats == 0 || u16At(boot, 17) != 0 || u16At(boot, 22) != 0 ||
      fatSectors == 0) {
    return std::nullopt;
  }
  // Reserved sectors plus every FAT copy lie before the data region, so the total must exceed
  // them.
  const std::uint64_t meta = std::uint64_t{reserved} + std::uint64_t{fats} * fatSectors;
  if (total <= meta) return std::nullopt;
  // For example, 1,000,000 sectors with 32 reserved and 2 FATs of 1000 sectors leave 997,968 data
  // sectors; at 8 per cluster that is 124,746 clusters.
  std::uint64_t clusters = (total - meta) / perCluster;
  // Never more clusters than the FAT has entries: 128 entries per sector, minus the two reserved
  // ones.
  clusters = std::min<std::uint64_t>(clusters, std::uint64_t{fatSectors} * (kSector / 4) - kFirstCluster);

  std::uint64_t free = 0;
  const std::uint64_t fatStart = *start + reserved;
  for (std::uint64_t entry = kFirstCluster; entry < clusters + kFirstCluster;) {
    // The FAT sector that holds this entry. A read near the drive's end returns fewer entries, and
    // an empty read ends the count, so unseen clusters count as used.
    const std::uint64_t sector = entry / (kSector / 4);
    const std::vector<std::uint8_t> chunk = drive.userSectors(fatStart + sector, kFatChunkSectors);
    const std::uint64_t firstInChunk = sector * (kSector / 4);
    const std::uint64_t lastInChunk = firstInChunk + chunk.size() / 4;
    for (; entry < clusters + kFirstCluster && entry < lastInChunk; ++entry) {
      if ((u32At(chunk, static_cast<std::size_t>(entry - firstInChunk) * 4) & kFatEntryMask) == 0) ++free;
    }
    if (chunk.empty()) break;
  }
  // kSector is used because bytesPerSector has been checked to equal it.
  const std::uint64_t clusterBytes = std::uint64_t{perCluster} * kSector;
  return platform::block::VolumeUsage{clusters * clusterBytes, free * clusterBytes};
}

}  // namespace drivesim::detail
