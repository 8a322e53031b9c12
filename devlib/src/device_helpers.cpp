/*
 * Builds product model code letters from flash parameters, reads byte ranges of files, checks a
 * firmware file's checksum, and steps serial-number text. BuildProductModelCode writes a fixed
 * 'S', then a class letter chosen from the type word's top four bits and the part name. It then
 * writes up to two letters looked up by geometry and by channel and bank counts in two fixed
 * tables, which are also exposed as spans. The hex and decimal serial steppers share one template
 * that carries from the last digit and writes back only on success.
 */
#include "devlib/device_helpers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace devlib {
namespace {

using GeometryRow = BlockLetterRow;

// GeometryLetter compares every row with values derived from the type word and keeps the last row
// that matches in full.
constexpr GeometryRow kBlockLetterTable[] = {
    {'A', 1024, 128, 4, 1, 0}, {'B', 1024, 128, 8, 1, 0}, {'C', 1024, 256, 4, 1, 0}, {'D', 1024, 256, 8, 1, 0},
    {'E', 2048, 128, 4, 1, 0}, {'F', 2048, 128, 8, 1, 0}, {'G', 2048, 256, 4, 1, 0}, {'H', 2048, 256, 8, 1, 0},
    {'I', 4096, 128, 4, 1, 0}, {'J', 4096, 128, 8, 1, 0}, {'K', 4096, 256, 4, 1, 0}, {'L', 4096, 256, 8, 1, 0},
    {'M', 2048, 128, 4, 2, 0}, {'N', 2048, 128, 8, 2, 0}, {'O', 2048, 128, 4, 2, 1}, {'P', 2048, 128, 8, 2, 1},
    {'Q', 2048, 64, 4, 2, 0},  {'R', 2048, 256, 4, 2, 0}, {'S', 2048, 256, 8, 2, 0}, {'T', 1024, 128, 8, 2, 0},
    {'U', 1024, 128, 8, 2, 1}, {'V', 1024, 256, 8, 2, 0}, {'W', 4096, 128, 4, 2, 0}, {'X', 2048, 64, 4, 1, 0},
    {'Y', 2048, 64, 8, 1, 0},
};

using LayoutRow = ChannelBankLetterRow;

// LayoutLetter compares only the channel and bank columns, and the last matching row wins.
constexpr LayoutRow kChannelBankLetterTable[] = {
    {'A', 1024, 128, 4, 8, 1}, {'B', 1024, 128, 8, 8, 2}, {'C', 1024, 256, 4, 8, 4}, {'D', 1024, 256, 8, 8, 8},
    {'E', 2048, 128, 4, 4, 1}, {'F', 2048, 128, 8, 4, 2}, {'G', 2048, 256, 4, 4, 4}, {'H', 2048, 256, 8, 4, 8},
    {'I', 4096, 128, 4, 2, 1}, {'J', 4096, 128, 8, 2, 2}, {'K', 4096, 256, 4, 2, 4}, {'L', 4096, 256, 8, 2, 8},
    {'M', 4096, 256, 4, 1, 1}, {'N', 4096, 256, 8, 1, 2}, {'O', 4096, 256, 4, 1, 4}, {'P', 4096, 256, 8, 1, 8},
};

bool NameIsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Starts from 'T', and each later rule overrides earlier ones, so the order of the ifs sets the
// precedence. For example, type word 0x1ABC has makerClass 1 and gives 'S', which becomes 'M' when
// extraMode is set.
char FlashClassLetter(const FlashParams& params) {
  const std::uint16_t type = params.setting.typeWord;
  const int makerClass = type >> 12;
  const bool extra = params.setting.extraMode != 0;
  const std::string_view name = params.setting.partName.view();
  char letter = 'T';
  if (makerClass == 0 || makerClass == 4) {
    letter = 'I';
  } else if (makerClass == 1 || (makerClass == 3 && !extra)) {
    letter = 'S';
  }
  // The size check keeps name[13], the fourteenth character, in range.
  if (makerClass == 4 && name.size() > 13 && name[13] == 'E') letter = 'R';
  // Compares characters 10 to 14 of the name.
  if (makerClass == 0 && name.size() >= 15 && NameIsOneOf(name.substr(10, 5), {"CBAAA", "CBABA"})) letter = 'R';
  if ((makerClass == 4 || makerClass == 0) && params.enScrambleRandomSeed != 0) letter = 'R';
  if (makerClass == 1 && NameIsOneOf(name, {"K9GBG08U0A", "K9LCG08U0A", "K9HDG08U1A", "K9GAG08U0F"})) letter = 'M';
  if (makerClass == 1 && extra) letter = 'M';
  if (makerClass == 3 &&
      NameIsOneOf(name, {"H27UBG8T2A", "H27UCG8U5A", "H27UCG8UDA", "H27UDG8V5A", "H27UDG8VFA", "H27UDG8VEA"})) {
    letter = 'N';
  }
  if (makerClass == 3 && extra) letter = 'N';
  if (makerClass == 2 && NameIsOneOf(name, {"TH58NVG6H2HTA20", "TH58NVG6H2HTAK0"})) letter = 'P';
  return letter;
}

// Decodes three 3-bit fields of the type word. For example, 0x0089 gives blockIndex 2, pageIndex 1
// and sizeIndex 1; with 2 planes that is blockUnit 4 * 1024 / 2 = 2048, pages 128 and pageKB 4. An
// index out of range yields 0, which no row holds, so no letter is found; zero planes return
// early, which avoids dividing by zero.
std::optional<char> GeometryLetter(const FlashParams& params) {
  const std::uint16_t type = params.setting.typeWord;
  const unsigned planes = params.geometry.planes;
  if (planes == 0) return std::nullopt;
  const unsigned blockIndex = (type >> 6) & 7;
  const unsigned pageIndex = (type >> 3) & 7;
  const unsigned sizeIndex = type & 7;
  const unsigned blockUnit = (blockIndex > 4 ? 0u : 1u << blockIndex) * 1024 / planes;
  const unsigned pages = 64u << pageIndex;
  const unsigned pageKB = sizeIndex > 5 ? 0 : 2u << sizeIndex;
  // A nonzero token14 selects the rows whose dieOffset is 1.
  const unsigned dieOffset = params.token14 != 0 ? 1 : 0;
  std::optional<char> letter;
  for (const GeometryRow& row : kBlockLetterTable) {
    if (row.blockUnit == blockUnit && row.pages == pages && row.pageKB == pageKB && row.dies == planes &&
        row.dieOffset == dieOffset) {
      letter = row.letter;
    }
  }
  return letter;
}

std::optional<char> LayoutLetter(const FlashParams& params) {
  std::optional<char> letter;
  for (const LayoutRow& row : kChannelBankLetterTable) {
    if (row.channels == params.setting.channels && row.banks == params.setting.banks) letter = row.letter;
  }
  return letter;
}

// Steps the number at the end of `text` (before its first NUL or LF) by one.
// `step` advances one digit and answers whether it carried, or nothing for a
// character that is no digit; `prepare` may rewrite the text first. The text
// changes only when the carry stays inside the run of digits that ends it.
template <typename Prepare, typename Step>
bool IncrementSerial(std::span<char> text, Prepare prepare, Step step) {
  // end stops at the first NUL or LF, so a trailing line break and anything after it stay
  // untouched.
  std::size_t end = 0;
  while (end < text.size() && text[end] != '\0' && text[end] != '\n') ++end;
  // Works on a copy so that a failed step leaves text unchanged; for example, decimal "A99"
  // carries through both nines, reaches 'A' and returns false.
  std::string stepped(text.data(), end);
  prepare(stepped);
  for (std::size_t i = end; i-- > 0;) {
    const std::optional<bool> carried = step(stepped[i]);
    if (!carried) return false;  // the carry would reach a prefix letter
    if (!*carried) {
      // Writes back only the first end characters.
      std::copy(stepped.begin(), stepped.end(), text.begin());
      return true;
    }
  }
  return false;  // every digit carried: the number would wrap
}

}  // namespace

