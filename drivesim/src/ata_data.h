#pragma once
// The 512-byte data blocks the ATA device answers with: IDENTIFY DEVICE and
// SMART READ DATA.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drivesim/config.h"

namespace drivesim::detail {

using DataSector = std::array<std::uint8_t, 512>;

struct IdentifyFacts {
  std::string model, serial, firmwareRevision;
  std::uint64_t userSectors = 0;  // follows the current max address
  std::uint64_t worldWideName = 0;
  // Words 60-61 and 100-103 as given, in place of what `userSectors` makes of them.
  std::optional<std::uint32_t> lba28Sectors{};
  std::optional<std::uint64_t> lba48Sectors{};
  std::uint16_t rotationRate = 1;  // word 217: 1 a non-rotating medium
  bool smart = true;               // words 82 and 85 bit 0: the S.M.A.R.T. feature set
};

DataSector identifyData(const IdentifyFacts& facts);

// The attribute the firmware reports a channel's free blocks in.
inline constexpr std::uint8_t kFreeBlocksAttribute = 0xeb;

// Attributes: power-on hours, power cycles, unless left out the temperature
// (194), whose first raw byte is the temperature in degrees, then one
// attribute 235 per entry of `freeBlocks`, its raw bytes 2 and 3 the count,
// high byte first (as many as the table's 30 entries hold).
DataSector smartData(std::uint8_t temperature, bool withTemperature, std::span<const std::uint16_t> freeBlocks = {});

// The free blocks of each channel: the spare blocks less the channel's bad ones.
std::vector<std::uint16_t> freeBlocksOf(const DriveConfig& config);

// What the drive answers to SMART READ DATA and to the info block: the
// configured sector, else the built table.
DataSector smartDataOf(const DriveConfig& config);

}  // namespace drivesim::detail
