// The defect table text: the writer against hand-written files, the reader
// back to images built byte by byte here, the version conversions, damaged
// files, and a round trip over generated tables.

#include "devlib/table_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "devlib/flash_params.h"
#include "platform/paths.h"

namespace devlib::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds parameters with only the sectors-per-page count set, which is the value every test here
// varies. An Image part of `sectorsPerPage * 512` bytes matches it: Params(8) goes with kPart8.
FlashParams Params(std::uint8_t sectorsPerPage) {
  FlashParams p;
  p.geometry.sectorsPerPage = sectorsPerPage;
  return p;
}

// A table image put together byte by byte, one part per channel.
class Image {
 public:
  // All parts start zero-filled, and the readers are expected to fill the unused tail of each part
  // with zeros too. That is why a whole image can be compared with `==`.
  Image(unsigned channels, std::size_t partBytes) : bytes_(channels * partBytes, 0), partBytes_(partBytes) {}
  // Moves the cursor to the start of part `c` and writes the 16-byte signature there, leaving the
  // cursor just after it. Records written next go straight into this part, and nothing earlier in
  // the part is cleared.
  Image& Channel(unsigned c) {
    at_ = c * partBytes_;
    const std::uint8_t signature[16] = {0xE9, 0x86, 0xAA, 0x55, 'K', 'W', 'F', 'A', '3', 'X', '-', 'V', '0', '0', '1', 0};
    std::copy(std::begin(signature), std::end(signature), bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ += 16;
    return *this;
  }
  // A bank marker is a record whose first two bytes, read little-endian, make the word 0xA0FB,
  // with the bank number in the third byte. A block entry that spells the same word would be taken
  // as a marker.
  Image& Bank(std::uint8_t bank) { return Raw(0xFB, 0xA0, bank, 0); }
  // The block goes in low byte first, so Entry(0x0123, 0x4A, 3) writes 23 01 4A 03.
  Image& Entry(std::uint16_t block, std::uint8_t value, std::uint8_t kind) {
    return Raw(static_cast<std::uint8_t>(block & 0xFF), static_cast<std::uint8_t>(block >> 8), value, kind);
  }
  // The end marker is the record word 0xD1FE, followed by two zero bytes.
  Image& End() { return Raw(0xFE, 0xD1, 0, 0); }
  // Raw does not stop at the part's end, so each caller keeps its record count within partBytes_.
  // A 4096-byte part has room for (4096 - 16) / 4 = 1020 records.
  Image& Raw(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    bytes_[at_] = a;
    bytes_[at_ + 1] = b;
    bytes_[at_ + 2] = c;
    bytes_[at_ + 3] = d;
    at_ += 4;
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  // Counts 512-byte sectors, so two kPart8 parts give 16.
  std::size_t sectors() const { return bytes_.size() / 512; }

 private:
  Bytes bytes_;
  std::size_t partBytes_;
  std::size_t at_ = 0;
};

constexpr std::size_t kPart8 = 8 * 512;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class TableTextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test binaries that run at the same time out of each other's
    // directories.
    directory_ = std::filesystem::temp_directory_path() / ("table-text-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    // Pointing the program directory here makes relative file names resolve inside the temporary
    // directory, as NamesWithoutALeadingSlash checks.
    platform::paths::setProgramDirectory(directory_);
  }
  void TearDown() override {
    // The program directory is reset before the folder is deleted, so no later test resolves names
    // into a removed path.
    platform::paths::setProgramDirectory({});
    std::filesystem::remove_all(directory_);
  }
  std::filesystem::path directory_;
};

// The folder of hand-written files comes from a macro set at build time.
std::filesystem::path Golden(const char* name) { return std::filesystem::path(TOLVANE_TABLE_GOLDEN_DIR) / name; }

// The images behind the hand-written files. Kind 8 is written as 9 and so
// reads back as 9.
Image V21Image(std::uint8_t lastKind) {
  Image image(2, kPart8);
  // Channel 0 has two bank sections, banks 2 and 5, and channel 1 has only its end marker.
  image.Channel(0).Bank(2).Entry(0x0123, 0x4A, 3).Entry(0x0FFE, 0xF0, lastKind).Bank(5).Entry(0x1000, 0, 0).End();
  image.Channel(1).End();
  return image;
}
Image V13Image() {
  Image image(1, kPart8);
  image.Channel(0).Bank(0).Entry(0x0005, 0x00, 1).Entry(0xABCD, 0xBD, 7).End();
  return image;
}

struct GoldenCase {
  const char* file;
  int version;
  Image written;  // what the writer is given
  Image read;     // what the reader gives back
};

std::vector<GoldenCase> GoldenCases() {
  // Only the version-21 case gives the writer and the reader different images, because its kind-8
  // entry comes back as 9.
  return {{"defect_v21.txt", 21, V21Image(8), V21Image(9)}, {"defect_v13.txt", 13, V13Image(), V13Image()}};
}

TEST_F(TableTextFiles, WriterGivesTheHandWrittenFilesByteForByte) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.file);
    const std::filesystem::path out = directory_ / c.file;
    ASSERT_TRUE(WriteTableText(c.written.bytes(), c.written.sectors(), out, c.version, Params(8)));
    EXPECT_EQ(ReadFile(out), ReadFile(Golden(c.file)));
  }
}

