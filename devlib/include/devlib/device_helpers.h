#pragma once
// Small helpers of the library: the product model code that names firmware
// files, file checks, serial number stepping and text helpers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devlib/flash_params.h"

namespace devlib {

// The letters of firmware file names: characters 7 and 8 name the flash
// geometry and the channel/bank layout. Rows in letter order.
struct BlockLetterRow {
  char letter;
  std::uint16_t blockUnit;  // blocks
  std::uint16_t pages;      // per block
  std::uint16_t pageKB;
  std::uint8_t dies;
  std::uint8_t dieOffset;
};
struct ChannelBankLetterRow {
  char letter;
  std::uint16_t blockUnit;
  std::uint16_t pages;
  std::uint16_t pageKB;
  std::uint8_t channels;
  std::uint8_t banks;
};
std::span<const BlockLetterRow> BlockLetterTable();          // 'A'..'Y'
std::span<const ChannelBankLetterRow> ChannelBankLetterTable();  // 'A'..'P'

// Writes characters 4..7 of `text` (at least 8 characters): 'S', the flash
// class letter, the geometry letter and the channel/bank layout letter of the
// part in `params`. A letter whose table has no matching row is left as it was.
bool BuildProductModelCode(std::span<char> text, const FlashParams& params);

// `length` bytes at `offset`; nothing when the file cannot be opened or ends
// before them.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& file, std::uint64_t offset, std::size_t length);

// True when the byte before the last is 0xA5 and all the other bytes sum to 0
// modulo 256; false for a file that cannot be read or is shorter than 2 bytes.
bool CheckBinFileSum(const std::filesystem::path& file);

// Step a serial number held in `text` (up to its first NUL or LF) by one, in
// place: hexadecimal (upper-cased; F carries) or decimal (9 carries). False,
// with the text as it was, when the number's range is used up: the carry
// would run past the digits that end the text, into a prefix letter or off
// its front ("SN999", "999999", "KW_FFF"), which would hand out a number
// again or change the prefix.
[[nodiscard]] bool IncrementHexSerial(std::span<char> text);
[[nodiscard]] bool IncrementDecimalSerial(std::span<char> text);

// Characters before the first NUL or LF.
std::size_t LineLength(std::string_view text);

// 0..15 for a hexadecimal digit; any other character gives (c - '0') kept to 8 bits.
std::uint8_t HexDigitValue(char c);

// (byte + index) XOR 0xFF, kept to 8 bits.
std::uint8_t EncodeKeyByte(std::uint8_t byte, int index);

}  // namespace devlib
