/*
 * Checks the flash part list reader: it splits a record into letter-and-digit tokens and numbers,
 * loads Flash.ini into a FlashTable of vendors and rows, finds a row by its uni name and turns a
 * chosen row into flash settings. The loader looks for the file name in the program directory,
 * which is global state, so every test that changes that directory sets it back to empty when
 * done. FlashListFileTest gives each test its own temporary directory. FlashListBuilder writes the
 * list text, LoadFlashList fills the table, and FindFlashEntry and DescribeFlashRow read the table
 * back. A failed load must leave the table exactly as it was before.
 */
#include "devlib/flash_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "devlib/flash_geometry.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "testsupport/flash_list_builder.h"

namespace devlib::test {
namespace {

namespace fs = std::filesystem;
using testsupport::FlashListBuilder;
using testsupport::FlashPartSpec;

// The parts of the worked examples: TVA (16 sectors per page, 128 pages,
// 4096 blocks, 2 planes, MLC, Samsung class) and TVB (8, 128, 8192, 1 plane).
FlashPartSpec Tva() {
  // These fields must describe the same geometry as the fixture's TVA record, because the fixture
  // test compares that record's type word with FlashTypeWordOf of this spec.
  return {.uni = "TVA",
          .part = "TV64G2A",
          .sectorsPerPage = 16,
          .pagesPerBlock = 128,
          .blocks = 4096,
          .planes = 2,
          .mlc = true,
          .makerClass = 1,
          .chipEnables = 2,
          .eccMode = 2,
          .flashId = {161, 33, 34, 35, 36}};
}

FlashPartSpec Tvb() {
  // Compared the same way against the fixture's third row, TVB.
  return {.uni = "TVB",
          .part = "TV32G1B",
          .sectorsPerPage = 8,
          .pagesPerBlock = 128,
          .blocks = 8192,
          .planes = 1,
          .mlc = false,
          .makerClass = 1,
          .chipEnables = 1,
          .eccMode = 1,
          .flashId = {162, 51, 52, 53, 54}};
}

// A directory of its own that stands in for the program's directory.
class FlashListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six trailing X characters and rewrites them in place, which is why the
    // pattern is kept in a writable std::string rather than a path.
    std::string pattern = (fs::temp_directory_path() / "flash-list-XXXXXX").string();
    // A null return means no directory was made, and the ASSERT stops the test before any list is
    // written anywhere else.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    // From here on, LoadFlashList("Flash.ini", ...) looks in this directory.
    platform::paths::setProgramDirectory(directory_);
  }
  void TearDown() override {
    // The program directory is reset first, so no later test finds this one's directory, which is
    // removed next; the error_code overload keeps a failed removal from throwing during teardown.
    platform::paths::setProgramDirectory({});
    std::error_code error;
    fs::remove_all(directory_, error);
  }

  // Writes the text as given, in binary mode, so CR LF endings and NUL bytes reach the loader
  // unchanged; truncation replaces any list left by an earlier case.
  void Write(const std::string& text, const std::string& name = "Flash.ini") {
    std::ofstream stream(directory_ / name, std::ios::binary | std::ios::trunc);
    stream << text;
  }
  // Both overloads write Flash.ini and load it into table_, so each call overwrites the previous
  // file, and table_ keeps whatever the last successful load put there.
  FlashListLoadResult Load(const FlashListBuilder& list) {
    list.writeTo(directory_ / "Flash.ini");
    return LoadFlashList("Flash.ini", table_);
  }
  FlashListLoadResult Load(const std::string& text) {
    Write(text);
    return LoadFlashList("Flash.ini", table_);
  }

  fs::path directory_;
  // Lasts across the calls of one test, which lets the damaged-list tests check that a failed load
  // leaves it untouched.
  FlashTable table_;
};