TEST_F(TableTextFiles, ReaderGivesTheImagesOfTheHandWrittenFiles) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.file);
    // The buffer starts as 0x5A rather than 0, so any byte the reader fails to write shows up as a
    // mismatch against the zero padding.
    Bytes image(c.read.bytes().size(), 0x5A);
    ASSERT_TRUE(ReadTableText(image, c.read.sectors(), Golden(c.file), c.version, Params(8)));
    EXPECT_EQ(image, c.read.bytes());
  }
}

TEST(TableText, TheExampleEntryAndKindNine) {
  Image image(1, kPart8);
  image.Channel(0).Bank(2).Entry(0x0123, 0x4A, 3).Entry(0x0001, 0x09, 8).Entry(0x0002, 0xFF, 200).End();
  const auto text = FormatTableText(image.bytes(), image.sectors(), 12, Params(8));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "V#12\r\nC#00\r\nB#02U#0123,4:,3U#0001,09,9U#0002,??,9\r\n");
}

TEST(TableText, VersionLineOnlyForItsCodes) {
  Image image(1, kPart8);
  image.Channel(0).End();
  // Only versions 11, 12, 20, 21 and 30 get a "V#" line. Every other code, negative ones included,
  // leaves an empty first line.
  for (const auto& [version, first] : std::vector<std::pair<int, std::string>>{
           {11, "V#11\r\n"}, {12, "V#12\r\n"}, {20, "V#20\r\n"}, {21, "V#21\r\n"}, {30, "V#30\r\n"},
           {0, "\r\n"}, {13, "\r\n"}, {22, "\r\n"}, {-1, "\r\n"}}) {
    const auto text = FormatTableText(image.bytes(), image.sectors(), version, Params(8));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, first + "C#00\r\n") << version;
  }
}

TEST(TableText, ChannelsWithoutTheTableWriteOnlyTheirLineEnd) {
  Image image(3, kPart8);
  image.Channel(0).End();
  image.Channel(2).Entry(7, 0x10, 1).End();
  Bytes bytes = image.bytes();
  // Breaking the first signature byte is enough for channel 1 to count as having no table. Channel
  // 2, with no bank record, puts its entry right after "C#02".
  bytes[kPart8] = 0xFF;  // channel 1: erased
  const auto text = FormatTableText(bytes, image.sectors(), 21, Params(8));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "V#21\r\nC#00\r\n\r\nC#02U#0007,10,1\r\n");
}

TEST(TableText, TheWriterStaysInsideEachPart) {
  // No end marker: the walk ends with the part, and channel 1 is read as its own.
  Image image(2, kPart8);
  image.Channel(0);
  Bytes bytes = image.bytes();
  // Every record after the signature reads as block 1, value 0, kind 0, with no end marker. That
  // makes 1020 records filling the part exactly.
  for (std::size_t at = 16; at < kPart8; at += 4) bytes[at] = 0x01;
  Image second(2, kPart8);
  second.Channel(1).Entry(0x0203, 0x45, 6).End();
  // Only channel 1's part is copied from the second image, so channel 0 stays unterminated right
  // up to the part boundary.
  std::copy(second.bytes().begin() + kPart8, second.bytes().end(), bytes.begin() + kPart8);
  const auto text = FormatTableText(bytes, 16, 21, Params(8));
  ASSERT_TRUE(text);
  // Expects 1020 entries from channel 0 plus one from channel 1, so the walk over channel 0 did
  // not run on into channel 1's bytes.
  EXPECT_EQ(std::count(text->begin(), text->end(), 'U'), static_cast<long>((kPart8 - 16) / 4) + 1);
  EXPECT_TRUE(text->ends_with("\r\nC#01U#0203,45,6\r\n"));
}

