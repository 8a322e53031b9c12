/*
 * Tests the result log, end to end through the scratch file system. ChooseResultLog picks the
 * dated log file a run continues or starts. WriteRunRecords appends the header, when the file
 * needs it, and one row per active port, and writes the error reports and the single-execute
 * result. The fixture points the program directory at a scratch folder holding a "log" subfolder,
 * fills PortRecordTable slots with the helpers below, and compares the written bytes with golden
 * strings. ChooseResultLog must come first: its ResultLogState is passed by reference to
 * WriteRunRecords, which can move it on to the next file. The serial reuse queue is tested at the
 * end.
 */
#include "station/result_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "devlib/port_buffers.h"
#include "platform/paths.h"
#include "station/test_items.h"
#include "testsupport/settings_file_builder.h"

namespace fleetburn {
namespace {

// Binary mode keeps every "\r\n" byte for byte, so the golden strings compare exactly.
std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream truncates any earlier content, and binary mode keeps line ends
// untranslated.
void WriteFile(const std::filesystem::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

// kStartup gives the "20240105" in log names. kEnd, cut to the minute, gives the "202401051031" in
// report names. Both times appear in every row as yyyy/mm/dd hh:mm:ss.
const LogDate kStartup{2024, 1, 5};
const LogTime kStart{2024, 1, 5, 10, 20, 30};
const LogTime kEnd{2024, 1, 5, 10, 31, 7};

// The check list as the settings pages give it, with a "Write Test (Full)"
// entry that stands for items 14 and 24.
const std::vector<CheckListEntry> kCheckList = {
    {"Flash Module Test", true}, {"Bus Interface Test", true}, {"Flash Interface Test", true},
    {"Dram Test", false},        {"Preformat", true},          {"Download", true},
    {"R/W Test", true},          {"Check Tables", false},      {"Write Test (Full)", true},
};

// Items in the check list above, in column order.
constexpr std::array<int, 10> kListedItems = {1, 2, 3, 4, 5, 6, 8, 9, 14, 24};

PortRecord Record(const char* serial, const char* uid) {
  PortRecord r;
  r.active = 1;
  r.serialNumber.assign(serial);
  r.uniqueId.assign(uid);
  return r;
}

// Every listed item passes, including 14 and 24 behind the "Write Test (Full)" entry, so a row
// shows ten item columns of Pass plus Pass in Result.
PortRecord Passed(const char* serial, const char* uid) {
  PortRecord r = Record(serial, uid);
  for (int item : kListedItems) r.itemResult[static_cast<std::size_t>(item)] = kResultPass;
  r.finalResult = kResultPass;
  return r;
}

// Failed at `item`: the items before it passed, the later ones were not run.
PortRecord FailedAt(int item, const char* serial, const char* uid) {
  // Items missing from itemResult show as "----" in the row, as in the second golden row.
  PortRecord r = Record(serial, uid);
  for (int listed : kListedItems) {
    if (listed < item) r.itemResult[static_cast<std::size_t>(listed)] = kResultPass;
  }
  r.itemResult[static_cast<std::size_t>(item)] = kResultFail;
  // Both the error code and the shown item are set to the failing item's number, so FailedAt(6,
  // ...) reports 6.
  r.errorCode = r.shownItem = static_cast<std::uint32_t>(item);
  r.finalResult = kResultFail;
  return r;
}

// Stopped by its watchdog while the Dram Test ran.
PortRecord TimedOutInDram(const char* serial, const char* uid) {
  PortRecord r = Record(serial, uid);
  for (int item : {1, 2, 3}) r.itemResult[static_cast<std::size_t>(item)] = kResultPass;
  // Item 4 is the Dram column; kResultRunning prints as "Running", and the items after it print as
  // "----".
  r.itemResult[4] = kResultRunning;
  r.errorCode = r.shownItem = kErrorTimeout;
  r.finalResult = kResultFail;
  return r;
}

// The failure detail of a flash interface test: one RESET failure on
// channel 0, bank 1, then the end mark.
std::vector<std::uint8_t> FlashResetFailureDetail() {
  // The detail starts all zero, so only the bytes set below carry meaning.
  std::vector<std::uint8_t> detail(devlib::kErrorDetailSize, 0);
  detail[4] = 0x00;  // channel
  detail[5] = 0x01;  // bank
  detail[6] = 0x01;  // RESET failed
  detail[8] = detail[9] = detail[10] = 0xFF;
  return detail;
}

// A table build that failed: one record, code 6.
std::vector<std::uint8_t> BuildTableFailureDetail() {
  std::vector<std::uint8_t> detail(devlib::kErrorDetailSize, 0);
  detail[0] = 1;  // record count
  detail[1] = 6;  // "Build Table Fail."
  return detail;
}

class ResultLogTest : public ::testing::Test {
 protected:
  // A scratch program directory keeps every log, report and single-execute file inside the test's
  // own folder. The log subfolder must exist before any write.
  void SetUp() override {
    platform::paths::setProgramDirectory(dir.path());
    std::filesystem::create_directory(logDir());
    params.setting.channels = 2;
    params.setting.banks = 2;
  }
  // The scratch folder goes away with the fixture, so the program directory is cleared and later
  // tests do not see it.
  void TearDown() override { platform::paths::setProgramDirectory({}); }

  std::filesystem::path logDir() const { return dir.path() / "log"; }
  // The trailing slash matters: ChooseResultLog joins file names straight onto this text, for
  // example logDirText() + "20240105_001.txt".
  std::string logDirText() const { return logDir().string() + "/"; }

  // total is the yield count after this run, and running numbers are counted back from it. With
  // Input(12) and three active ports, the rows are numbered 10, 11 and 12.
  RunRecordsInput Input(std::uint32_t total) {
    RunRecordsInput input;
    input.records = table;
    input.portCount = 10;
    input.activePorts = active;
    input.errorDetails = details;
    input.flashParams = &params;
    input.checkList = kCheckList;
    input.totalTestCount = total;
    input.startTime = kStart;
    input.endTime = kEnd;
    return input;
  }

  testsupport::ScratchDirectory dir;
  PortRecordTable table{};
  std::vector<int> active;
  std::array<std::span<const std::uint8_t>, kPortSlots> details{};
  devlib::FlashParams params{};
};

// ---- Header and rows -------------------------------------------------------------

constexpr const char* kGoldenHeader =
    "  No.\t Port.\t     StartTime \t EndTime \tSerialNumber\tWWN\t"
    "Module\tSATA\tFlash\tDram\tP_F\tDown\tR/W\tCheck Table\tFWTest\tFWTest\tResult\t\r\n";
// The second column is the slot plus one: slots 0, 4 and 9 show as 000001, 000005 and 000010.
constexpr const char* kGoldenRows =
    "000010\t000001\t2024/01/05 10:20:30\t2024/01/05 10:31:07\tKW0001\t5000000000000001\t"
    "Pass\tPass\tPass\tPass\tPass\tPass\tPass\tPass\tPass\tPass\tPass\t\r\n"
    "000011\t000005\t2024/01/05 10:20:30\t2024/01/05 10:31:07\tKW0002\t5000000000000002\t"
    "Pass\tPass\tPass\tPass\tPass\tFail\t----\t----\t----\t----\tFail\t\r\n"
    "000012\t000010\t2024/01/05 10:20:30\t2024/01/05 10:31:07\tKW0003\t5000000000000003\t"
    "Pass\tPass\tPass\tRunning\t----\t----\t----\t----\t----\t----\tFail\t\r\n";

// Rows come out in slot order whatever the order of `active`, and slot 7 gets no row because it is
// not in `active`.
TEST_F(ResultLogTest, NewLogGetsGoldenHeaderAndOneRowPerActivePortInSlotOrder) {
  table[0] = Passed("KW0001", "5000000000000001");
  table[4] = FailedAt(6, "KW0002", "5000000000000002");
  table[9] = TimedOutInDram("KW0003", "5000000000000003");
  table[7] = Passed("NOTACTIVE", "0");  // not in this run
  active = {9, 0, 4};                   // handed in any order

  ResultLogState log = ChooseResultLog(logDirText(), kStartup);
  const RunRecordsResult result = WriteRunRecords(log, Input(12));

  EXPECT_TRUE(result.logWritten);
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.rows, kGoldenRows);
  EXPECT_EQ(ReadFile(logDir() / "20240105_000.txt"), std::string(kGoldenHeader) + kGoldenRows);
  EXPECT_TRUE(result.reports.empty());  // a Download failure gets a row and no report
  EXPECT_FALSE(std::filesystem::exists(logDir() / kSingleExecuteResultName));
}

// The enabled flag does not drop a column: "Flash Module Test" is false here yet keeps column 1.
// Only a name that matches no test item is left out.
TEST_F(ResultLogTest, ItemWithoutCheckListEntryHasNoColumn) {
  const std::vector<CheckListEntry> list = {{"Download", true}, {"Flash Module Test", false}, {"Unknown", true}};
  const std::vector<int> items = LogColumnItems(list);
  EXPECT_EQ(items, (std::vector<int>{1, 6}));  // item order, not list order
  EXPECT_EQ(ResultLogHeader(items),
            "  No.\t Port.\t     StartTime \t EndTime \tSerialNumber\tWWN\tModule\tDown\tResult\t\r\n");
}

// The numbers follow the rule total - active + position, but never go below 1. With total 10 and 4
// active, the numbers run 7 to 10. A total smaller than the active count, such as 2 or 0, starts
// the numbering at 1.
TEST(ResultLogRows, RunningNumbersFollowTheYieldTotal) {
  struct Case {
    std::uint32_t total;
    int active;
    std::vector<int> expected;
  };
  for (const Case& c : {Case{10, 4, {7, 8, 9, 10}}, Case{2, 4, {1, 2, 3, 4}}, Case{0, 1, {1}}}) {
    std::vector<int> numbers;
    for (int position = 1; position <= c.active; ++position) {
      numbers.push_back(RunningNumber(c.total, c.active, position));
    }
    EXPECT_EQ(numbers, c.expected) << "total " << c.total;
  }
}

// Each tab, CR, LF and \x01 is swapped for one space, so "KW\t01\r\n" becomes "KW 01  " at the
// same length and the row keeps its column count.
TEST(ResultLogRows, ControlCharactersInSerialAndUidCannotBreakTheRow) {
  PortRecord r = Passed("KW\t01\r\n", "AB\x01");
  const std::string row = ResultLogRow(7, 0, r, kStart, kEnd, std::vector<int>{1});
  EXPECT_EQ(row, "000007\t000001\t2024/01/05 10:20:30\t2024/01/05 10:31:07\tKW 01  \tAB \tPass\tPass\t\r\n");
}

// ---- Which file, and when it rolls ------------------------------------------------

struct ChoiceCase {
  const char* name;
  std::vector<std::pair<const char*, std::size_t>> files;  // name and size
  // The log number ChooseResultLog is expected to pick for the startup date.
  int expected;
};

// gtest prints a failing case by its name instead of by its raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

class ResultLogChoiceTest : public ResultLogTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ResultLogChoiceTest, ContinuesInTheLastFileUnlessItIsFull) {
  // The file of another date, 20240104_007, must not count: only files named for kStartup take
  // part in the choice.
  for (const auto& [name, size] : GetParam().files) WriteFile(logDir() / name, std::string(size, 'x'));
  WriteFile(logDir() / "20240104_007.txt", "another day");