TEST(FlashListToken, TakesOneRunOfLettersAndDigitsAfterBlanks) {
  struct Case {
    std::string text;
    FlashTokenStatus status;
    std::string token;
    std::size_t consumed;
  };
  // The consumed count covers the leading blanks plus the token: "  \tTV64G2A 6730" gives 3 blanks
  // and 7 characters, so 10. Blanks are consumed even when no token follows ("   " gives 3, "  _X"
  // gives 2). A character that is neither a blank, a letter nor a digit stops the scan at once. 79
  // characters is the longest token; 80 sevens after one blank give TooLong with 81 consumed.
  const std::vector<Case> cases = {
      {"TVA TV64G2A", FlashTokenStatus::Found, "TVA", 3},
      {"  \tTV64G2A 6730", FlashTokenStatus::Found, "TV64G2A", 10},
      {"AB-12", FlashTokenStatus::Found, "AB", 2},
      {"-12", FlashTokenStatus::Missing, "", 0},
      {"   ", FlashTokenStatus::Missing, "", 3},
      {"", FlashTokenStatus::Missing, "", 0},
      {"  _X", FlashTokenStatus::Missing, "", 2},
      {"AB_CD", FlashTokenStatus::Found, "AB", 2},
      {"T.1", FlashTokenStatus::Found, "T", 1},
      {"0x1A4A rest", FlashTokenStatus::Found, "0x1A4A", 6},
      {"\xC3\xA9t\xC3\xA9", FlashTokenStatus::Missing, "", 0},
      {std::string(79, '7'), FlashTokenStatus::Found, std::string(79, '7'), 79},
      {" " + std::string(80, '7') + " 1", FlashTokenStatus::TooLong, "", 81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    // Starting values are junk, so the cases prove that the reader clears the token and sets
    // consumed on every outcome, including Missing and TooLong.
    std::string token = "stale";
    std::size_t consumed = 99;
    EXPECT_EQ(ReadFlashListToken(c.text, token, consumed), c.status);
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(FlashListToken, ReadersMoveOnByWhatTheLastTokenConsumed) {
  // One cursor walks the whole record, and each reader starts where the previous token ended.
  FlashRecordCursor cursor{"TVA  TV64G2A\t6730 x"};
  FixedText<kFlashNameSize> uni;
  FixedText<kFlashNameSize> part;
  std::uint32_t word = 0;
  EXPECT_EQ(ReadFlashListWord(cursor, uni), FlashTokenStatus::Found);
  EXPECT_EQ(ReadFlashListWord(cursor, part), FlashTokenStatus::Found);
  EXPECT_EQ(ReadFlashListNumber(cursor, word), FlashNumberStatus::Converted);
  EXPECT_EQ(uni.view(), "TVA");
  EXPECT_EQ(part.view(), "TV64G2A");
  EXPECT_EQ(word, 6730u);
  // "x" is a token but not a number: the status is NotANumber, cursor.token keeps the text for
  // error messages, and word still holds 6730.
  EXPECT_EQ(ReadFlashListNumber(cursor, word), FlashNumberStatus::NotANumber);
  EXPECT_EQ(cursor.token, "x");
  // With nothing left the status is NoToken, and word is still untouched.
  EXPECT_EQ(ReadFlashListNumber(cursor, word), FlashNumberStatus::NoToken);
  EXPECT_EQ(word, 6730u);

  // The '-' ends the part name and is where the next token is looked for.
  FlashRecordCursor dashed{"TVX AB-12 6730"};
  EXPECT_EQ(ReadFlashListWord(dashed, uni), FlashTokenStatus::Found);
  EXPECT_EQ(ReadFlashListWord(dashed, part), FlashTokenStatus::Found);
  EXPECT_EQ(part.view(), "AB");
  // "-12" begins with '-', which cannot start a token, so the result is NoToken rather than
  // NotANumber.
  EXPECT_EQ(ReadFlashListNumber(dashed, word), FlashNumberStatus::NoToken);

  // 32 letters are one more than a word field takes, so the read fails with TooLong and uni keeps
  // "TVX" from the dashed record.
  const std::string wideText = std::string(32, 'N') + " 1";
  FlashRecordCursor wide{wideText};
  EXPECT_EQ(ReadFlashListWord(wide, uni), FlashTokenStatus::TooLong);
  EXPECT_EQ(uni.view(), "TVX");
}

TEST(FlashListToken, NumbersAreDecimalOrHexadecimalWithThePrefix) {
  struct Case {
    std::string text;
    FlashNumberStatus status;
    std::uint32_t value;
  };
  // Leading zeros stay decimal ("007" is 7). Hexadecimal needs the 0x or 0X prefix, so "1A4A"
  // alone fails. The full unsigned 32-bit range is accepted, and one past it in either base is
  // NotANumber. "-1" is NoToken because '-' cannot begin a token, and 80 digits hit the token
  // length limit before any conversion.
  const std::vector<Case> cases = {
      {"6730", FlashNumberStatus::Converted, 6730},
      {"007", FlashNumberStatus::Converted, 7},
      {"0", FlashNumberStatus::Converted, 0},
      {"0x1A4A", FlashNumberStatus::Converted, 0x1A4A},
      {"0X1a4a", FlashNumberStatus::Converted, 0x1A4A},
      {"4294967295", FlashNumberStatus::Converted, 4294967295u},
      {"0xFFFFFFFF", FlashNumberStatus::Converted, 0xFFFFFFFFu},
      {"4294967296", FlashNumberStatus::NotANumber, 0},
      {"0x100000000", FlashNumberStatus::NotANumber, 0},
      {"67x0", FlashNumberStatus::NotANumber, 0},
      {"0x", FlashNumberStatus::NotANumber, 0},
      {"0xG1", FlashNumberStatus::NotANumber, 0},
      {"1A4A", FlashNumberStatus::NotANumber, 0},
      {"-1", FlashNumberStatus::NoToken, 0},
      {std::string(80, '1'), FlashNumberStatus::TooLong, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("token '" + c.text + "'");
    FlashRecordCursor cursor{c.text};
    std::uint32_t value = 0;
    EXPECT_EQ(ReadFlashListNumber(cursor, value), c.status);
    // value starts at 0 and every failing case expects 0, so a failed conversion leaves the target
    // alone.
    EXPECT_EQ(value, c.value);
  }
}

TEST(FlashListFixture, LoadsEveryVendorAndPartInFileOrder) {
  // Points the loader at the checked-in fixture and resets the directory right after the load, so
  // an ASSERT failure below cannot leave it set.
  platform::paths::setProgramDirectory(TOLVANE_FLASH_FIXTURE_DIR);
  FlashTable table;
  const FlashListLoadResult result = LoadFlashList("Flash.ini", table);
  platform::paths::setProgramDirectory({});
  ASSERT_TRUE(result.ok) << result.reason;

  // Vendors come in the order [Vendor] names them, not in the order of their sections.
  const std::vector<std::string> vendors = {"VendorA", "VendorE", "VendorB", "Samsung",
                                            "Hynix",   "Toshiba", "Intel",   "Micron"};
  // ASSERT, because the loop below indexes by this count.
  ASSERT_EQ(table.FlashVendorCount, static_cast<int>(vendors.size()));
  for (std::size_t v = 0; v < vendors.size(); ++v) EXPECT_EQ(table.FlashVendorNames[v].view(), vendors[v]);
  EXPECT_TRUE(table.FlashVendorNames[8].empty());
  // Each vendor's rows run from its start up to the next vendor's start. VendorA owns rows 0 and
  // 1, VendorE owns none (2 to 2), Samsung owns 3 to 6, and the value after Micron, 13, equals
  // FlashEntryCount. The slots past that stay 0.
  EXPECT_EQ(table.FlashVendorStart, (std::array<std::int32_t, 11>{0, 2, 2, 3, 7, 9, 11, 12, 13, 0, 0}));
  EXPECT_EQ(table.FlashEntryCount, 13);

  const std::vector<std::string> unis = {"TVA",    "TVH",    "TVB",    "K9GBG", "K9GBF", "K9HDG", "K9XMODE",
                                         "H27MYR", "H27BG8", "TH7D2E", "TOSHX", "IN29E", "MT29F"};
  for (std::size_t r = 0; r < unis.size(); ++r) EXPECT_EQ(table.entries[r].uniName.view(), unis[r]) << r;
  // Rows past the loaded count stay at their defaults, which the search tests rely on.
  EXPECT_EQ(table.entries[13], FlashListEntry{});

  const FlashListEntry& tva = table.entries[0];
  EXPECT_EQ(tva.partName.view(), "TV64G2A");
  EXPECT_EQ(tva.typeWord, 6730u);
  EXPECT_EQ(tva.ceCount, 2);
  EXPECT_EQ(tva.eccMode, 2);
  EXPECT_EQ(tva.flashId, (std::array<std::uint8_t, 5>{161, 33, 34, 35, 36}));
  // TVA's eleventh token is 0, so all three option bytes are 0.
  EXPECT_EQ(tva.option11, (std::array<std::uint8_t, 3>{0, 0, 0}));

  EXPECT_EQ(table.entries[1].option11, (std::array<std::uint8_t, 3>{0, 0, 1}));  // half pages
  EXPECT_EQ(table.entries[6].option12, 1);                                       // extra mode
  EXPECT_EQ(table.entries[9].dieOffset, 1024);
  EXPECT_EQ(table.entries[10].partName.view(), "TC58NVG6D2GTA00");
  // The 16th token is ignored, and the 3rd still gives the type word.
  EXPECT_EQ(table.entries[12].typeWord, 2641u);  // the record has a 16th token

  // Each fixture part says its geometry in the record; the builder says it
  // again from the fields, so both must agree.
  EXPECT_EQ(tva.typeWord, testsupport::FlashTypeWordOf(Tva()));
  EXPECT_EQ(table.entries[2].typeWord, testsupport::FlashTypeWordOf(Tvb()));

  // A row is described by its vendor and its index within that vendor, so row 3, Samsung's first,
  // is Name00. An index outside the loaded rows on either side gives only "row N".
  EXPECT_EQ(DescribeFlashRow(table, 3), "[Samsung] Name00 (K9GBG)");
  EXPECT_EQ(DescribeFlashRow(table, 2), "[VendorB] Name00 (TVB)");
  EXPECT_EQ(DescribeFlashRow(table, 13), "row 13");
  EXPECT_EQ(DescribeFlashRow(table, -1), "row -1");
}

TEST(FlashListFixture, FindsALoadedRowByItsExactUniName) {
  platform::paths::setProgramDirectory(TOLVANE_FLASH_FIXTURE_DIR);
  FlashTable table;
  ASSERT_TRUE(LoadFlashList("Flash.ini", table).ok);
  platform::paths::setProgramDirectory({});

  // No match selects the first row, as the station's pages expect.
  struct Case {
    std::string name;
    int row;
  };
  // Matching is exact and case-sensitive, and only on the uni name. "tva", the part name
  // "TV64G2A", the prefix "TV" and "TVAX" all fall back to row 0, so a miss looks the same as a
  // hit on TVA.
  const std::vector<Case> cases = {
      {"TVA", 0}, {"TVH", 1}, {"MT29F", 12}, {"TVB", 2}, {"tva", 0}, {"TV64G2A", 0},
      {"TV", 0},  {"TVAX", 0}, {"", 0},      {"WBG", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name '" + c.name + "'");
    EXPECT_EQ(FindFlashEntry(table, c.name), c.row);
  }
}

TEST(FlashListSearch, LooksOnlyAtLoadedRows) {
  FlashTable table;
  // The rows are filled directly, without a load, so the count can be set apart from the row
  // contents.
  table.entries[0].uniName.assign("TVA");
  table.entries[3].uniName.assign("LATE");
  table.FlashEntryCount = 1;
  EXPECT_EQ(FindFlashEntry(table, "TVA"), 0);
  // Row 3 lies beyond FlashEntryCount 1, so LATE is not seen and the default 0 comes back.
  EXPECT_EQ(FindFlashEntry(table, "LATE"), 0);
  // A cleared row past the list does not match an empty name.
  EXPECT_EQ(FindFlashEntry(table, ""), 0);
  table.FlashEntryCount = 4;
  EXPECT_EQ(FindFlashEntry(table, "LATE"), 3);
  // A negative count searches nothing and falls back to row 0, while a count above the number of
  // rows still finds row 3.
  table.FlashEntryCount = -5;
  EXPECT_EQ(FindFlashEntry(table, "LATE"), 0);
  table.FlashEntryCount = 100000;
  EXPECT_EQ(FindFlashEntry(table, "LATE"), 3);
}

TEST_F(FlashListFileTest, EmptyVendorsAndVendorsWithoutASectionOwnNoRows) {
  FlashListBuilder list;
  // "Absent" is named in [Vendor], but with false it gets no section of its own; it and "Empty"
  // both own no rows.
  list.vendor("First").part(Tva()).vendor("Empty").vendor("Absent", false).vendor("Last").part(Tvb());
  const FlashListLoadResult result = Load(list);
  ASSERT_TRUE(result.ok) << result.reason;
  EXPECT_EQ(table_.FlashVendorCount, 4);
  EXPECT_EQ(table_.FlashEntryCount, 2);
  // The starts {0,1,1,1,2} mean First owns row 0, Empty and Absent own nothing at 1, Last owns row
  // 1, and the end value is the row count 2; only count plus one slots are compared.
  EXPECT_EQ((std::vector<int>(table_.FlashVendorStart.begin(), table_.FlashVendorStart.begin() + 5)),
            (std::vector<int>{0, 1, 1, 1, 2}));
  EXPECT_EQ(table_.entries[1].uniName.view(), "TVB");
}

TEST_F(FlashListFileTest, TheNumberTokensFillTheirFieldsAsTheListDefinesThem) {
  // Each number is set above what its field holds, so the expectations show which bits each token
  // keeps.
  FlashPartSpec spec = Tva();
  spec.rawTypeWord = 65536 + 6730;  // the whole word is kept; its low 16 bits are the type word
  spec.firmwareOption7 = 0x5A;
  spec.extraMode = 70000;  // low 16 bits kept
  spec.option13 = 65537;
  spec.dieOffset = 65536 + 1024;
  spec.option15 = 300;  // low byte kept
  FlashPartSpec half = Tvb();
  half.uni = "HALF";
  half.halfPages = true;
  FlashListBuilder list;
  // The raw record puts 33489154, which is 0x01FF0102, in token 11.
  list.vendor("V").part(spec).part(half).record("WIDE P 6730 2 2 1 2 3 4 5 33489154 0 0 0 0");
  const FlashListLoadResult result = Load(list);
  ASSERT_TRUE(result.ok) << result.reason;

  const FlashListEntry& e = table_.entries[0];
  EXPECT_EQ(e.typeWord, 65536u + 6730u);
  // Token 11 fills option11 low byte first, so 0x5A lands in the first byte.
  EXPECT_EQ(e.option11, (std::array<std::uint8_t, 3>{0x5A, 0, 0}));
  EXPECT_EQ(e.option12, 70000 & 0xFFFF);
  // 65537 is stored as 1.
  EXPECT_EQ(e.option13, 1);
  // 65536 + 1024 keeps only 1024.
  EXPECT_EQ(e.dieOffset, 1024);
  EXPECT_EQ(e.option15, 300 & 0xFF);
  // 65536 in token 11 is the half-pages flag alone.
  EXPECT_EQ(table_.entries[1].option11, (std::array<std::uint8_t, 3>{0, 0, 1}));
  // 0x01FF0102: bits 24 and up mean nothing.
  EXPECT_EQ(table_.entries[2].option11, (std::array<std::uint8_t, 3>{0x02, 0x01, 0xFF}));
}

TEST_F(FlashListFileTest, AcceptsWhatTheFormatAllows) {
  struct Case {
    std::string name;
    FlashListBuilder list;
    int entries;
    std::string lastUni;
  };
  FlashPartSpec sixteen = Tva();
  // Adds tokens from the 16th on, with characters that cannot start a token, to show they are not
  // read.
  sixteen.trailingTokens = "0 and-more.text";
  FlashListBuilder sixteenTokens;
  sixteenTokens.vendor("V").part(sixteen);

  FlashPartSpec longest = Tva();
  longest.uni = std::string(31, 'U');
  longest.part = std::string(31, 'P');
  FlashListBuilder longestNames;
  longestNames.vendor(std::string(19, 'V')).part(longest);

  const std::string record15 = "TVA TV64G2A 6730 2 2 161 33 34 35 36 0 0 0 0 0 ";
  FlashListBuilder fullRecord;
  // record15 is 47 characters with its trailing blank, so 208 nines pad it to exactly
  // kFlashRecordLimit. The nines form a 16th token far over 79 characters, and the load still
  // succeeds.
  fullRecord.vendor("V").record(record15 + std::string(kFlashRecordLimit - record15.size(), '9'));

  FlashListBuilder hexTypeWord;
  // The same TVA record in hexadecimal: 0x1A4A is 6730 and 0xA1 is 161.
  hexTypeWord.vendor("V").record("TVA TV64G2A 0x1A4A 2 2 0xA1 33 34 35 36 0 0 0 0 0");

  FlashListBuilder tenVendors;
  // Exactly the vendor limit, each vendor with one TVB row.
  for (int v = 0; v < kFlashVendorLimit; ++v) tenVendors.vendor("V" + std::to_string(v)).part(Tvb());

  FlashListBuilder fullTable;
  for (int v = 0; v < 5; ++v) {
    fullTable.vendor("V" + std::to_string(v));
    // Five vendors with a fifth of the rows each fill the table exactly. The uni names run P0 to
    // P99, P100 to P199 and so on, so the last row is P499.
    for (int p = 0; p < kFlashTableRows / 5; ++p) {
      FlashPartSpec spec = Tvb();
      spec.uni = "P" + std::to_string(v * 100 + p);
      fullTable.part(spec);
    }
  }

  FlashListBuilder noEndMarkers;
  // Without end markers the list ends at the end of the file, and both parts still load.
  noEndMarkers.vendor("V").part(Tva()).part(Tvb()).endMarkers(false);

  const std::vector<Case> cases = {
      {"16 tokens", sixteenTokens, 1, "TVA"},
      {"names at their limits", longestNames, 1, std::string(31, 'U')},
      {"record of 255 characters", fullRecord, 1, "TVA"},
      {"hexadecimal numbers", hexTypeWord, 1, "TVA"},
      {"10 vendors", tenVendors, 10, "TVB"},
      {"500 parts", fullTable, kFlashTableRows, "P499"},
      {"lists that just stop", noEndMarkers, 2, "TVB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FlashListLoadResult result = Load(c.list);
    EXPECT_TRUE(result.ok) << result.reason;
    // ASSERT, because the next line indexes with entries - 1.
    ASSERT_EQ(table_.FlashEntryCount, c.entries);
    EXPECT_EQ(table_.entries[static_cast<std::size_t>(c.entries - 1)].uniName.view(), c.lastUni);
  }
}

TEST_F(FlashListFileTest, ReadsHandWrittenFilesTheWayTheProfileServiceDoes) {
  const std::string text =
      "; comment\n"
      "[vendor]\n"
      "  name00 =  \"VendorA\"  \n"
      "NAME01=VendorB\n"
      "Name02=\n"
      "\n"
      "[VENDORA]\n"
      "Name00=TVA TV64G2A 6730 2 2 161 33 34 35 36 0 0 0 0 0\n"
      "\n"
      "Name01=TVH TV64G2H 6730 2 2 161 33 34 35 36 65536 0 0 0 0\n"
      "Name03=SKIP SKIPPED 6730 2 2 161 33 34 35 36 0 0 0 0 0\n"
      "[VendorB]\n"
      "Name00=TVB TV32G1B 4233 1 1 162 51 52 53 54 0 0 0 0 0\n"
      "Name01=No\n"
      "Name02=LATE LATE 4233 1 1 162 51 52 53 54 0 0 0 0 0\n"
      "[VendorA]\n"
      "Name00=DUP DUP 4233 1 1 0 0 0 0 0 0 0 0 0 0\n";
  // Name02= is empty, not "No": a third vendor with an empty name and no section.
  const FlashListLoadResult result = Load(text);
  // Keys match whatever their case, and values lose the blanks and quotes around them ("name00 =
  // \"VendorA\"  " gives VendorA). Section names also match whatever their case ([VENDORA]). A
  // vendor's rows stop at the first missing NameNN key (Name02 is absent, so SKIP at Name03 is
  // never read) or at the value No (so LATE is never read). The second [VendorA] section adds
  // nothing.
  ASSERT_TRUE(result.ok) << result.reason;
  EXPECT_EQ(table_.FlashVendorCount, 3);
  EXPECT_EQ(table_.FlashVendorNames[0].view(), "VendorA");
  EXPECT_EQ(table_.FlashEntryCount, 3);
  EXPECT_EQ(table_.entries[0].uniName.view(), "TVA");
  EXPECT_EQ(table_.entries[1].uniName.view(), "TVH");
  EXPECT_EQ(table_.entries[2].uniName.view(), "TVB");
  // The third vendor has no section, so it starts and ends at row 3.
  EXPECT_EQ(table_.FlashVendorStart[3], 3);
}

// Each damaged list fails the load with a reason, and the table loaded
// before stays as it was.
TEST_F(FlashListFileTest, RefusesADamagedListAndKeepsTheLoadedOne) {
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  const auto oneVendor = [](const std::string& record) {
    // One vendor holding one raw record, so each reason names the row as [VendorA] Name00.
    return FlashListBuilder().vendor("VendorA").record(record).text();
  };
  const auto withSpec = [](const FlashPartSpec& spec) {
    return FlashListBuilder().vendor("VendorA").part(spec).text();
  };
  FlashPartSpec longUni = Tva();
  longUni.uni = std::string(32, 'U');
  FlashPartSpec longPart = Tva();
  longPart.part = std::string(32, 'P');

  FlashListBuilder elevenVendors;
  // <= gives kFlashVendorLimit + 1 vendors.
  for (int v = 0; v <= kFlashVendorLimit; ++v) elevenVendors.vendor("V" + std::to_string(v));
  FlashListBuilder tooManyParts;
  for (int v = 0; v < 2; ++v) {
    tooManyParts.vendor("V" + std::to_string(v));
    // With 251 parts each, V0 takes rows 0 to 250, and V1's Name249 would be the 501st part, which
    // the expected reason names.
    for (int p = 0; p < 251; ++p) tooManyParts.part(Tvb());
  }
  const std::string tail = " 0 0 0 0 0";
  const std::string record15 = "TVA TV64G2A 6730 2 2 161 33 34 35 36 0 0 0 0 0 ";

  // Reasons are matched as substrings, and token numbers count from 1. The comma case fails at
  // token 2 because the comma ends TVC and cannot start the next token. The empty record has no
  // uni name, so its prefix carries no parenthesis.
  const std::vector<Case> cases = {
      {"no vendor", "[Vendor]\r\nName00=No\r\n[No]\r\nName00=" + FlashRecord(Tva()) + "\r\n",
       "[Vendor] names no vendor"},
      {"no [Vendor] section", "[VendorA]\r\nName00=" + FlashRecord(Tva()) + "\r\n", "[Vendor] names no vendor"},
      {"binary garbage", std::string("\x00\xFF[\x01]\n=\x7F", 8), "[Vendor] names no vendor"},
      {"dash in the part name", oneVendor("TVX AB-12 6730 2 2 161 33 34 35 36" + tail),
       "[VendorA] Name00 (TVX): token 3 is missing"},
      {"nine tokens", oneVendor("TVY TV1 6730 2 2 161 33 34 35"), "[VendorA] Name00 (TVY): token 10 is missing"},
      {"comma separators", oneVendor("TVC,TV1,6730,2,2,161,33,34,35,36,0,0,0,0,0"), "token 2 is missing"},
      {"empty record", oneVendor(""), "[VendorA] Name00: token 1 is missing"},
      {"not an integer", oneVendor("TVZ TV2 67x0 2 2 161 33 34 35 36" + tail),
       "(TVZ): token 3: '67x0' is not a valid integer value"},
      {"number above 32 bits", oneVendor("TVZ TV2 6730 2 2 161 33 34 35 36 4294967296 0 0 0 0"),
       "token 11: '4294967296' is not a valid integer value"},
      {"token over 79 characters", oneVendor("TVA TV64G2A " + std::string(80, '6') + " 2 2"),
       "token 3 is longer than 79 characters"},
      {"uni name over 31 characters", withSpec(longUni), "token 1 is longer than 31 characters"},
      {"part name over 31 characters", withSpec(longPart), "token 2 is longer than 31 characters"},
      {"record over 255 characters", oneVendor(record15 + std::string(kFlashRecordLimit + 1 - record15.size(), '9')),
       "(TVA): the record is longer than 255 characters"},
      {"vendor name over 19 characters", FlashListBuilder().vendor(std::string(20, 'V')).text(),
       "[Vendor] Name00: the vendor name '" + std::string(20, 'V') + "' is longer than 19 characters"},
      {"NUL in the vendor name", std::string("[Vendor]\r\nName00=\0Vendor\r\n", 26),
       "[Vendor] Name00: the vendor name holds a NUL character"},
      {"11 vendors", elevenVendors.text(), "[Vendor] names more than 10 vendors"},
      {"501 parts", tooManyParts.text(), "[V1] Name249 (TVB): the list holds more than 500 parts"},
  };

  // The fixture is loaded once and copied into table_ before each case, so every failed load can
  // be compared with it.
  platform::paths::setProgramDirectory(TOLVANE_FLASH_FIXTURE_DIR);
  FlashTable loaded;
  ASSERT_TRUE(LoadFlashList("Flash.ini", loaded).ok);
  // Back to the temporary directory, where Load writes each damaged list.
  platform::paths::setProgramDirectory(directory_);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_ = loaded;
    // Captures debug output for this case, because the reason must be logged as well as returned.
    platform::debug::CaptureSink debug;
    const FlashListLoadResult result = Load(c.text);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    // The user text is the same for every kind of damage and names only the file.
    EXPECT_EQ(result.userMessage, "Please make sure the flash file Flash.ini format correct!");
    EXPECT_TRUE(debug.contains(c.reason));
    EXPECT_TRUE(table_ == loaded);
  }
}

// One part the controller cannot use costs the list nothing: it loads among
// the others with what is wrong with it, choosing it is refused with the row
// and the reason, and the parts around it are chosen as ever.
TEST_F(FlashListFileTest, AnUnusablePartLoadsAndIsRefusedWhenChosen) {
  struct Case {
    std::string name;
    FlashPartSpec part;
    std::string problem;
  };
  // Starts from a usable TVA under the uni BAD and applies one change, so each case differs from a
  // good part in a single field.
  const auto bad = [](auto change) {
    FlashPartSpec spec = Tva();
    spec.uni = "BAD";
    change(spec);
    return spec;
  };
  // Each problem is recorded in the row at load time. Values over 255 are caught before they are
  // narrowed to a byte, and chip enable counts must be 1 to 8. The type word check reports only
  // the low 16 bits, as 0x11BCA coming out as 0x1BCA shows.
  const std::vector<Case> cases = {
      {"flash ID above a byte", bad([](FlashPartSpec& s) { s.flashId[3] = 256; }), "token 9: 256 does not fit in a byte"},
      // Its low byte, 2, would pass for a usable count.
      {"chip enables above a byte", bad([](FlashPartSpec& s) { s.chipEnables = 258; }),
       "token 4: 258 does not fit in a byte"},
      {"ECC mode above a byte", bad([](FlashPartSpec& s) { s.eccMode = 300; }), "token 5: 300 does not fit in a byte"},
      {"no chip enable", bad([](FlashPartSpec& s) { s.chipEnables = 0; }), "the chip enable count is 0"},
      {"nine chip enables", bad([](FlashPartSpec& s) { s.chipEnables = 9; }), "the chip enable count 9 is above 8"},
      {"sectors per page index 3", bad([](FlashPartSpec& s) { s.rawTypeWord = 0x1A4B; }),
       "type word 0x1A4B: sectors per page index 3 is not supported"},
      {"pages per block index 4", bad([](FlashPartSpec& s) { s.rawTypeWord = 0x1A62; }),
       "type word 0x1A62: pages per block index 4 is not supported"},
      {"block index 5", bad([](FlashPartSpec& s) { s.rawTypeWord = 0x1B4A; }),
       "type word 0x1B4A: block index 5 is not supported"},
      {"block index 7 in the high word", bad([](FlashPartSpec& s) { s.rawTypeWord = 0x11BCA; }),
       "type word 0x1BCA: block index 7 is not supported"},
  };
  // Non-default fields, so an unchanged copy after a refusal can be told apart from a reset one.
  SettingsRecord settings;
  settings.Channel = 8;
  settings.Bank = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashListBuilder list;
    // BAD sits between good parts of two vendors, which makes it VendorA's Name01 and row 1.
    list.vendor("VendorA").part(Tva()).part(c.part).vendor("VendorB").part(Tvb());
    platform::debug::CaptureSink debug;
    const FlashListLoadResult result = Load(list);
    ASSERT_TRUE(result.ok) << result.reason;
    ASSERT_EQ(table_.FlashEntryCount, 3);
    EXPECT_EQ(table_.entries[1].uniName.view(), "BAD");
    EXPECT_EQ(table_.entries[1].problem.view(), c.problem);
    EXPECT_TRUE(table_.entries[0].problem.empty());
    EXPECT_TRUE(table_.entries[2].problem.empty());
    // The load logs the problem together with the row and says the part will be refused, yet the
    // load still succeeds.
    EXPECT_TRUE(debug.contains("[VendorA] Name01 (BAD): " + c.problem + "; choosing this part is refused"));

    FlashParams params;
    SettingsRecord chosen = settings;
    // A refused decode leaves both params and the settings copy as they were.
    const FlashDecodeResult refused = DecodeFlashSetting(params, chosen, table_, FindFlashEntry(table_, "BAD"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "flash part [VendorA] Name01 (BAD): " + c.problem);
    EXPECT_TRUE(params == FlashParams{});
    EXPECT_TRUE(chosen == settings);

    // params is reused from the refused call; each good row must still decode, and the partName it
    // sets must be that row's own.
    for (const char* good : {"TVA", "TVB"}) {
      SettingsRecord goodSettings = settings;
      const FlashDecodeResult applied = DecodeFlashSetting(params, goodSettings, table_, FindFlashEntry(table_, good));
      EXPECT_TRUE(applied.ok) << good << ": " << applied.message;
      EXPECT_EQ(params.setting.partName, table_.entries[static_cast<std::size_t>(FindFlashEntry(table_, good))].partName);
    }
  }
}

TEST_F(FlashListFileTest, AMissingFileFailsWithTheNameTheStationGave) {
  // A non-zero count set beforehand shows that the failed load did not clear the table.
  table_.FlashEntryCount = 7;
  const FlashListLoadResult result = LoadFlashList("NoSuch.ini", table_);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.reason, "the file cannot be read");
  // The message carries the name as the caller gave it.
  EXPECT_EQ(result.userMessage, "Please make sure the flash file NoSuch.ini format correct!");
  EXPECT_EQ(table_.FlashEntryCount, 7);

  // A directory of that name is no list either.
  fs::create_directory(directory_ / "Dir.ini");
  EXPECT_FALSE(LoadFlashList("Dir.ini", table_).ok);
}

TEST_F(FlashListFileTest, FindsTheFileWhateverItsCase) {
  FlashListBuilder list;
  list.vendor("V").part(Tva());
  // The file is written in capitals and asked for in mixed case, and the load must still find it.
  list.writeTo(directory_ / "FLASH.INI");
  const FlashListLoadResult result = LoadFlashList("Flash.ini", table_);
  ASSERT_TRUE(result.ok) << result.reason;
  EXPECT_EQ(FindFlashEntry(table_, "TVA"), 0);
}

TEST(FlashListMessages, TheUserTextNamesTheFile) {
  // The message is a printf-style template with %s for the file name, which FlashFileFormatMessage
  // fills in.
  EXPECT_EQ(std::string(kFlashFileFormatMessage), "Please make sure the flash file %s format correct!");
  EXPECT_EQ(FlashFileFormatMessage("My Flash.ini"), "Please make sure the flash file My Flash.ini format correct!");
  // Row numbers are zero-padded to at least two digits ("Name07"), and wider numbers are kept
  // whole ("Name123"); an empty uni name drops the parenthesis.
  EXPECT_EQ(DescribeFlashRow("VendorA", 7, "TVA"), "[VendorA] Name07 (TVA)");
  EXPECT_EQ(DescribeFlashRow("V", 123, ""), "[V] Name123");
}

// Damaged copies of a valid list: mutated bytes, cut files and garbage.
// Nothing may crash or hang; a loaded table must hold only usable parts
// within the limits, and a failure must leave the table as it was.
TEST_F(FlashListFileTest, SurvivesDamagedFiles) {
  std::ifstream fixture(fs::path(TOLVANE_FLASH_FIXTURE_DIR) / "Flash.ini", std::ios::binary);
  // The fixture is read whole, in binary, as the starting text of every round.
  const std::string valid((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(valid.empty());
  // The replacement bytes come from the list's own syntax, so changed files often stay close to
  // valid and reach the deeper checks.
  const std::string alphabet = " \t\r\n=[];-_.0123456789xNoVendorName";

  // A fixed seed makes the 1500 rounds the same on every run, so a failing round number can be
  // replayed.
  std::mt19937 random(20240611);
  // Uniform over 0 to bound - 1. bound must be above zero, which holds because the fixture is not
  // empty and the cut length uses size + 1.
  const auto pick = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  // Keeps the many debug lines of failed loads out of the test output.
  platform::debug::CaptureSink quiet;
  int loaded = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text = valid;
    // Cycles through four kinds of damage, one per round in turn.
    switch (round % 4) {
      case 0:  // a few changed bytes
        for (std::size_t n = 1 + pick(6); n > 0; --n) text[pick(text.size())] = alphabet[pick(alphabet.size())];
        break;
      case 1:  // cut short
        text.resize(pick(text.size() + 1));
        break;
      case 2:  // bytes of any value
        for (std::size_t n = 1 + pick(20); n > 0; --n) text[pick(text.size())] = static_cast<char>(pick(256));
        break;
      default:  // pure garbage
        // pick(600) may give 0, which makes an empty file.
        text.assign(pick(600), '\0');
        for (char& c : text) c = static_cast<char>(pick(256));
        break;
    }
    // The copy lets a failed load be checked against the table as it stood before.
    const FlashTable before = table_;
    const FlashListLoadResult result = Load(text);
    if (!result.ok) {
      EXPECT_FALSE(result.reason.empty());
      ASSERT_TRUE(table_ == before) << "round " << round;
      continue;
    }
    ++loaded;
    // A successful load must keep every limit: 1 to kFlashVendorLimit vendors, no more than
    // kFlashTableRows rows, and vendor starts that never decrease.
    ASSERT_GE(table_.FlashVendorCount, 1);
    ASSERT_LE(table_.FlashVendorCount, kFlashVendorLimit);
    ASSERT_LE(table_.FlashEntryCount, kFlashTableRows);
    for (int v = 0; v < table_.FlashVendorCount; ++v) {
      ASSERT_LE(table_.FlashVendorStart[v], table_.FlashVendorStart[v + 1]);
    }
    // The last vendor's end equals the row count, as in the fixture test.
    ASSERT_EQ(table_.FlashVendorStart[table_.FlashVendorCount], table_.FlashEntryCount);
    for (int r = 0; r < table_.FlashEntryCount; ++r) {
      const FlashListEntry& e = table_.entries[r];
      // A part the controller cannot use is loaded marked so.
      if (!FlashPartProblem(static_cast<std::uint16_t>(e.typeWord), e.ceCount).empty()) {
        ASSERT_FALSE(e.problem.empty()) << "round " << round;
      }
      ASSERT_FALSE(e.uniName.empty());
    }
  }
  // Most single-byte damage lands in comments, names or blanks and still loads.
  EXPECT_GT(loaded, 50);
}

}  // namespace
}  // namespace devlib::test