TEST(TableText, WriterRefusesWhatTheFormatCannotHold) {
  Image image(1, kPart8);
  // Bank 12 is outside banks 0 to 7, which the parser also refuses.
  image.Channel(0).Bank(12).End();
  EXPECT_FALSE(FormatTableText(image.bytes(), image.sectors(), 21, Params(8)));
  EXPECT_FALSE(FormatTableText(image.bytes(), image.sectors() + 1, 21, Params(8)));  // more sectors than bytes
  // Zero sectors per page gives a part of no size, so nothing can be placed.
  EXPECT_FALSE(FormatTableText(image.bytes(), image.sectors(), 21, Params(0)));
}

TEST_F(TableTextFiles, AFailedWriteLeavesTheExistingFile) {
  const std::filesystem::path file = directory_ / "kept.txt";
  WriteFile(file, "what was there\r\n");
  Image image(1, kPart8);
  image.Channel(0).Bank(12).End();
  EXPECT_FALSE(WriteTableText(image.bytes(), image.sectors(), file, 21, Params(8)));
  EXPECT_EQ(ReadFile(file), "what was there\r\n");
  // Both a missing parent folder and an empty path are refusals, not errors that escape.
  EXPECT_FALSE(WriteTableText(image.bytes(), image.sectors(), directory_ / "no-such-folder" / "t.txt", 21, Params(8)));
  EXPECT_FALSE(WriteTableText(image.bytes(), image.sectors(), "", 21, Params(8)));
  // Only kept.txt remains, so none of the three failed writes left a partial or temporary file
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_), std::filesystem::directory_iterator()), 1);
}

TEST_F(TableTextFiles, NamesWithoutALeadingSlashAreInTheProgramDirectory) {
  Image image(1, kPart8);
  image.Channel(0).End();
  ASSERT_TRUE(WriteTableText(image.bytes(), image.sectors(), "relative.txt", 21, Params(8)));
  EXPECT_EQ(ReadFile(directory_ / "relative.txt"), "V#21\r\nC#00\r\n");
  Bytes back(image.bytes().size());
  EXPECT_TRUE(ReadTableText(back, image.sectors(), "relative.txt", 21, Params(8)));
  EXPECT_EQ(back, image.bytes());
}

TEST_F(TableTextFiles, LfOnlyFilesRead) {
  Image expected(2, kPart8);
  expected.Channel(0).Bank(1).Entry(0x00AB, 0x12, 2).End();
  expected.Channel(1).Bank(0).Entry(0x0010, 0x9F, 5).End();
  Bytes image(expected.bytes().size());
  // This hand-written file ends its lines with LF alone.
  ASSERT_TRUE(ReadTableText(image, expected.sectors(), Golden("defect_v12_lf.txt"), 12, Params(8)));
  EXPECT_EQ(image, expected.bytes());
}

TEST(TableText, AChannelLineClosesTheOneBefore) {
  Bytes image(2 * kPart8, 0x77);
  // The "C#01" line ends channel 0's section, and its end marker is written there. The buffer
  // starts at 0x77, so the equality also proves that both parts are zero-filled past their end
  // markers.
  ASSERT_TRUE(ParseTableText(image, 16, "V#21\r\nC#00\r\nB#00U#0001,00,1\r\nC#01\r\n", 21, Params(8)));
  Image expected(2, kPart8);
  expected.Channel(0).Bank(0).Entry(1, 0, 1).End();
  expected.Channel(1).End();
  EXPECT_EQ(image, expected.bytes());
  // The first signature byte must be at the start of part 1, 4096 bytes in.
  EXPECT_EQ(image[kPart8], 0xE9);
}