  const ResultLogState log = ChooseResultLog(logDirText(), kStartup);
  // In these cases, two small files continue in the last one (1). A last file of exactly 83000
  // bytes counts as full, so the next number (2) is used. At 82999 bytes the file is still used.
  // With a gap after _000, the search stops at the first missing number, so _002 is never reached
  // and _000 is chosen.
  EXPECT_EQ(log.LogNumber, GetParam().expected);
  // The number is zero-padded to three digits.
  EXPECT_EQ(log.LogPath, logDirText() + "20240105_" + (GetParam().expected < 10 ? "00" : "0") +
                             std::to_string(GetParam().expected) + ".txt");
  EXPECT_EQ(log.LogSizeLimit, 83000u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ResultLogChoiceTest,
    ::testing::Values(ChoiceCase{"empty_directory", {}, 0},
                      ChoiceCase{"two_small_files", {{"20240105_000.txt", 100}, {"20240105_001.txt", 100}}, 1},
                      ChoiceCase{"last_file_full", {{"20240105_000.txt", 100}, {"20240105_001.txt", 83000}}, 2},
                      ChoiceCase{"last_file_just_below", {{"20240105_000.txt", 82999}}, 0},
                      ChoiceCase{"gap_after_first", {{"20240105_000.txt", 100}, {"20240105_002.txt", 100}}, 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// An existing file is appended to as it is, with no header. Earlier files of the same date stay
// untouched.
TEST_F(ResultLogTest, ExistingLogGetsRowsButNeverAHeader) {
  WriteFile(logDir() / "20240105_000.txt", "earlier rows\r\n");
  WriteFile(logDir() / "20240105_001.txt", "earlier rows\r\n");
  table[0] = Passed("KW0001", "1");
  active = {0};

  ResultLogState log = ChooseResultLog(logDirText(), kStartup);
  const RunRecordsResult result = WriteRunRecords(log, Input(1));

  ASSERT_TRUE(result.logWritten);
  EXPECT_EQ(log.LogNumber, 1);
  EXPECT_EQ(ReadFile(logDir() / "20240105_001.txt"), "earlier rows\r\n" + result.rows);
  EXPECT_EQ(ReadFile(logDir() / "20240105_000.txt"), "earlier rows\r\n");
}

// A kill in the middle of an append leaves the last row cut short. The next
// run's rows start on a line of their own, never merged into the cut one,
// which stays as it was; a log the kill left without a byte gets the header.
TEST_F(ResultLogTest, RowsAfterACutRowStartOnALineOfTheirOwn) {
  const std::string whole = std::string(kGoldenHeader) + kGoldenRows;
  // Keeps everything before the third golden row, so each case below can cut that row at a
  // different byte.
  const std::string lastRowStart = whole.substr(0, whole.rfind("000012\t"));
  const struct {
    const char* name;
    std::string before;
    std::string leadIn;
  } cases[] = {
      {"whole rows", whole, ""},
      {"cut in a field", lastRowStart + "000012\t000010\t2024/01/05 10:2", "\r\n"},
      {"cut after a tab", lastRowStart + "000012\t", "\r\n"},
      {"cut between CR and LF", whole.substr(0, whole.size() - 1), "\n"},
      {"cut in the header", std::string(kGoldenHeader).substr(0, 20), "\r\n"},
      {"no byte yet", "", ResultLogHeader(LogColumnItems(kCheckList))},
  };
  table[4] = Passed("KW0009", "9");
  active = {4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(logDir() / "20240105_000.txt", c.before);
    ResultLogState log = ChooseResultLog(logDirText(), kStartup);
    const RunRecordsResult result = WriteRunRecords(log, Input(13));
    ASSERT_TRUE(result.logWritten);
    // The lead-in depends on how the file ended. A cut line gets "\r\n", and a file ending in a
    // bare CR gets only "\n". A cut header is treated like a cut row: it is closed, and no new
    // header follows. Only a file with no bytes at all gets the header.
    EXPECT_EQ(ReadFile(logDir() / "20240105_000.txt"), c.before + c.leadIn + result.rows);
  }
}

TEST_F(ResultLogTest, FullLogRollsOverOncePerRunBeforeTheRows) {
  table[0] = Passed("KW0001", "1");
  active = {0};
  ResultLogState log = ChooseResultLog(logDirText(), kStartup);
  // 82988 bytes plus "\r\n" gives 82990, which is below the 83000 limit. The file is written after
  // ChooseResultLog, so the size is checked at write time, not when the file is chosen.
  const std::string almostFull = std::string(82988, 'x') + "\r\n";
  WriteFile(logDir() / "20240105_000.txt", almostFull);

  // Below the limit before the rows: the run's rows go in and pass it.
  const RunRecordsResult first = WriteRunRecords(log, Input(1));
  ASSERT_TRUE(first.logWritten);
  EXPECT_EQ(log.LogNumber, 0);
  EXPECT_EQ(ReadFile(logDir() / "20240105_000.txt"), almostFull + first.rows);

  // Now at the limit: the next run starts _001 with the header.
  const RunRecordsResult second = WriteRunRecords(log, Input(2));
  ASSERT_TRUE(second.logWritten);
  EXPECT_EQ(log.LogNumber, 1);
  EXPECT_EQ(log.LogPath, logDirText() + "20240105_001.txt");
  EXPECT_EQ(ReadFile(logDir() / "20240105_001.txt"), ResultLogHeader(LogColumnItems(kCheckList)) + second.rows);
  EXPECT_EQ(ReadFile(logDir() / "20240105_000.txt"), almostFull + first.rows);
}

// The single-execute file is overwritten with a header and only this run's rows, while the dated
// log still gets the same rows appended.
TEST_F(ResultLogTest, SingleExecuteResultHoldsOnlyTheLastRun) {
  WriteFile(logDir() / kSingleExecuteResultName, "a run before\r\n");
  WriteFile(logDir() / "20240105_000.txt", "earlier rows\r\n");
  table[3] = FailedAt(8, "KW0004", "4");
  active = {3};

  ResultLogState log = ChooseResultLog(logDirText(), kStartup);
  RunRecordsInput input = Input(5);
  input.singleExecuteResult = true;
  const RunRecordsResult result = WriteRunRecords(log, input);

  EXPECT_TRUE(result.singleExecuteWritten);
  EXPECT_EQ(ReadFile(logDir() / kSingleExecuteResultName), ResultLogHeader(LogColumnItems(kCheckList)) + result.rows);
  EXPECT_EQ(ReadFile(logDir() / "20240105_000.txt"), "earlier rows\r\n" + result.rows);
}

TEST_F(ResultLogTest, UnwritableLogDirectoryFailsAndGivesTheRowsBack) {
  table[0] = Passed("KW0001", "1");
  table[2] = FailedAt(6, "KW0002", "2");
  active = {0, 2};
  // The "gone" folder does not exist, so the log file cannot be created.
  ResultLogState log = ChooseResultLog((dir.path() / "gone").string() + "/", kStartup);
  RunRecordsInput input = Input(2);

  const RunRecordsResult result = WriteRunRecords(log, input);

  EXPECT_FALSE(result.logWritten);
  EXPECT_EQ(result.failure, "Fail to open/create log file!");
  EXPECT_NE(result.detail.find("20240105_000.txt"), std::string::npos) << result.detail;
  // The rows are still built and returned, numbered 1 and 2 from a total of 2 with 2 active ports,
  // so the caller can show them.
  EXPECT_EQ(result.rows,
            ResultLogRow(1, 0, table[0], kStart, kEnd, LogColumnItems(kCheckList)) +
                ResultLogRow(2, 2, table[2], kStart, kEnd, LogColumnItems(kCheckList)));
}

TEST_F(ResultLogTest, LogThatIsADirectoryFailsWithoutTouchingIt) {
  std::filesystem::create_directory(logDir() / "20240105_000.txt");
  table[0] = Passed("KW0001", "1");
  active = {0};
  // The state is built by hand, skipping ChooseResultLog, so that its path is the directory made
  // above and opening it fails.
  ResultLogState log;
  log.LogDir = logDirText();
  log.LogNamePattern = logDirText() + "20240105";
  log.LogPath = log.PathOf(0);

  const RunRecordsResult result = WriteRunRecords(log, Input(1));
  EXPECT_FALSE(result.logWritten);
  EXPECT_EQ(result.failure, kLogOpenFailure);
  EXPECT_FALSE(result.rows.empty());
  EXPECT_TRUE(std::filesystem::is_directory(logDir() / "20240105_000.txt"));
}

// ---- Error reports -----------------------------------------------------------------

TEST_F(ResultLogTest, FlashInterfaceAndPreformatFailuresGetReportsOthersDoNot) {
  // Four ports: a flash interface failure and a preformat failure, each with a detail, a download
  // failure with a detail, and a preformat failure with an empty detail span. Only the first two
  // get reports.
  const std::vector<std::uint8_t> flashDetail = FlashResetFailureDetail();
  const std::vector<std::uint8_t> tableDetail = BuildTableFailureDetail();
  const std::vector<std::uint8_t> downloadDetail(devlib::kErrorDetailSize, 0x11);
  table[0] = FailedAt(3, "KW0001", "1");
  table[1] = FailedAt(5, "KW0002", "2");
  table[2] = FailedAt(6, "KW0003", "3");
  table[3] = FailedAt(5, "KW0004", "4");  // aborted: its Preformat detail was not written
  details[0] = flashDetail;
  details[1] = tableDetail;
  details[2] = downloadDetail;
  active = {0, 1, 2, 3};

  ResultLogState log = ChooseResultLog(logDirText(), kStartup);
  const RunRecordsResult result = WriteRunRecords(log, Input(4));

  ASSERT_EQ(result.reports.size(), 2u);
  const ErrorReport& flash = result.reports[0];
  EXPECT_EQ(flash.port, 0);
  EXPECT_TRUE(flash.written);
  // Report names are "Error_", then the end time to the minute, then the slot plus one in two
  // digits, then the serial number.
  EXPECT_EQ(flash.path, logDir() / "Error_202401051031_01_KW0001.txt");
  EXPECT_EQ(ReadFile(flash.path),
            "Flash Interface Test Fail\r\nFlash RESET fail. Ch#00, Bank#01\r\n\r\nBad CH/CE:\r\nCH#0, BK#1\r\n");
  EXPECT_EQ(flash.shownItem, 44u);  // "B01": the caption names the failure found
  EXPECT_EQ(flash.failKind, 1u);    // one bad CH/CE: its index is shown
  EXPECT_EQ(flash.subError, 2u);

  const ErrorReport& preformat = result.reports[1];
  EXPECT_EQ(preformat.port, 1);
  EXPECT_EQ(preformat.path, logDir() / "Error_202401051031_02_KW0002.txt");
  EXPECT_EQ(ReadFile(preformat.path), "Build Table Fail.\r\n");
  EXPECT_EQ(preformat.shownItem, 41u);
  EXPECT_EQ(preformat.failKind, 0u);

  PortRecord shown = table[0];
  // ApplyErrorReport copies the report's shownItem, subError and failKind into the port's record.
  ApplyErrorReport(flash, shown);
  EXPECT_EQ(shown.shownItem, 44u);
  EXPECT_EQ(shown.subError, 2u);
  EXPECT_EQ(shown.failKind, 1u);

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(logDir())) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  // No single-execute file appears here, because Input leaves singleExecuteResult unset.
  EXPECT_EQ(files, (std::vector<std::string>{"20240105_000.txt", "Error_202401051031_01_KW0001.txt",
                                             "Error_202401051031_02_KW0002.txt"}));
}

TEST_F(ResultLogTest, ReportNameIsSafeAndAnEarlierReportIsKept) {
  const std::vector<std::uint8_t> flashDetail = FlashResetFailureDetail();
  table[4] = FailedAt(3, "../KW 7", "1");
  details[4] = flashDetail;
  active = {4};
  const std::string name = "Error_202401051031_05_.._KW_7.txt";
  // '/' and ' ' in the serial number become '_', while the dots stay, so "../KW 7" gives
  // ".._KW_7".
  EXPECT_EQ(ErrorDumpFileName(kEnd, 4, "../KW 7"), name);
  WriteFile(logDir() / name, "the same port a moment ago");

  ResultLogState log = ChooseResultLog(logDirText(), kStartup);
  const RunRecordsResult result = WriteRunRecords(log, Input(1));

  ASSERT_EQ(result.reports.size(), 1u);
  // A name that is already taken gets "(1)" before the extension, and the earlier file keeps its
  // content.
  EXPECT_EQ(result.reports[0].path, logDir() / "Error_202401051031_05_.._KW_7(1).txt");
  EXPECT_TRUE(result.reports[0].written);
  EXPECT_EQ(ReadFile(logDir() / name), "the same port a moment ago");
}

TEST(ResultLogNames, CaptureImageIsNamedByTheEndTime) {
  platform::paths::setProgramDirectory("/srv/station");
  // The image name is "Image_" plus the end time's month, day, hour, minute and second; the year
  // is left out.
  EXPECT_EQ(CaptureImagePath("/srv/station/log/", LogTime{2024, 1, 5, 9, 8, 7}),
            std::filesystem::path("/srv/station/log/Image_0105090807.jpg"));
  platform::paths::setProgramDirectory({});
}

// ---- Serial numbers for reuse ------------------------------------------------------

SnReuseQueue QueueOf(const std::vector<std::string>& serials, int readIndex) {
  SnReuseQueue queue;
  // Serials fill the entries from index 0, and count grows with each one. The caller must pass no
  // more than the entries hold.
  for (const std::string& serial : serials) queue.entries[static_cast<std::size_t>(queue.count++)].assign(serial);
  queue.readIndex = readIndex;
  return queue;
}

TEST(SnReuseQueueTest, CollectedSerialsComeFirstThenTheUnreadOnes) {
  SnReuseQueue queue = QueueOf({"A1", "A2", "A3", "A4"}, 0);
  EXPECT_EQ(queue.Unread(), (std::deque<std::string>{"A1", "A2", "A3", "A4"}));
  queue.MarkRead(2);
  EXPECT_EQ(queue.Unread(), (std::deque<std::string>{"A3", "A4"}));

  const std::vector<std::string> collected = {"B7", "B2"};
  // Requeue puts the collected serials first, then the still unread ones, and resets readIndex to
  // 0. Here 2 collected plus 2 unread leave count at 4, and nothing is given back.
  EXPECT_TRUE(queue.Requeue(collected).empty());
  EXPECT_EQ(queue.count, 4);
  EXPECT_EQ(queue.readIndex, 0);
  EXPECT_EQ(queue.Unread(), (std::deque<std::string>{"B7", "B2", "A3", "A4"}));

  // MarkRead past the end leaves nothing unread, and a later Requeue with no serials leaves the
  // queue empty.
  queue.MarkRead(10);  // more than there are
  EXPECT_TRUE(queue.Unread().empty());
  EXPECT_TRUE(queue.Requeue({}).empty());
  EXPECT_EQ(queue.count, 0);
}

TEST(SnReuseQueueTest, WhatDoesNotFitIsGivenBack) {
  std::vector<std::string> unread;
  for (int i = 0; i < 49; ++i) unread.push_back("U" + std::to_string(i));
  SnReuseQueue queue = QueueOf(unread, 0);
  const std::string tooLong(40, 'L');
  const std::vector<std::string> collected = {"C1", tooLong, "C2"};

  // With 49 unread and 3 collected, count stops at 50. The 40-character serial is refused as too
  // long for an entry, and the last unread serial, U48, has no room left. Both come back: refused
  // collected serials first, then the unread overflow.
  const std::vector<std::string> left = queue.Requeue(collected);

  EXPECT_EQ(queue.count, 50);
  EXPECT_EQ(queue.entries[0].view(), "C1");
  EXPECT_EQ(queue.entries[1].view(), "C2");
  EXPECT_EQ(queue.entries[2].view(), "U0");
  EXPECT_EQ(queue.entries[49].view(), "U47");
  EXPECT_EQ(left, (std::vector<std::string>{tooLong, "U48"}));
}

}  // namespace
}  // namespace fleetburn
