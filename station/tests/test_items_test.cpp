/*
 * Checks that the test-item table holds, for each number, its error code, fail text, item name and
 * tab-ended log column. It also checks that each row stores its own number and keeps within fixed
 * field sizes. `ItemNumbersNamed` must find items by exact name and `TestItemOf` must give an
 * empty row for numbers outside the table. Each result value must map to its word.
 */
#include "station/test_items.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace fleetburn {
namespace {

// Every field of every row as the station's design gives it. Row 29 is the
// station's own: a failed claim-new rebuild needs a code and a text.
TEST(TestItemTable, EveryRowHoldsItsCodeTextsAndColumn) {
  // Expected values for one row, with `logColumn` written without its trailing TAB, which the
  // comparison adds.
  struct Row {
    std::string_view code, failText, itemName, logColumn;
  };
  // The rows are listed in number order, so each row's index is its item number. Codes may repeat:
  // E05 at 14 and 24, J00 at 9 and 27, Q09 at 13 and 28. Rows C01 to B11 carry a code and nothing
  // else.
  const std::array<Row, kTestItemRows> expected = {{
      {"", "No Error", "", ""},
      {"M00", "Flash Module Test Fail", "Flash Module Test", "Module"},
      {"A00", "Bus Interface Test Fail", "Bus Interface Test", "SATA"},
      {"B00", "Flash Interface Test Fail", "Flash Interface Test", "Flash"},
      {"H00", "Dram Test Fail", "Dram Test", "Dram"},
      {"C00", "Pre-Format Fail", "Preformat", "P_F"},
      {"D00", "Download Firmware Fail", "Download", "Down"},
      {"D01", "Check Code Fail", "CheckCode", "Check Code"},
      {"E00", "R/W Test Fail", "R/W Test", "R/W"},
      {"J00", "Check Tables Fail", "Check Tables", "Check Table"},
      {"J02", "Set Max LBA Fail", "Set Max LBA", "Set Max LBA"},
      {"F00", "Disk Format Fail", "Disk Format", "Format"},
      {"I00", "Copy Image Fail", "Copy Image", "CopyImage"},
      {"Q09", "Check Temperature Fail", "Check Temperature", "CheckTemper"},
      {"E05", "Full Write Test Fail", "Write Test (Full)", "FWTest"},
      {"Q00", "Model Number Check Fail", "Model Number", "Model"},
      {"Q01", "Firmware Version Check Fail", "Firmware Version", "FMVer"},
      {"Q02", "Vendor Name Check Fail", "Vendor Name", "VName"},
      {"Q03", "Product Name Check Fail", "Product Name", "PName"},
      {"Q04", "IDEMA Capacity Check Fail", "IDEMA Capacity Check", "Capa"},
      {"Q05", "Serial Number Check Fail", "Serial Number Check", "SN"},
      {"Q06", "LBA Capacity Check Fail", "LBA Capacity Check", "CapaLBA"},
      {"E02", "Partial R/W Test Fail", "R/W Test (Partial)", "PRWTest"},
      {"E04", "Percentage R/W Test Fail", "R/W Test (Percentage)", "FERRWTest"},
      {"E05", "Full Write Test Fail", "Write Test (Full)", "FWTest"},
      {"E01", "Full R/W Test Fail", "R/W Test (Full)", "FRWTest"},
      {"G00", "Erase All Data Fail", "EraseAllData", "Erase"},
      {"J00", "QC Check Tables Fail", "QC Check Tables", "QC Check Table"},
      {"Q09", "QC Check Temperature Fail", "QC Check Temperature", "QC CheckTemper"},
      {"R00", "Rebuild Fail", "", ""},
      {"K00", "Check Loader Block Fail", "", ""},
      {"T00", "Timeout", "", ""},
      {"E03", "Random Read Test Fail", "", ""},
      {"J01", "Bad block is over", "", ""},
      {"Q07", "Folder Check Fail", "", ""},
      {"Q08", "File R/W Test Fail", "", ""},
      {"C01", "", "", ""}, {"C02", "", "", ""}, {"C03", "", "", ""}, {"C04", "", "", ""},
      {"C05", "", "", ""}, {"C06", "", "", ""}, {"C07", "", "", ""}, {"C08", "", "", ""},
      {"B01", "", "", ""}, {"B02", "", "", ""}, {"B03", "", "", ""}, {"B04", "", "", ""},
      {"B05", "", "", ""}, {"B06", "", "", ""}, {"B07", "", "", ""}, {"B08", "", "", ""},
      {"B09", "", "", ""}, {"B10", "", "", ""}, {"B11", "", "", ""},
      {"P00", "Check Chip Fail", "Check Chip", ""},
      {"P01", "Check Erase Count Fail", "Check Erase Count", ""},
      {"P03", "RDT Result Fail", "Check RDT Result", ""},
      {"P04", "Check SN Length Fail", "Check SN Length", ""},
      {"S00", "Port Start Fail", "Port Start", ""},  // the station's own: a port whose worker could not start
  }};
  for (std::size_t number = 0; number < expected.size(); ++number) {
    const TestItem& item = TestItemTable[number];
    const Row& row = expected[number];
    EXPECT_EQ(item.code, row.code) << number;
    EXPECT_EQ(item.failText, row.failText) << number;
    EXPECT_EQ(item.itemName, row.itemName) << number;
    // The column is stored with its TAB.
    EXPECT_EQ(item.logColumn, row.logColumn.empty() ? std::string() : std::string(row.logColumn) + "\t") << number;
  }
}

// Fixed limits on every row: a code of at most 3 characters, texts under 32 and a column under 16
// counting its TAB. The longest column, "QC Check Table\t", is 15.
TEST(TestItemTable, EveryRowCarriesItsOwnNumberAndFitsItsFields) {
  for (std::size_t row = 0; row < TestItemTable.size(); ++row) {
    const TestItem& item = TestItemTable[row];
    EXPECT_EQ(item.number, row);
    EXPECT_LE(item.code.size(), 3u) << row;
    EXPECT_LT(item.failText.size(), 32u) << row;
    EXPECT_LT(item.itemName.size(), 32u) << row;
    EXPECT_LT(item.logColumn.size(), 16u) << row;
    if (!item.logColumn.empty()) {
      EXPECT_EQ(item.logColumn.back(), '\t') << row;
    }
  }
}

// Matching is exact and case-sensitive. Every number that bears the name is returned in ascending
// order. An empty name matches nothing, even though many rows have an empty item name. Rows from
// Check Chip onward are not searched.
TEST(TestItemTable, NamesMatchTheItemsThatBearThem) {
  struct Case {
    std::string_view name;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {"Flash Module Test", {1}},
      {"Preformat", {5}},
      {"Write Test (Full)", {14, 24}},  // two rows share the name
      {"QC Check Temperature", {28}},
      {"Check Chip", {}},               // a row past the test items
      {"preformat", {}},                // exact comparison
      {"", {}},                         // rows without a name never match
  };
  // The vectors are compared whole, so the order matters, as in {14, 24}.
  for (const Case& c : cases) EXPECT_EQ(ItemNumbersNamed(c.name), c.numbers) << c.name;
}

// A number inside the table gives its row even when that row has no text: 40 is C05 with an empty
// fail text. Numbers outside the table (-1, 60, one past the last listed row, and 255) give a row
// with both code and text empty, which the code tells apart from in-table rows.
TEST(TestItemTable, CodesOutsideTheTableGiveTheEmptyRow) {
  EXPECT_EQ(TestItemOf(kErrorTimeout).failText, "Timeout");
  EXPECT_EQ(TestItemOf(kErrorNone).failText, "No Error");
  EXPECT_EQ(TestItemOf(40).failText, "");
  EXPECT_EQ(TestItemOf(40).code, "C05");
  for (int outside : {-1, 60, 255}) {
    EXPECT_EQ(TestItemOf(outside).failText, "") << outside;
    EXPECT_EQ(TestItemOf(outside).code, "") << outside;
  }
}

TEST(ResultWords, EachResultValueHasItsWord) {
  EXPECT_EQ(ResultWord(kResultRunning), "Running");
  EXPECT_EQ(ResultWord(kResultPass), "Pass");
  EXPECT_EQ(ResultWord(kResultNotRun), "----");
  EXPECT_EQ(ResultWord(kResultFail), "Fail");
  // Any value other than the four named ones, 7 here, gets the same "----" as not-run.
  EXPECT_EQ(ResultWord(7), "----");
}

}  // namespace
}  // namespace fleetburn