TEST(TableText, AnEmptyFirstLineKeepsChannelZero) {
  Bytes image(kPart8);
  // An empty first line stands in for the version line, and the following "C#00" is still read as
  // channel 0 rather than as a header.
  ASSERT_TRUE(ParseTableText(image, 8, "\r\nC#00\r\nB#01U#0042,00,2\r\n", 21, Params(8)));
  Image expected(1, kPart8);
  expected.Channel(0).Bank(1).Entry(0x42, 0, 2).End();
  EXPECT_EQ(image, expected.bytes());
}

TEST(TableText, AFileWithoutItsVersionLineIsVersionZero) {
  Bytes image(2 * kPart8);
  // Version 0: no conversion, even when 21 is asked for on 8-sector pages.
  ASSERT_TRUE(ParseTableText(image, 16, "C#00\nB#00U#0001,00,1\nC#01\n", 21, Params(8)));
  Image expected(2, kPart8);
  expected.Channel(0).Bank(0).Entry(1, 0, 1).End();
  expected.Channel(1).End();
  EXPECT_EQ(image, expected.bytes());
}

// Each channel holds one kind-0 and one kind-1 entry. Channel 0 keeps only its kind-0 entry and
// channel 1 keeps only its kind-1 entry.
TEST(TableText, Version21AskedAs12KeepsEachChannelsOwnKinds) {
  Bytes image(2 * kPart8);
  ASSERT_TRUE(ParseTableText(image, 16, "V#21\r\nC#00\r\nB#00U#0001,00,0U#0002,00,1\r\nC#01\r\nB#00U#0003,00,0U#0004,00,1\r\n",
                             12, Params(8)));
  Image expected(2, kPart8);
  expected.Channel(0).Bank(0).Entry(1, 0, 0).End();
  expected.Channel(1).Bank(0).Entry(4, 0, 1).End();
  EXPECT_EQ(image, expected.bytes());
}

struct ConversionCase {
  const char* name;
  unsigned channels;
  std::string text;  // version-12 body after "V#12\r\n"
  Image expected;
};

std::vector<ConversionCase> ConversionCases() {
  std::vector<ConversionCase> cases;
  {
    // Partner duplication and the text sort; bank 0 empty, bank 1 not.
    Image e(2, kPart8);
    // Bank 1 joins 00FF and 0010 from C#00 with 0020 from C#01, ascending as 0010, 0020, 00FF.
    // Both channels receive the same merged sections.
    e.Channel(0).Bank(1).Entry(0x0010, 0x01, 1).Entry(0x0020, 0xA5, 2).Entry(0x00FF, 0x33, 3).Bank(3).Entry(5, 0, 4).End();
    e.Channel(1).Bank(1).Entry(0x0010, 0x01, 1).Entry(0x0020, 0xA5, 2).Entry(0x00FF, 0x33, 3).Bank(3).Entry(5, 0, 4).End();
    cases.push_back({"partners and sort", 2, "C#00\r\nB#01U#00FF,33,3U#0010,01,1\r\nC#01\r\nB#01U#0020,:5,2\r\nB#03U#0005,00,4\r\n",
                     e});
  }
  {
    // All eight banks used: the end marker still closes the channel.
    Image e(2, kPart8);
    std::string text = "C#00";
    e.Channel(0);
    for (std::uint8_t b = 0; b < 8; ++b) {
      // Builds "\r\nB#0bU#000b,00,0" for bank b, so every bank holds block b on its own line under
      // channel 0. Channel 1 is left empty in the text.
      text += "\r\nB#0" + std::to_string(b) + "U#000" + std::to_string(b) + ",00,0";
      e.Bank(b).Entry(b, 0, 0);
    }
    e.End();
    e.Channel(1);
    // Channel 1 is expected to be a copy of channel 0, although the text gave it no entries.
    for (std::uint8_t b = 0; b < 8; ++b) e.Bank(b).Entry(b, 0, 0);
    e.End();
    cases.push_back({"eight banks", 2, text + "\r\nC#01\r\n", e});
  }
  {
    // Three channels: the last has no partner.
    Image e(3, kPart8);
    e.Channel(0).End();
    e.Channel(1).End();
    e.Channel(2).Bank(0).Entry(0x0ABC, 0xEF, 6).End();
    // ">?" encodes 0xEF, and channel 2, having no partner, is kept exactly as written.
    cases.push_back({"odd channel count", 3, "C#00\r\nC#01\r\nC#02\r\nB#00U#0ABC,>?,6\r\n", e});
  }
  return cases;
}

