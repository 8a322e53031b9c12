// The model code letters, the file checks and the serial and text helpers.

#include "devlib/device_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace devlib {
namespace {

// Every case shares four channels and two banks; only the type word, the part name and the plane
// count vary, and the other fields keep FlashParams' defaults.
FlashParams Part(std::uint16_t typeWord, const char* name, std::uint8_t planes = 2) {
  FlashParams params;
  params.setting.typeWord = typeWord;
  params.setting.partName.assign(name);
  params.setting.channels = 4;
  params.setting.banks = 2;
  params.geometry.planes = planes;
  return params;
}

// Starts from an eight-character text ending in four '?', so a position the builder leaves alone
// still reads '?'. The build is checked with EXPECT rather than ASSERT, so a failed build is
// reported and the text is still returned for the comparison.
std::string ModelCode(const FlashParams& params) {
  std::string text = "KW40????";
  EXPECT_TRUE(BuildProductModelCode(text, params));
  return text;
}

// Only the first six characters are compared. The fifth is expected to become 'S' in every case,
// and the sixth follows the type word's high nibble together with the part name, extraMode and
// enScrambleRandomSeed: 0x3123 gives 'N' for H27UCG8U5A but 'S' for H27UAG8T2M, unless extraMode
// is set.
TEST(ProductModelCode, FlashClassLetter) {
  FlashParams extraHynix = Part(0x3000, "H27UXXXXXX");
  extraHynix.setting.extraMode = 1;
  FlashParams seededIntel = Part(0x4000, "JS29F00000");
  seededIntel.enScrambleRandomSeed = 1;
  FlashParams extraSamsung = Part(0x1000, "K9XXXXXXXX");
  extraSamsung.setting.extraMode = 1;
  const struct {
    const char* name;
    FlashParams params;
    char letter;
  } cases[] = {
      {"micron", Part(0x0123, "MT29F64G08CBAAB"), 'I'},
      {"micronCbaaa", Part(0x0123, "MT29F64G08CBAAA"), 'R'},
      {"micronCbaba", Part(0x0123, "MT29F64G08CBABA"), 'R'},
      {"intel", Part(0x4123, "JS29F64G08AAMD1"), 'I'},
      {"intelE", Part(0x4123, "JS29F64G08AAME1"), 'R'},
      {"intelSeeded", seededIntel, 'R'},
      {"samsung", Part(0x1123, "K9XXXXXXXX"), 'S'},
      {"samsungListed", Part(0x1123, "K9GBG08U0A"), 'M'},
      {"samsungExtra", extraSamsung, 'M'},
      {"hynixListed", Part(0x3123, "H27UCG8U5A"), 'N'},
      {"hynixOther", Part(0x3123, "H27UAG8T2M"), 'S'},
      {"hynixExtra", extraHynix, 'N'},
      {"toshiba", Part(0x2123, "TH58TEG7DDJTA20"), 'T'},
      {"toshibaListed", Part(0x2123, "TH58NVG6H2HTA20"), 'P'},
      {"otherMaker", Part(0x5123, "X"), 'T'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = ModelCode(c.params);
    EXPECT_EQ(code.substr(0, 6), std::string("KW40S") + c.letter);
  }
}

TEST(ProductModelCode, GeometryAndLayoutLetters) {
  // Type word bits: 0-2 page size (2 << i KB), 3-5 pages (64 << i), 6-8 block unit (1 << i) x 1024 / planes.
  const auto word = [](unsigned block, unsigned pages, unsigned size) {
    // Shifts bind tighter than |, so each argument lands in its own three-bit field. word(2, 1, 2)
    // is 0x2000 | 0x80 | 0x08 | 0x02 = 0x208A, read as 8 KB pages, 128 pages and (1 << 2) x 1024 /
    // 2 = 2048 blocks.
    return static_cast<std::uint16_t>(0x2000 | block << 6 | pages << 3 | size);
  };
  FlashParams offset = Part(word(2, 1, 1), "P", 2);
  // The geometry works out as in oneDie, but with two planes and token14 set, so the seventh
  // character is expected as 'O' rather than 'E'.
  offset.token14 = 5;
  // Block field 7 gives (1 << 7) x 1024 / 2 = 65536 blocks, which the test expects no row to
  // match, so the seventh character keeps its '?'. Eight channels still turn the eighth character
  // into 'B', where four give 'F'.
  FlashParams layoutOnly = Part(word(7, 1, 1), "P", 2);
  layoutOnly.setting.channels = 8;
  layoutOnly.setting.banks = 2;
  const struct {
    const char* name;
    FlashParams params;
    const char* last2;
  } cases[] = {
      {"oneDie", Part(word(1, 1, 1), "P", 1), "EF"},   // 2048 blocks, 128 pages, 4 KB
      {"twoDies", Part(word(2, 1, 2), "P", 2), "NF"},  // 4096/2 = 2048, 128 pages, 8 KB
      {"dieOffset", offset, "OF"},                      // 2048, 128, 4 KB, offset
      {"noRowKeepsTheCharacter", layoutOnly, "?B"},
      {"noPlanes", Part(word(1, 1, 0), "P", 0), "?F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelCode(c.params).substr(6), c.last2);
  }
  std::string shortText = "KW40";
  EXPECT_FALSE(BuildProductModelCode(shortText, Part(0x2000, "P")));
}

// Each Write replaces the file's whole content. TearDown deletes the file after every test; a file
// that is already gone is not an error there.
class TempFile : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(path_); }
  void Write(const std::vector<unsigned char>& bytes) {
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  // Per process: the tests of this file run side by side.
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("device_helpers_test-" + std::to_string(::getpid()) + ".bin");
};

TEST_F(TempFile, ReadFileBytesNeedsTheWholeRange) {
  std::vector<unsigned char> bytes(800, 0);
  for (std::size_t i = 0; i < 6; ++i) bytes[774 + i] = static_cast<unsigned char>("120105"[i]);
  Write(bytes);
  EXPECT_EQ(ReadFileBytes(path_, 774, 6), "120105");
  // From 796 the range would need offsets up to 801, but the file stops at 799. A short read
  // therefore gives nullopt rather than the four bytes that are present.
  EXPECT_EQ(ReadFileBytes(path_, 796, 6), std::nullopt) << "the file ends before the range does";
  EXPECT_EQ(ReadFileBytes(path_.string() + ".missing", 0, 1), std::nullopt);
}

TEST_F(TempFile, BinFileSum) {
  // Appends the 0xA5 mark and then a byte that brings the body's sum to a multiple of 256. For
  // example, {1, 2, 3, 250} sums to 256 and gets 0, giving 1 2 3 250 A5 00.
  const auto withSum = [](std::vector<unsigned char> body) {
    unsigned sum = 0;
    for (unsigned char b : body) sum += b;
    body.push_back(0xA5);
    // The outer % 256 turns a would-be 256 into 0 when the sum is already a multiple of 256, as it
    // is for an empty body.
    body.push_back(static_cast<unsigned char>((256 - sum % 256) % 256));
    return body;
  };
  // wrongSum flips one bit of the body, noMark overwrites the 0xA5 that withSum put at index 3,
  // and a lone mark byte has no sum byte after it.
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    bool good;
  } cases[] = {
      {"good", withSum({1, 2, 3, 250}), true},
      {"goodEmptyBody", withSum({}), true},
      {"wrongSum", [&] { auto b = withSum({1, 2, 3}); b[0] ^= 1; return b; }(), false},
      {"noMark", [&] { auto b = withSum({1, 2, 3}); b[3] = 0xA4; return b; }(), false},
      {"oneByte", {0xA5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.bytes);
    EXPECT_EQ(CheckBinFileSum(path_), c.good);
  }
  std::filesystem::remove(path_);
  EXPECT_FALSE(CheckBinFileSum(path_));
}

TEST(SerialNumbers, StepByOneInPlaceAndNeverWrapOrTouchThePrefix) {
  // nullptr: the range is used up, and the text stays as it was.
  const struct {
    const char* before;
    const char* hex;
    const char* decimal;
  } cases[] = {
      {"ABF", "AC0", nullptr},       {"199", "19A", "200"},          {"9", "A", nullptr},
      {"abf", "AC0", nullptr},       {"TV0009", "TV000A", "TV0010"}, {"X", nullptr, nullptr},
      {"FFF", nullptr, nullptr},     {"999", "99A", nullptr},        {"SN999", "SN99A", nullptr},
      {"KW_0FFF", "KW_1000", nullptr}, {"KW_FFF", nullptr, nullptr}, {"000000", "000001", "000001"},
      {"", nullptr, nullptr},
  };
  // The number is the digit run at the end of the text or line. Hex takes 0-9 and A-F in either
  // case and writes upper case back ("abf" becomes "AC0"). A carry runs through leading zeros
  // ("KW_0FFF" becomes "KW_1000") but never adds a digit, so "FFF", decimal "9" and "" all fail.
  // Decimal stops at letters: "A19" gives "A20".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    std::string hex = c.before;
    // On failure the text must be left exactly as it was, so the expected text falls back to the
    // input.
    EXPECT_EQ(IncrementHexSerial(hex), c.hex != nullptr);
    EXPECT_EQ(hex, c.hex != nullptr ? c.hex : c.before);
    std::string decimal = c.before;
    EXPECT_EQ(IncrementDecimalSerial(decimal), c.decimal != nullptr);
    EXPECT_EQ(decimal, c.decimal != nullptr ? c.decimal : c.before);
  }
  std::string line = "A19\nZZ";
  EXPECT_TRUE(IncrementDecimalSerial(line));
  EXPECT_EQ(line, "A20\nZZ") << "the number ends at the line end";
}

TEST(TextHelpers, LineLengthHexDigitsAndKeyBytes) {
  // Counting stops at the first newline or NUL, or at the end when there is neither.
  EXPECT_EQ(LineLength("abc\ndef"), 3u);
  EXPECT_EQ(LineLength(std::string_view("ab\0cd", 5)), 2u);
  EXPECT_EQ(LineLength("abc"), 3u);
  // 'G' and ' ' are not hex digits. The expected 23 and 0xF0 equal the character minus '0' kept to
  // 8 bits (71 - 48 = 23; 32 - 48 wraps to 240).
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'f', 15}, {'G', 23}, {' ', 0xF0}};
  for (const auto& [c, value] : digits) EXPECT_EQ(HexDigitValue(c), value) << c;
  // Zero plus zero stays 0x00, and XOR with 0xFF gives 0xFF.
  EXPECT_EQ(EncodeKeyByte(0x00, 0), 0xFF);
  EXPECT_EQ(EncodeKeyByte(0xFE, 3), 0xFE);  // 0x101 kept to 8 bits is 0x01, XOR 0xFF
}

}  // namespace
}  // namespace devlib
