/*
 * Builds the two 512-byte ATA answers from data: the IDENTIFY DEVICE block, written word by word
 * from IdentifyFacts, and the SMART attribute table, made of fixed attributes plus one free-blocks
 * entry per flash channel. freeBlocksOf derives the per-channel counts, and smartDataOf uses a
 * configured sector in place of the built table.
 */
#include "ata_data.h"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace drivesim::detail {
namespace {

// Words are little-endian: a value of 0x1234 in word 60 puts 0x34 at byte 120 and 0x12 at byte
// 121.
void putWord(DataSector& sector, int word, std::uint16_t value) {
  sector[2 * word] = static_cast<std::uint8_t>(value);
  sector[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
}

// ATA strings: two characters per word, the first in the high byte, blank-padded.
void putAtaString(DataSector& sector, int firstWord, int words, std::string_view text) {
  for (int i = 0; i < 2 * words; ++i) {
    const char c = i < static_cast<int>(text.size()) ? text[i] : ' ';
    // XOR 1 swaps each byte pair, so "AB" at word 10 puts 'A' in byte 21 and 'B' in byte 20; text
    // longer than 2 * words characters is cut off.
    sector[(2 * firstWord + i) ^ 1] = static_cast<std::uint8_t>(c);
  }
}

// The last byte makes all 512 sum to zero.
void putChecksum(DataSector& sector) {
  // Sums bytes 0 to 510: a sum of 0x1234 gives 0x100 - 0x34 = 0xcc, and 0x34 + 0xcc wraps to zero;
  // a low byte of 0 gives 0x100, which truncates to 0.
  const unsigned sum = std::accumulate(sector.begin(), sector.end() - 1, 0u);
  sector.back() = static_cast<std::uint8_t>(0x100 - (sum & 0xff));
}

constexpr std::uint64_t kLba28Limit = 0x0fffffff;

}  // namespace

DataSector identifyData(const IdentifyFacts& facts) {
  DataSector s{};
  putWord(s, 0, 0x0040);  // fixed, ATA
  putWord(s, 1, 16383);
  putWord(s, 3, 16);
  putWord(s, 6, 63);
  putAtaString(s, 10, 10, facts.serial);
  putAtaString(s, 23, 4, facts.firmwareRevision);
  putAtaString(s, 27, 20, facts.model);
  putWord(s, 47, 0x8010);  // READ/WRITE MULTIPLE: up to 16 sectors
  putWord(s, 49, 0x0300);  // LBA and DMA
  putWord(s, 53, 0x0006);
  putWord(s, 59, 0x0110);  // multiple count 16 in force

  // Without a configured count, a drive larger than kLba28Limit reports the cap in words 60-61,
  // while words 100-103 carry the full count.
  const std::uint64_t lba28 = facts.lba28Sectors.value_or(std::min(facts.userSectors, kLba28Limit));
  putWord(s, 60, static_cast<std::uint16_t>(lba28));
  putWord(s, 61, static_cast<std::uint16_t>(lba28 >> 16));
  putWord(s, 63, 0x0007);
  putWord(s, 64, 0x0003);
  putWord(s, 80, 0x01f0);  // ATA-4 to ATA8-ACS
  putWord(s, 82, facts.smart ? 0x0001 : 0x0000);  // S.M.A.R.T.
  putWord(s, 83, 0x7400);  // 48-bit addressing, FLUSH CACHE (EXT)
  putWord(s, 84, 0x4100);  // world wide name
  putWord(s, 85, facts.smart ? 0x0001 : 0x0000);
  putWord(s, 86, 0x3400);
  putWord(s, 87, 0x4100);
  putWord(s, 88, 0x407f);  // UDMA 0-6, mode 6 selected
  const std::uint64_t lba48 = facts.lba48Sectors.value_or(facts.userSectors);
  for (int i = 0; i < 4; ++i) putWord(s, 100 + i, static_cast<std::uint16_t>(lba48 >> (16 * i)));
  putWord(s, 106, 0x4000);
  // Word 108 takes bits 63-48 of the name and word 111 bits 15-0.
  for (int i = 0; i < 4; ++i) putWord(s, 108 + i, static_cast<std::uint16_t>(facts.worldWideName >> (48 - 16 * i)));
  putWord(s, 217, facts.rotationRate);
  s[510] = 0xa5;            // integrity word signature
  putChecksum(s);
  return s;
}

DataSector smartData(std::uint8_t temperature, bool withTemperature, std::span<const std::uint16_t> freeBlocks) {
  struct Attribute {
    std::uint8_t id;
    std::uint16_t flags;
    std::uint8_t value;
    std::uint32_t raw;
  };
  const Attribute attributes[] = {
      {0x09, 0x0032, 100, 0},            // power-on hours
      {0x0c, 0x0032, 100, 1},            // power cycles
      {0xc2, 0x0022, 100, temperature},  // temperature
  };
  // 30 entries of 12 bytes from byte 2, so the table ends before byte 362.
  constexpr std::size_t kEntries = 30;
  constexpr std::size_t kEntryBytes = 12;
  DataSector s{};
  s[0] = 0x10;  // revision 0x0010
  std::size_t at = 2;
  const auto put = [&](std::uint8_t id, std::uint16_t flags, std::uint8_t value) {
    s[at] = id;
    s[at + 1] = static_cast<std::uint8_t>(flags);
    s[at + 2] = static_cast<std::uint8_t>(flags >> 8);
    s[at + 3] = value;
    s[at + 4] = value;  // worst
  };
  for (const auto& a : attributes) {
    // Leaving out the temperature moves later entries up, so the free-blocks attributes follow
    // power cycles directly.
    if (a.id == 0xc2 && !withTemperature) continue;
    put(a.id, a.flags, a.value);
    for (int i = 0; i < 4; ++i) s[at + 5 + i] = static_cast<std::uint8_t>(a.raw >> (8 * i));
    at += kEntryBytes;
  }
  // The free blocks of each channel: raw bytes 2 and 3, high byte first.
  for (const std::uint16_t count : freeBlocks) {
    // After the three fixed entries at most 27 channels fit; counts past that are dropped.
    if (at + kEntryBytes > 2 + kEntries * kEntryBytes) break;
    put(kFreeBlocksAttribute, 0x0000, 100);
    // Entry offsets 7 and 8 are raw bytes 2 and 3: a count of 0x0123 stores 0x01, then 0x23.
    s[at + 7] = static_cast<std::uint8_t>(count >> 8);
    s[at + 8] = static_cast<std::uint8_t>(count);
    at += kEntryBytes;
  }
  putChecksum(s);
  return s;
}

std::vector<std::uint16_t> freeBlocksOf(const DriveConfig& config) {
  // Each channel starts at the spare count; a bad block on a channel out of range is ignored, and
  // a count stops at zero.
  std::vector<std::uint16_t> free(config.flashChannels, config.spareBlocksPerChannel);
  for (const auto* list : {&config.factoryBadBlocks, &config.laterBadBlocks}) {
    for (const BadBlock& bad : *list) {
      if (bad.channel < free.size() && free[bad.channel] > 0) --free[bad.channel];
    }
  }
  return free;
}

DataSector smartDataOf(const DriveConfig& config) {
  // A configured sector is returned as it is, with no fresh checksum.
  if (config.smartSector) return *config.smartSector;
  return smartData(config.temperature, config.smartTemperatureAttribute, freeBlocksOf(config));
}

}  // namespace drivesim::detail