TEST(TableText, Version12AskedAs21IsRebuiltByPairsAndBanks) {
  for (const ConversionCase& c : ConversionCases()) {
    SCOPED_TRACE(c.name);
    Bytes image(c.channels * kPart8);
    // The parse runs with the requested version 21 and 8 sectors per page, which is what turns the
    // conversion on.
    ASSERT_TRUE(ParseTableText(image, c.channels * 8, "V#12\r\n" + c.text, 21, Params(8)));
    EXPECT_EQ(image, c.expected.bytes());
  }
}

TEST(TableText, Version12AskedAs21IsReadDirectlyOnOtherPageSizes) {
  const std::size_t part = 4 * 512;
  Bytes image(2 * part);
  // With 4-sector pages there is no pairing, so channel 1 stays empty instead of receiving channel
  // 0's entry.
  ASSERT_TRUE(ParseTableText(image, 8, "V#12\r\nC#00\r\nB#00U#0001,00,1\r\nC#01\r\n", 21, Params(4)));
  Image expected(2, part);
  expected.Channel(0).Bank(0).Entry(1, 0, 1).End();
  expected.Channel(1).End();
  EXPECT_EQ(image, expected.bytes());
}

struct DamagedCase {
  const char* name;
  std::string text;
  // Most cases parse with 21 requested, and a case sets this only when it needs another version.
  int requested = 21;
};

std::string ManyEntries(std::size_t count) {
  std::string text = "V#21\r\nC#00\r\nB#00";
  // Every entry goes under the single B#00 marker. With count entries, channel 0 needs count + 2
  // records including the end marker.
  for (std::size_t i = 0; i < count; ++i) text += "U#0001,00,1";
  return text + "\r\nC#01\r\n";
}

// Version 12, both channels of a pair with `count` entries in bank 0: the
// conversion gives each channel twice as many.
std::string PairEntries(std::size_t count) {
  std::string entries;
  for (std::size_t i = 0; i < count; ++i) entries += "U#0001,00,1";
  // At 8 sectors per page, reading this as 21 gives each channel 2 × count entries plus its bank
  // and end markers. For count 510 that is 1022 records against the 1020 a part holds.
  return "V#12\r\nC#00\r\nB#00" + entries + "\r\nC#01\r\nB#00" + entries + "\r\n";
}

