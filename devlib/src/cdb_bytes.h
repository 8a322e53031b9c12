#pragma once
// The READ / WRITE command blocks that several senders share.

#include <array>
#include <cstdint>

#include "byte_fields.h"

namespace devlib::detail {

inline constexpr std::uint8_t kOpRead10 = 0x28;
inline constexpr std::uint8_t kOpWrite10 = 0x2A;
inline constexpr std::uint8_t kOpRead16 = 0x88;
inline constexpr std::uint8_t kOpWrite16 = 0x8A;

using Cdb10 = std::array<std::uint8_t, 10>;
using Cdb16 = std::array<std::uint8_t, 16>;

// READ (10) or WRITE (10): opcode, 0, LBA, 0, transfer length, control.
inline Cdb10 MakeReadWrite10Cdb(std::uint8_t opcode, std::uint32_t lba, std::uint16_t sectors) {
  Cdb10 cdb{};
  cdb[0] = opcode;
  PutBigEndian32(cdb, 2, lba);
  PutBigEndian16(cdb, 7, sectors);
  return cdb;
}

// READ (16) or WRITE (16): opcode, 0, the 64-bit LBA, the 32-bit transfer
// length, 0, control.
inline Cdb16 MakeReadWrite16Cdb(std::uint8_t opcode, std::uint64_t lba, std::uint16_t sectors) {
  Cdb16 cdb{};
  cdb[0] = opcode;
  PutBigEndian32(cdb, 2, static_cast<std::uint32_t>(lba >> 32));
  PutBigEndian32(cdb, 6, static_cast<std::uint32_t>(lba));
  PutBigEndian32(cdb, 10, sectors);
  return cdb;
}

}  // namespace devlib::detail