std::span<const BlockLetterRow> BlockLetterTable() { return kBlockLetterTable; }
std::span<const ChannelBankLetterRow> ChannelBankLetterTable() { return kChannelBankLetterTable; }

// Needs at least 8 characters and writes only positions 4 to 7; positions 6 and 7 keep their old
// characters when no table row matches.
bool BuildProductModelCode(std::span<char> text, const FlashParams& params) {
  if (text.size() < 8) return false;
  text[4] = 'S';
  text[5] = FlashClassLetter(params);
  if (const auto letter = GeometryLetter(params)) text[6] = *letter;
  if (const auto letter = LayoutLetter(params)) text[7] = *letter;
  return true;
}

// Returns exactly length bytes starting at offset, or nothing when the file cannot be opened or
// holds fewer bytes past offset.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& file, std::uint64_t offset, std::size_t length) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(length))) return std::nullopt;
  return bytes;
}

// The byte two from the end must be 0xA5, and all the other bytes must sum to 0 modulo 256. For
// example, the bytes 10 F0 A5 00 sum to 0x100 without the mark, so they pass.
bool CheckBinFileSum(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() < 2) return false;
  const std::size_t mark = bytes.size() - 2;
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != mark) sum += static_cast<unsigned char>(bytes[i]);
  }
  return static_cast<unsigned char>(bytes[mark]) == 0xA5 && (sum & 0xFF) == 0;
}

// Uppercases first, so lowercase digits step too and the uppercase form is written back; for
// example, "0f" becomes "10".
bool IncrementHexSerial(std::span<char> text) {
  const auto upperCase = [](std::string& number) {
    for (char& c : number) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  return IncrementSerial(text, upperCase, [](char& c) -> std::optional<bool> {
    if (c == 'F') {
      c = '0';
      return true;
    }
    if ((c >= '0' && c <= '8') || (c >= 'A' && c <= 'E')) {
      ++c;
    } else if (c == '9') {
      c = 'A';
    } else {
      return std::nullopt;
    }
    return false;
  });
}

// Prepares nothing, so only the digits 0 to 9 step; any other character at the carry point fails
// the whole step.
bool IncrementDecimalSerial(std::span<char> text) {
  return IncrementSerial(text, [](std::string&) {}, [](char& c) -> std::optional<bool> {
    if (c == '9') {
      c = '0';
      return true;
    }
    if (c < '0' || c > '8') return std::nullopt;
    ++c;
    return false;
  });
}

// Length up to the first NUL or LF, or the whole view if it holds neither.
std::size_t LineLength(std::string_view text) {
  const std::size_t end = text.find_first_of(std::string_view("\0\n", 2));
  return end == std::string_view::npos ? text.size() : end;
}

// Accepts hex letters in either case.
std::uint8_t HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - '0');
}

// Adds index to byte modulo 256, then inverts all bits; for example, byte 0x10 at index 3 gives
// 0x13 ^ 0xFF = 0xEC.
std::uint8_t EncodeKeyByte(std::uint8_t byte, int index) {
  return static_cast<std::uint8_t>((byte + index) ^ 0xFF);
}

}  // namespace devlib