TEST(TableText, DamagedFilesAreRefusedAndTheImageStays) {
  // Two channels of 8-sector pages: a part holds 1020 entries after the
  // signature and before the end marker, bank markers included.
  const std::vector<DamagedCase> cases = {
      {"empty", ""},
      {"version line only", "V#21\r\n"},
      {"no line end at all", "V#21"},
      {"wrong header", "X#21\r\nC#00\r\nC#01\r\n"},
      {"a version line of letters", "V#\r\nC#00\r\nC#01\r\n"},
      {"a version line too long", "V#210\r\nC#00\r\nC#01\r\n"},
      {"version not a number", "V#2x\r\nC#00\r\nC#01\r\n"},
      {"cut inside an entry", "V#21\r\nC#00\r\nB#00U#01"},
      {"cut after an entry", "V#21\r\nC#00\r\nC#01\r\nB#00U#0123,00,1"},
      {"a channel missing", "V#21\r\nC#00\r\nB#00U#0123,00,1\r\n"},
      {"channels out of order", "V#21\r\nC#01\r\nC#00\r\n"},
      {"a channel twice", "V#21\r\nC#00\r\nC#00\r\nC#01\r\n"},
      {"a channel beyond the image", "V#21\r\nC#00\r\nC#01\r\nC#02\r\n"},
      {"a channel that is no digit", "V#21\r\nC#0x\r\nC#01\r\n"},
      {"a damaged channel line", "V#21\r\nC#10\r\nC#01\r\n"},
      {"bank 8", "V#21\r\nC#00\r\nB#08U#0001,00,1\r\nC#01\r\n"},
      {"a bank that is no digit", "V#21\r\nC#00\r\nB#0bU#0001,00,1\r\nC#01\r\n"},
      {"a block that is not hex", "V#21\r\nC#00\r\nB#00U#01G3,00,1\r\nC#01\r\n"},
      {"a blank inside a block", "V#21\r\nC#00\r\nB#00U#01 23,00,1\r\nC#01\r\n"},
      {"a value character out of range", "V#21\r\nC#00\r\nB#00U#0123,@0,1\r\nC#01\r\n"},
      {"a value character past F", "V#21\r\nC#00\r\nB#00U#0123,0G,1\r\nC#01\r\n"},
      {"a kind that is no digit", "V#21\r\nC#00\r\nB#00U#0123,00,x\r\nC#01\r\n"},
      {"a missing comma", "V#21\r\nC#00\r\nB#00U#0123 00,1\r\nC#01\r\n"},
      {"a field before any channel", "V#21\r\nB#00\r\nC#00\r\nC#01\r\n"},
      {"an entry before any channel", "V#21\r\nU#0001,00,1\r\nC#00\r\nC#01\r\n"},
      {"a stray letter", "V#21\r\nC#00\r\nZ\r\nC#01\r\n"},
      {"more entries than the part holds", ManyEntries(1019)},
      {"a conversion entry without its bank", "V#12\r\nC#00\r\nU#0001,00,1\r\nC#01\r\n"},
      {"a conversion too large for the part", PairEntries(510)},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image(2 * kPart8, 0x5A);
    std::string why;
    // A refusal must come with a reason and must leave every byte of the image untouched, so the
    // parse is all or nothing.
    EXPECT_FALSE(ParseTableText(image, 16, c.text, c.requested, Params(8), &why));
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](std::uint8_t b) { return b == 0x5A; }));
  }
  // The most the part holds is still taken.
  Bytes image(2 * kPart8);
  // 1018 entries plus the bank and end markers make 1020 records, exactly the 4080 bytes after the
  // signature.
  EXPECT_TRUE(ParseTableText(image, 16, ManyEntries(1018), 21, Params(8)));
  // With 12 requested there is no conversion, so 510 entries per channel need only 512 records and
  // fit.
  EXPECT_TRUE(ParseTableText(image, 16, PairEntries(510), 12, Params(8)));
  // 509 entries doubled is 1018, and with two markers that fills the part exactly.
  EXPECT_TRUE(ParseTableText(image, 16, PairEntries(509), 21, Params(8)));
}

// A marker word taken as a block would end the table early or open another
// bank on the drive; a block past the part's count names no block.
TEST(TableText, MarkerWordsAndBlocksBeyondThePartAreRefused) {
  FlashParams part = Params(8);
  // blockValue gives the part 4096 blocks, so the valid blocks are 0 to 0FFF hex.
  part.geometry.blockValue = 4096;
  const auto entry = [](const char* block) {
    return std::string("V#21\r\nC#00\r\nB#00U#0001,00,1U#") + block + ",00,1U#0002,00,1\r\nC#01\r\n";
  };
  struct Row {
    const char* block;
    // A reference is enough here, since both parameter sets outlive the loop that uses the rows.
    const FlashParams& params;
    const char* says;  // empty: taken
  };
  const FlashParams noPart = Params(8);
  // Marker words are refused in either letter case and whatever the block count. Hex 1000 is 4096
  // and is refused only when blockValue is set; without it, 1000 is taken.
  for (const Row& row : {Row{"D1FE", noPart, "table marker"}, Row{"d1fe", noPart, "table marker"},
                         Row{"A0FB", noPart, "table marker"}, Row{"a0fb", part, "table marker"},
                         Row{"1000", part, "beyond the part's 4096 blocks"}, Row{"FFFF", part, "beyond"},
                         Row{"0FFF", part, ""}, Row{"1000", noPart, ""}}) {
    SCOPED_TRACE(row.block);
    Bytes image(2 * kPart8, 0x5A);
    std::string why;
    const bool taken = ParseTableText(image, 16, entry(row.block), 21, row.params, &why);
    // An empty `says` marks a row whose parse must succeed, and the failure output shows the
    // reason.
    if (std::string(row.says).empty()) {
      EXPECT_TRUE(taken) << why;
      continue;
    }
    EXPECT_FALSE(taken);
    EXPECT_NE(why.find(row.says), std::string::npos) << why;
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](std::uint8_t b) { return b == 0x5A; }));
  }
}

TEST_F(TableTextFiles, MissingAndOversizedFilesAreRefused) {
  Bytes image(kPart8, 0x5A);
  EXPECT_FALSE(ReadTableText(image, 8, directory_ / "none.txt", 21, Params(8)));
  EXPECT_FALSE(ReadTableText(image, 8, "", 21, Params(8)));
  const std::filesystem::path big = directory_ / "big.txt";
  // The padding alone is 5 MiB of blanks (5 << 20 bytes).
  WriteFile(big, "V#21\r\nC#00\r\n" + std::string(5u << 20, ' ') + "\r\n");
  EXPECT_FALSE(ReadTableText(image, 8, big, 21, Params(8)));
  // The image stays untouched after all three refusals: a missing file, an empty path and an
  // oversized file.
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](std::uint8_t b) { return b == 0x5A; }));
}

// A valid table: 1..8 channels, bank sections 0..7 in any order, values and
// kinds over their whole range.
Image GeneratedTable(std::mt19937& random, std::uint8_t sectorsPerPage, unsigned& channels) {
  // Reported through `channels` so the trace message can show the size of a failing table.
  channels = std::uniform_int_distribution<unsigned>(1, 8)(random);
  Image image(channels, std::size_t{sectorsPerPage} * 512);
  for (unsigned c = 0; c < channels; ++c) {
    image.Channel(c);
    // At most 6 sections of 12 entries, plus markers, come to 6 × 13 + 1 = 79 records. The
    // smallest part, at 4 sectors, holds (2048 − 16) / 4 = 508, so no table overflows.
    const unsigned sections = std::uniform_int_distribution<unsigned>(0, 6)(random);
    for (unsigned s = 0; s < sections; ++s) {
      // The same bank may come up twice, so sections do not have to be unique or in order.
      image.Bank(static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, 7)(random)));
      const unsigned entries = std::uniform_int_distribution<unsigned>(0, 12)(random);
      for (unsigned e = 0; e < entries; ++e) {
        std::uint16_t block = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(random));
        // Blocks equal to a marker word would be refused by the parser, so they are swapped for an
        // ordinary block.
        if (block == 0xA0FB || block == 0xD1FE) block = 0x1234;  // the marker words
        // Kinds stop at 7, because kind 8 is written as 9 and would not come back as it was.
        image.Entry(block, static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, 0xFF)(random)),
                    static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, 7)(random)));
      }
    }
    image.End();
  }
  return image;
}

TEST_F(TableTextFiles, GeneratedTablesComeBackWholeForEveryVersionCode) {
  // A fixed seed makes every round repeat the same tables, so a failure can be reproduced.
  std::mt19937 random(20261211);
  const std::filesystem::path file = directory_ / "round.txt";
  for (int version : {0, 11, 12, 13, 20, 21, 30}) {
    for (int round = 0; round < 40; ++round) {
      // The page size cycles through 4, 8 and 16 sectors per page, one per round.
      const std::uint8_t spp = std::array<std::uint8_t, 3>{4, 8, 16}[static_cast<std::size_t>(round % 3)];
      unsigned channels = 0;
      const Image table = GeneratedTable(random, spp, channels);
      SCOPED_TRACE(::testing::Message() << "version " << version << " round " << round << " channels " << channels);
      ASSERT_TRUE(WriteTableText(table.bytes(), table.sectors(), file, version, Params(spp)));
      // As with the hand-written files, 0x5A exposes any byte the reader leaves unwritten.
      Bytes back(table.bytes().size(), 0x5A);
      // The file is read back with the same version it was written with, so no conversion applies
      // and the table must come back byte for byte.
      ASSERT_TRUE(ReadTableText(back, table.sectors(), file, version, Params(spp)));
      ASSERT_EQ(back, table.bytes());
    }
  }
}

}  // namespace
}  // namespace devlib::testing
