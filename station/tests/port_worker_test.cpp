// The port worker on emulated drives: the pre-steps, the order of the items,
// the first failure and what it leaves (error code, shown item, detail
// buffer, the later items' results), the gauge, the claim-new rebuild and a
// stop from outside.

#include "station/port_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devlib/controller_access.h"
#include "devlib/controller_tests.h"
#include "devlib/drive_state.h"
#include "devlib/firmware_download.h"
#include "devlib/flash_params.h"
#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "drivesim/config.h"
#include "drivesim/faults.h"
#include "drivesim/line.h"
#include "drivesim/wire_log.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "ram_code_line.h"
#include "station/disk_image.h"
#include "station/port_stop.h"
#include "testsupport/emulated_drives_part.h"
#include "testsupport/firmware_images.h"
#include "station/test_items.h"
#include "worker_items.h"

namespace fleetburn {
namespace {

using devlib::testing::DriveFor;
using devlib::testing::PortPath;
using drivesim::DriveConfig;
using Results = std::vector<std::int32_t>;

// Every test works on this one port: the emulated wiring, the work session, the time line, the
// buffers and the detail tables are all looked up by it.
constexpr int kPort = 2;


// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// the failed stream's iterator already equals the end iterator.
std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps both what the worker returned and every show it sent, in the order sent, so tests can
// check the end state and also the sequence of panel updates.
struct WorkerRun {
  PortRecord record;
  std::vector<WorkerShow> shows;
};

// Each test adds a drive with Drive(), enables items, edits run_ or start_, and then calls Run().
// SetUp and TearDown install the emulated line around that, so no drive outlives its test.
class PortWorkerTest : public devlib::testing::RamCodeLineTest {
 protected:
  void SetUp() override {
    RamCodeLineTest::SetUp();
    // The line has to be installed before any drive is added, because Drive() adds to line_.
    // TearDown removes it again before the base fixture tears down.
    drivesim::installLine(line_);
    // The flash parameters are published globally. Tests that need other values publish again, and
    // the next test's SetUp restores the emulated part's defaults.
    devlib::PublishFlashParams(testsupport::EmulatedDrivesPart());
    // The trailing separator makes reports land inside the directory. Without it, the directory
    // text would become the start of the file name, as the defect-report test shows.
    run_.logDir = directory_.string() + "/";
    // DownloadWritesTheAssignedSerialAndTheSettingsModel expects exactly this text in the
    // downloaded firmware's IDENTIFY data.
    run_.settings.ModelNum.assign("Tolvane KWFAXX SSD");
  }
  void TearDown() override {
    drivesim::installLine(nullptr);
    RamCodeLineTest::TearDown();
  }

  // Several tests call this more than once, each time with a suffix on config.path so every drive
  // has its own path. Each call rewires kPort and overwrites start_.devicePath, so the next Run
  // reaches the newest drive.
  drivesim::Drive& Drive(DriveConfig config, PortPath path = PortPath::OwnUsb) {
    drivesim::Drive& drive = line_->addDrive(config);
    devlib::testing::WirePort(kPort, config.path, path);
    // An EXPECT and not an ASSERT: if vendor mode fails, the failure is reported but the drive is
    // still returned.
    EXPECT_TRUE(devlib::SetVendorMode(kPort, true));  // as the rescan leaves a matched drive
    start_.devicePath = config.path;
    return drive;
  }
  // Uses the default emulated configuration for the chosen path on kPort.
  drivesim::Drive& Drive(PortPath path = PortPath::OwnUsb) { return Drive(DriveFor(path, kPort), path); }

  // Only sets flags and never clears any flag set earlier. It also makes checkedEntries the count
  // of the list, which the gauge divides 100 by, so a duplicated item would be counted twice.
  void Enable(std::initializer_list<int> items) {
    for (int item : items) run_.settings.ItemEnable[static_cast<std::size_t>(item)] = 1;
    run_.checkedEntries = static_cast<int>(items.size());
  }

  // Runs the worker as the run engine does: in the port's work session, on the port's time line.
  WorkerRun Run(std::function<void(std::stop_source&)> arm = {}) {
    // The shows are collected here by the callback, and the returned record is stored in the same
    // struct.
    WorkerRun result;
    // A fresh stop source for each run. Its token goes to both the work session and the worker, so
    // one request_stop from arm reaches both.
    std::stop_source stop;
    // The session object stays alive until Run returns, so it spans the whole worker call.
    devlib::PortWork work = devlib::BeginPortWork(kPort, stop.get_token());
    EXPECT_TRUE(work);
    // The port's time line is current for the rest of Run. Timers that arm starts on
    // PortTimeLine(kPort) therefore fire while the worker waits on that line.
    const platform::clock::ScopedTimeLine line(PortTimeLine(kPort));
    // arm runs once the session and time line exist but before the worker starts, so any timer it
    // sets covers the whole run.
    if (arm) arm(stop);
    // Fetched on every run, so Detail() and WorkBufferStart() always read the buffers of the
    // latest run.
    buffers_ = devlib::PortBuffersOf(kPort);
    // run_ is copied into a const snapshot, so edits to run_ made after this call do not reach
    // this run.
    result.record = PortWorkerThread(
        kPort, std::make_shared<const RunSnapshot>(run_), start_, stop.get_token(),
        [&](const WorkerShow& show) { result.shows.push_back(show); }, buffers_);
    return result;
  }

  // Copies the error detail stored for one code out of the chosen table, which is the first table
  // unless another is given. buffers_ is null until the first Run.
  std::vector<std::uint8_t> Detail(int code, devlib::DetailTable table = devlib::DetailTable::First) const {
    const auto detail = buffers_->PortErrorBuffers(table, code);
    return {detail.begin(), detail.end()};
  }
  // The first kErrorDetailSize bytes of work buffer 1. Tests compare a detail with this to show
  // that the detail was copied from what the failing operation left there.
  std::vector<std::uint8_t> WorkBufferStart() const {
    const auto work = buffers_->workBuffer1().first(devlib::kErrorDetailSize);
    return {work.begin(), work.end()};
  }

  // Settings and run flags that tests edit before each Run. Run snapshots them.
  RunSnapshot run_;
  // The port record the worker starts from: device path, serial number, chip type and unique ID,
  // set by Drive() and by the tests.
  PortRecord start_;
  // Null before the first Run, and replaced by each Run.
  std::shared_ptr<devlib::PortBuffers> buffers_;
};


// The items a drive on the line passes, in the order the worker runs them.
const std::vector<int> kLineItems{1, 2, 3, 4, 5, 8, 9, 10, 11, 13};

// Picks results in the order of the list, so a comparison with a Results vector goes position by
// position. For example, {1, 5} gives itemResult[1] and then itemResult[5].
Results ItemResults(const PortRecord& record, const std::vector<int>& items) {
  Results results;
  for (int item : items) results.push_back(record.itemResult[static_cast<std::size_t>(item)]);
  return results;
}

// Also true for an empty vector, because all_of holds on an empty range.
bool AllZero(const std::vector<std::uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A drive behind a bridge that passes every item of kLineItems.
DriveConfig GoodBridgeDrive() {
  // Starts from the default bridge drive on kPort.
  DriveConfig config = DriveFor(PortPath::Bridge, kPort);
  // With tables built and a loader header, Check Tables can classify every block. The Check Tables
  // test shows that without the header, grown blocks fail item 9.
  config.tablesBuilt = true;
  config.loaderHeader = true;
  return config;
}

// More bad blocks on one die than the preformat allows: it fails with a record of that die.
void TooManyBadBlocks(DriveConfig& config) {
  // A limit of one, with two factory bad blocks listed after it, puts the count past the limit, so
  // Preformat fails with error 5.
  config.preformatBadBlockLimit = 1;
  config.factoryBadBlocks = {{1, 0, 300, 0}, {1, 0, 301, 0}};
}

// Builds a rule that makes the drive answer the given ATA command with an error. It is used for
// the SetMaxLba and SmartUnreadable cases.
drivesim::FaultRule AtaErrorOn(std::uint8_t command) {
  drivesim::FaultRule rule;
  rule.kind = drivesim::FaultKind::AtaError;
  rule.match.ataCommand = command;
  // -1 makes the rule apply to every matching command, not only the first one.
  rule.times = -1;
  return rule;
}

// Enables all ten kLineItems with checkedEntries 10, so the gauge steps by 10 per item.
class LineItemsTest : public PortWorkerTest {
 protected:
  void SetUp() override {
    PortWorkerTest::SetUp();
    for (int item : kLineItems) run_.settings.ItemEnable[static_cast<std::size_t>(item)] = 1;
    run_.checkedEntries = static_cast<int>(kLineItems.size());
    run_.settings.SetMaxLBAValue = 200000000;
    // The good drive reports 40, which passes this limit. TemperatureOverLimit sets 46, just above
    // it.
    run_.settings.CheckMaxTemperatureValue = 45;
    run_.laterChk = true;
  }
};

// The end state of a clean run: every line item passes, the error code is 0, formatDone is set,
// and the last show is the ended one at gauge 100.
TEST_F(LineItemsTest, AGoodDrivePassesEveryItem) {
  Drive(GoodBridgeDrive(), PortPath::Bridge);
  const WorkerRun run = Run();
  EXPECT_EQ(ItemResults(run.record, kLineItems), Results(kLineItems.size(), kResultPass));
  EXPECT_EQ(run.record.errorCode, 0u);
  EXPECT_EQ(run.record.finalResult, kResultPass);
  EXPECT_EQ(run.record.countResult, kResultPass);
  EXPECT_EQ(run.record.formatDone, 1u);
  EXPECT_EQ(run.record.temperature, 40);
  ASSERT_FALSE(run.shows.empty());
  EXPECT_TRUE(run.shows.back().ended);
  EXPECT_EQ(run.shows.back().gauge, 100);
}

// One row of the fault table: how the drive is spoiled, the expected code, the ten results in
// kLineItems order, and what the code's detail holds.
struct FaultCase {
  const char* name;
  // Changes the drive's configuration before the drive is added to the line.
  std::function<void(DriveConfig&)> fault;
  // Fault rules injected into the live drive after it has been added.
  std::vector<drivesim::FaultRule> rules;
  // Expected as both the record's errorCode and its shownItem.
  int errorCode;
  Results results;  // of kLineItems
  // What the error code's detail buffer gets: the failing operation's data,
  // the work buffer that it left blank, or nothing.
  enum Detail { Data, Blank, None } detail;
};

// Runs on LineItemsTest, so every case runs all ten line items with their limits.
class ItemFaults : public LineItemsTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ItemFaults, TheFirstFailureIsRecordedAndTheLaterItemsFollowIt) {
  const FaultCase& c = GetParam();
  DriveConfig config = GoodBridgeDrive();
  // The configuration fault has to be applied before Drive() adds the drive. The injected rules
  // need the drive to exist, so they come after.
  c.fault(config);
  drivesim::Drive& drive = Drive(config, PortPath::Bridge);
  for (const drivesim::FaultRule& rule : c.rules) drive.injectFault(rule);
  const WorkerRun run = Run();

  EXPECT_EQ(run.record.errorCode, static_cast<std::uint32_t>(c.errorCode));
  EXPECT_EQ(run.record.shownItem, static_cast<std::uint32_t>(c.errorCode));
  EXPECT_EQ(ItemResults(run.record, kLineItems), c.results);
  EXPECT_EQ(run.record.finalResult, kResultFail);
  EXPECT_EQ(run.record.countResult, kResultFail);
  // Both Data and Blank require the detail to equal the start of the work buffer. Only Data also
  // requires that copy to be non-zero, because for Blank the operation left nothing there.
  if (c.detail != FaultCase::None) {
    EXPECT_EQ(Detail(c.errorCode), WorkBufferStart()) << "the failing operation's data is the detail";
    if (c.detail == FaultCase::Data) {
      EXPECT_FALSE(AllZero(Detail(c.errorCode)));
    }
  } else {
    EXPECT_TRUE(AllZero(Detail(c.errorCode)));
  }
  // Only the failing code's detail may be written. Every other code's detail must still be all
  // zero after the run.
  for (int code = 0; code < devlib::kErrorCodeCount; ++code) {
    if (code == c.errorCode) continue;
    EXPECT_TRUE(AllZero(Detail(code))) << "detail " << code << " was written";
  }
  ASSERT_FALSE(run.shows.empty());
  EXPECT_TRUE(run.shows.back().ended);
  // The final show must already carry the error code, so the panel shows the failure.
  EXPECT_EQ(run.shows.back().record.errorCode, static_cast<std::uint32_t>(c.errorCode));
}

// One-letter aliases keep each ten-result row on one line.
constexpr std::int32_t P = kResultPass, F = kResultFail, O = kResultNotRun;

// Each case's name becomes the test name, so names must be unique and use only letters, digits or
// underscores. Two rows, TemperatureOverLimit and SmartUnreadable, share code 13 but reach it by
// different faults.
INSTANTIATE_TEST_SUITE_P(
    Worker, ItemFaults,
    ::testing::Values(
        // A failing Flash Module Test ends the worker: the later items are not run.
        FaultCase{"FlashModule", [](DriveConfig& d) { d.flashIdsAt = {{1, 0, {0x98, 0xD7, 0x94, 0x32, 0x00}}}; },
                  {}, 1, {F, O, O, O, O, O, O, O, O, O}, FaultCase::Data},
        // Failing before the loader block check ends the worker there: Preformat and the rest not run.
        FaultCase{"BusInterface", [](DriveConfig& d) { d.testMemoryFlip = drivesim::TestMemoryFlip{}; }, {}, 2,
                  {P, F, F, F, O, O, O, O, O, O}, FaultCase::Data},
        FaultCase{"FlashInterface", [](DriveConfig& d) { d.flashTestFaults = {{1, 0, 1, 0, 3}}; }, {}, 3,
                  {P, P, F, F, O, O, O, O, O, O}, FaultCase::Data},
        FaultCase{"Dram",
                  [](DriveConfig& d) { d.jobs[drivesim::Job::DramCheck] = {0, 0, std::uint8_t{20}, false}; }, {}, 4,
                  {P, P, P, F, O, O, O, O, O, O}, FaultCase::Data},
        FaultCase{"LoaderBlocks", [](DriveConfig& d) { d.loaderBlocks = {0, 0, 1, 2}; }, {}, kErrorLoaderBlock,
                  {P, P, P, P, O, O, O, O, O, O}, FaultCase::Blank},
        // From Preformat on, a failure leaves the later items failed, not unrun.
        FaultCase{"Preformat", TooManyBadBlocks, {}, 5, {P, P, P, P, F, F, F, F, F, F}, FaultCase::Data},
        FaultCase{"ReadWrite", [](DriveConfig& d) { d.lbaWriteErrors = {0}; }, {}, 8,
                  {P, P, P, P, P, F, F, F, F, F}, FaultCase::Data},
        FaultCase{"CheckTables", [](DriveConfig& d) { d.damagedTables = {{drivesim::TablePage::Defect, 1}}; }, {},
                  9, {P, P, P, P, P, P, F, F, F, F}, FaultCase::Data},
        FaultCase{"SetMaxLba", [](DriveConfig&) {}, {AtaErrorOn(0xF9)}, 10, {P, P, P, P, P, P, P, F, F, F},
                  FaultCase::Blank},
        // Disk Format leaves no detail.
        FaultCase{"DiskFormat", [](DriveConfig& d) { d.volumeNeverAppears = true; }, {}, 11,
                  {P, P, P, P, P, P, P, P, F, F}, FaultCase::None},
        FaultCase{"TemperatureOverLimit", [](DriveConfig& d) { d.temperature = 46; }, {}, 13,
                  {P, P, P, P, P, P, P, P, P, F}, FaultCase::Data},
        FaultCase{"SmartUnreadable", [](DriveConfig&) {}, {AtaErrorOn(0xB0)}, 13, {P, P, P, P, P, P, P, P, P, F},
                  FaultCase::Blank}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// Check Tables counts the bad blocks: early bad ones pass, grown ones fail with the totals, and
// blocks that cannot be classified (no loader header to find the early-bad lists by) fail.
TEST_F(PortWorkerTest, CheckTablesFailsOnGrownOrUncountedBadBlocks) {
  // cases[k]: factory and grown bad blocks, whether a loader header exists, and the expected error
  // code.
  struct Case {
    std::vector<drivesim::BadBlock> factory, grown;
    bool loaderHeader;
    std::uint32_t errorCode;
  };
  // Case 0 has only factory blocks and passes with code 0. Case 1 has two grown blocks and fails
  // with kErrorBadBlockOver. Case 2 has a grown block but no loader header and fails with code 9.
  const std::vector<Case> cases{{{{0, 0, 300, 0}, {1, 0, 301, 0}}, {}, true, 0},
                                {{{0, 0, 300, 0}}, {{1, 1, 400, 3}, {2, 0, 401, 4}}, true, kErrorBadBlockOver},
                                {{}, {{1, 1, 400, 3}}, false, 9}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    DriveConfig config = GoodBridgeDrive();
    // Each loop round adds a new drive at a new path, so no round sees an earlier drive's state.
    config.path += "#" + std::to_string(k);
    config.factoryBadBlocks = cases[k].factory;
    config.laterBadBlocks = cases[k].grown;
    config.loaderHeader = cases[k].loaderHeader;
    Drive(config, PortPath::Bridge);
    // Only item 9 is enabled. The flag stays set across rounds, which does no harm because it is
    // the same item each time.
    run_.settings.ItemEnable[9] = 1;
    const WorkerRun run = Run();
    EXPECT_EQ(run.record.errorCode, cases[k].errorCode);
    // Only the bad-block-over case checks the layout of its detail.
    if (cases[k].errorCode != kErrorBadBlockOver) continue;
    // Layout read below: byte 0 is a marker, and from byte 1 come four-byte little-endian columns.
    // Column 0 (bytes 1–4) is the early bad total; columns 1–4 (bytes 5–20) are the grown counts.
    const std::vector<std::uint8_t> detail = Detail(kErrorBadBlockOver);
    EXPECT_EQ(detail[0], 0xBB);
    std::uint32_t grown = 0;
    // Example: grown blocks {1,1,400,3} and {2,0,401,4} add 1 each across the grown columns, for a
    // total of 2.
    for (int column = 1; column < 5; ++column)
      for (int b = 0; b < 4; ++b) grown += std::uint32_t{detail[1 + 4 * column + b]} << (8 * b);
    EXPECT_EQ(grown, 2u) << "the totals of the grown columns";
    // Checks only the low byte of column 0. It must be 1, for the one factory block.
    EXPECT_EQ(detail[1], 1) << "the early bad total";
  }
}

// Operations 1 (the erase) the controller was asked to start.
int ErasesStarted(drivesim::Drive& drive) {
  // Counts controller-layer wire entries whose command byte 2 is 0x01 and whose note starts with
  // "start operation". The size check keeps index 2 inside the command.
  int started = 0;
  for (const auto& entry : drive.wire().entries(drivesim::Layer::Controller))
    if (entry.command.size() > 3 && entry.command[2] == 0x01 && entry.note.starts_with("start operation")) ++started;
  return started;
}

// The bus interface fault makes item 2 fail, yet the erase is still started exactly when eraseChk
// is set, while Preformat itself (item 5) stays unrun.
TEST_F(LineItemsTest, PreformatsEraseRunsBeforeTheLoaderBlockCheckEvenAfterAFailure) {
  for (bool erase : {false, true}) {
    SCOPED_TRACE(erase ? "EraseChk" : "no EraseChk");
    DriveConfig config = GoodBridgeDrive();
    // A separate path per round keeps the two drives apart.
    config.path += erase ? "#erase" : "#keep";
    config.testMemoryFlip = drivesim::TestMemoryFlip{};
    drivesim::Drive& drive = Drive(config, PortPath::Bridge);
    run_.eraseChk = erase;
    const WorkerRun run = Run();
    EXPECT_EQ(run.record.errorCode, 2u);
    EXPECT_EQ(ErasesStarted(drive), erase ? 1 : 0);
    EXPECT_EQ(run.record.itemResult[5], kResultNotRun);
  }
}

// Two drives in one test: each failure keeps the value it measured in the record.
TEST_F(LineItemsTest, ThePartsOfAFailedItemLeaveTheirValuesInTheRecord) {
  DriveConfig config = GoodBridgeDrive();
  // 52 is above the limit of 45, so item 13 fails, but the record still holds the value that was
  // read.
  config.temperature = 52;
  Drive(config, PortPath::Bridge);
  EXPECT_EQ(Run().record.temperature, 52);

  DriveConfig interface = GoodBridgeDrive();
  interface.path += "#interface";
  // A different flash test fault from the FlashInterface case, yet with the same error code 3. The
  // record tells them apart by flashTestResult.
  interface.flashTestFaults = {{2, 0, 0, 1, 4}};
  Drive(interface, PortPath::Bridge);
  const WorkerRun run = Run();
  EXPECT_EQ(run.record.errorCode, 3u);
  EXPECT_EQ(run.record.flashTestResult, static_cast<std::uint32_t>(devlib::kInterfaceStep2Failed));
}

// Preformat's second detail is a zero sector followed by the work buffer's start.
TEST_F(LineItemsTest, APreformatFailureFillsTheSecondDetailBehindAZeroSector) {
  DriveConfig config = GoodBridgeDrive();
  TooManyBadBlocks(config);
  Drive(config, PortPath::Bridge);
  const WorkerRun run = Run();
  ASSERT_EQ(run.record.errorCode, 5u);
  const std::vector<std::uint8_t> second = Detail(5, devlib::DetailTable::Second);
  const std::vector<std::uint8_t> work = WorkBufferStart();
  ASSERT_FALSE(AllZero(work)) << "the preformat left its error block";
  // The first 512 bytes of the second table must be zero.
  EXPECT_TRUE(AllZero({second.begin(), second.begin() + 512}));
  // The rest of the second table must match the work buffer from its first byte, so the data sits
  // exactly one sector in.
  EXPECT_TRUE(std::equal(second.begin() + 512, second.end(), work.begin()));
}

// Measures the wait on the port's time line, the same clock the worker's one-second pauses run on.
TEST_F(LineItemsTest, DiskFormatTriesForItsVolume101TimesASecondApart) {
  DriveConfig config = GoodBridgeDrive();
  config.volumeNeverAppears = true;
  Drive(config, PortPath::Bridge);
  // Clears the ten flags LineItemsTest set, leaving only Disk Format. checkedEntries stays 10.
  run_.settings.ItemEnable.fill(0);
  run_.settings.ItemEnable[11] = 1;
  const std::uint64_t before = platform::clock::nowMs(PortTimeLine(kPort));
  const WorkerRun run = Run();
  const std::uint64_t waited = platform::clock::nowMs(PortTimeLine(kPort)) - before;
  EXPECT_EQ(run.record.errorCode, 11u);
  EXPECT_EQ(run.record.formatDone, 0u);
  // 101 attempts one second apart take at least 101000 ms. The upper bound allows up to a minute
  // more for the item's other waits.
  EXPECT_GE(waited, 101'000u);
  EXPECT_LT(waited, 102'000u + 60'000u) << "the item waited far longer than its attempts";
}

// The drive reports 90, well over the limit of 45, yet the item passes and the temperature stays
// 0, because on this path it is never read.
TEST_F(PortWorkerTest, TemperatureOnTheControllersOwnUsbInterfacePassesUnread) {
  DriveConfig config = DriveFor(PortPath::OwnUsb, kPort);
  config.temperature = 90;
  Drive(config);
  Enable({13});
  run_.settings.CheckMaxTemperatureValue = 45;
  platform::debug::CaptureSink debug;
  const WorkerRun run = Run();
  EXPECT_EQ(run.record.itemResult[13], kResultPass);
  EXPECT_EQ(run.record.temperature, 0);
  EXPECT_TRUE(debug.contains("temperature not checked"));
}

// Item 12 enabled without item 6 is skipped: not run, no caption, and the run still passes with
// the gauge at 100.
TEST_F(PortWorkerTest, CopyImageRunsOnlyBesideDownload) {
  Drive();
  Enable({12});
  // Already set to 1 by Enable. The single entry alone would make up the whole gauge.
  run_.checkedEntries = 1;
  WorkerRun run = Run();
  EXPECT_EQ(run.record.itemResult[12], kResultNotRun);
  EXPECT_EQ(run.record.finalResult, kResultPass);
  EXPECT_EQ(run.shows.back().gauge, 100);
  for (const WorkerShow& show : run.shows) EXPECT_NE(show.caption, "Copy Image");
}

// The pre-steps that fail the port before any item.
TEST_F(PortWorkerTest, KeepEraseCountFailsADriveInLoaderModeBeforeAnyItem) {
  // A drive still in loader mode, with KeepEraseCount set, cannot keep its erase counts, so the
  // port fails before the first item.
  DriveConfig config = DriveFor(PortPath::OwnUsb, kPort);
  config.runState = drivesim::RunState::Loader;
  Drive(config);
  Enable({1, 2, 3, 4, 5, 8});
  run_.settings.KeepEraseCount = 1;
  const WorkerRun run = Run();
  EXPECT_EQ(run.record.errorCode, static_cast<std::uint32_t>(kErrorEraseCount));
  EXPECT_EQ(run.record.shownItem, static_cast<std::uint32_t>(kErrorEraseCount));
  // All six enabled items stay unrun, and no detail is written for the pre-step's code.
  EXPECT_EQ(ItemResults(run.record, {1, 2, 3, 4, 5, 8}), Results(6, kResultNotRun));
  EXPECT_EQ(run.record.finalResult, kResultFail);
  EXPECT_TRUE(AllZero(Detail(kErrorEraseCount)));
  // At least the Start show in yellow and a later ended show.
  ASSERT_GE(run.shows.size(), 2u);
  EXPECT_EQ(run.shows.front().caption, "Start");
  EXPECT_EQ(run.shows.front().colour, PanelColour::Yellow);
}

// The same setting on a drive that runs firmware saves the erase counts first, so items 1 and 5
// both pass.
TEST_F(PortWorkerTest, KeepEraseCountOnAFirmwareDriveSavesTheCountsAndRuns) {
  Drive(GoodBridgeDrive(), PortPath::Bridge);
  Enable({1, 5});
  run_.settings.KeepEraseCount = 1;
  const WorkerRun run = Run();
  EXPECT_EQ(run.record.errorCode, 0u);
  EXPECT_EQ(ItemResults(run.record, {1, 5}), Results(2, kResultPass)) << "Preformat writes back what was saved";
}

// Runs the same drive twice, changing only the length of the serial number.
TEST_F(PortWorkerTest, ASerialNumberOfTheWrongLengthFailsBeforeAnyItem) {
  Drive();
  Enable({1});
  run_.settings.EnCheckSnLength = 1;
  run_.settings.CheckSnLengthValue = 12;
  // 13 characters against a required length of 12: the check fails before item 1, which stays
  // unrun.
  start_.serialNumber.assign("KW_0123456789");  // 13 characters
  WorkerRun run = Run();
  EXPECT_EQ(run.record.errorCode, static_cast<std::uint32_t>(kErrorSnLength));
  EXPECT_EQ(run.record.shownItem, static_cast<std::uint32_t>(kErrorSnLength));
  EXPECT_EQ(run.record.itemResult[1], kResultNotRun);
  EXPECT_EQ(run.record.finalResult, kResultFail);

  // 12 characters: the length check passes, and item 1 runs and passes.
  start_.serialNumber.assign("KW_012345678");
  run = Run();
  EXPECT_EQ(run.record.errorCode, 0u);
  EXPECT_EQ(run.record.itemResult[1], kResultPass);
}

// Behind a bridge, the drive's own serial replaces the assigned one, from the first show onwards.
TEST_F(PortWorkerTest, UpdateFirmwareModeTakesTheDrivesOwnSerialNumber) {
  Drive(PortPath::Bridge);
  run_.settings.EnUpdateFirmwareMode = 1;
  start_.serialNumber.assign("ASSIGNED-0000000000042");
  const WorkerRun run = Run();
  // The whole 12-character drive serial, with nothing of the longer assigned serial after it.
  EXPECT_EQ(run.record.serialNumber.str(), "TV0000000001") << "the whole field, with no tail of the assigned one";
  EXPECT_EQ(run.shows.front().record.serialNumber.str(), "TV0000000001") << "the edit shows it from the start";
}

// On the controller's own USB path the assigned serial stays unchanged.
TEST_F(PortWorkerTest, UpdateFirmwareModeLeavesTheSerialOfAUsbPathDrive) {
  Drive();
  run_.settings.EnUpdateFirmwareMode = 1;
  start_.serialNumber.assign("ASSIGNED-0000000000042");
  EXPECT_EQ(Run().record.serialNumber.str(), "ASSIGNED-0000000000042");
}

// Only chip type 7 sets bridge option 1. Chip type 10 leaves the option unset.
TEST_F(PortWorkerTest, ABridgeOfChipType7GetsItsOptionBeforeTheItems) {
  for (std::uint8_t chipType : {std::uint8_t{7}, std::uint8_t{10}}) {
    SCOPED_TRACE(int{chipType});
    DriveConfig config = DriveFor(PortPath::Bridge, kPort);
    config.path += "#" + std::to_string(chipType);
    drivesim::Drive& drive = Drive(config, PortPath::Bridge);
    // Set after Drive() and before Run(), so the worker starts with this chip type.
    start_.chipType = chipType;
    Run();
    EXPECT_EQ(drive.bridgeOption(), chipType == 7 ? std::optional<std::uint8_t>(1) : std::nullopt);
  }
}

// The gauge steps by 100 / checked entries after each enabled item.
struct GaugeCase {
  // The divisor of the gauge step, set apart from the number of items enabled.
  int checkedEntries;
  std::vector<int> items;
  // Consecutive duplicates are dropped before the comparison, so this lists each value the gauge
  // reached, in order.
  std::vector<int> gauges;  // after each item, then the end
};

class Gauge : public PortWorkerTest, public ::testing::WithParamInterface<GaugeCase> {};

// Worked example: with 3 entries each step is 100 / 3 = 33, giving 33, 66 and 99, and the end
// still sets 100.
TEST_P(Gauge, StepsByTheShareOfEachCheckedEntry) {
  Drive();
  for (int item : GetParam().items) run_.settings.ItemEnable[static_cast<std::size_t>(item)] = 1;
  run_.checkedEntries = GetParam().checkedEntries;
  const WorkerRun run = Run();
  std::vector<int> gauges;
  int last = -1;
  // Records a gauge value only when it differs from the one before.
  for (const WorkerShow& show : run.shows)
    if (show.gauge != last) gauges.push_back(last = show.gauge);
  EXPECT_EQ(gauges, GetParam().gauges);
  EXPECT_EQ(run.record.finalResult, kResultPass);
}

INSTANTIATE_TEST_SUITE_P(Worker, Gauge,
                         ::testing::Values(GaugeCase{4, {1, 2, 3, 4}, {0, 25, 50, 75, 100}},
                                           GaugeCase{3, {1, 2, 3}, {0, 33, 66, 99, 100}},
                                           // No checked entry: no step, and the end still reaches 100.
                                           GaugeCase{0, {1, 13}, {0, 100}},
                                           // More items than entries: the gauge stops at 100.
                                           GaugeCase{1, {1, 13}, {0, 100}}));

// The items are enabled as 13, 1, 4, but they run and show in item order 1, 4, 13, after Start.
TEST_F(PortWorkerTest, ItemsShowTheirNamesInOrder) {
  Drive();
  Enable({13, 1, 4});
  const WorkerRun run = Run();
  std::vector<std::string> captions;
  for (const WorkerShow& show : run.shows)
    if (captions.empty() || captions.back() != show.caption) captions.push_back(show.caption);
  EXPECT_EQ(captions, (std::vector<std::string>{"Start", "Flash Module Test", "Dram Test", "Check Temperature"}));
  // An item shows itself running, then its result.
  const auto running = std::find_if(run.shows.begin(), run.shows.end(),
                                    [](const WorkerShow& show) { return show.caption == "Dram Test"; });
  ASSERT_NE(running, run.shows.end());
  // The first show with the Dram Test caption already marks item 4 as running.
  EXPECT_EQ(running->record.itemResult[4], kResultRunning);
  // The very next show is that item's result.
  EXPECT_EQ(std::next(running)->record.itemResult[4], kResultPass);
  // Exactly one show marks the end.
  EXPECT_EQ(std::count_if(run.shows.begin(), run.shows.end(), [](const WorkerShow& s) { return s.ended; }), 1);
}

// A claim-new run: item 1, the rebuild, and nothing else.
TEST_F(PortWorkerTest, ClaimNewRebuildsAfterItemOneAndRunsNothingElse) {
  Drive();
  Enable({1, 2, 5, 13});
  run_.claimNew = true;
  const WorkerRun run = Run();
  EXPECT_EQ(ItemResults(run.record, {1, 2, 5, 13}), (Results{kResultPass, kResultNotRun, kResultNotRun,
                                                             kResultNotRun}));
  EXPECT_EQ(run.record.errorCode, 0u);
  EXPECT_EQ(run.record.finalResult, kResultPass);
}

// A failed rebuild job gives kErrorRebuild, whether or not the program closes after the rebuild.
// Its detail is the work buffer's start.
TEST_F(PortWorkerTest, AFailedRebuildFailsThePortEvenWhenTheProgramClosesAfterIt) {
  for (bool closeAfterRebuild : {false, true}) {
    SCOPED_TRACE(closeAfterRebuild ? "RebuildCloseChk" : "no RebuildCloseChk");
    DriveConfig config = DriveFor(PortPath::OwnUsb, kPort);
    config.path += closeAfterRebuild ? "#close" : "#stay";
    // Makes the rebuild's job fail on this drive. The same path suffix scheme keeps the two
    // rounds' drives apart.
    config.jobs[drivesim::Job::Operation4] = {0, 0, std::uint8_t{14}, false};
    Drive(config);
    run_.claimNew = true;
    run_.rebuildCloseChk = closeAfterRebuild;
    const WorkerRun run = Run();
    EXPECT_EQ(run.record.errorCode, static_cast<std::uint32_t>(kErrorRebuild));
    EXPECT_EQ(run.record.shownItem, static_cast<std::uint32_t>(kErrorRebuild));
    EXPECT_EQ(run.record.finalResult, kResultFail);
    EXPECT_EQ(Detail(kErrorRebuild), WorkBufferStart());
  }
}

// Stops the worker from outside while item 4 never finishes.
TEST_F(PortWorkerTest, AStoppedWorkerLeavesItsItemRunningAndShowsNothingMore) {
  DriveConfig config = DriveFor(PortPath::OwnUsb, kPort);
  config.jobs[drivesim::Job::DramCheck] = {0, 0, {}, true};
  Drive(config);
  Enable({1, 4, 13});
  // Declared outside Run's arm, so the timer handle lives through the whole run.
  platform::clock::Timer watchdog;
  const WorkerRun run = Run([&](std::stop_source& stop) {
    // After 60 seconds on the port's time line, the stop is requested while item 4 is still in
    // progress.
    watchdog = platform::clock::startTimer(PortTimeLine(kPort), 60'000, [&stop] { stop.request_stop(); });
  });
  EXPECT_EQ(run.record.itemResult[1], kResultPass);
  EXPECT_EQ(run.record.itemResult[4], kResultRunning);
  EXPECT_EQ(run.record.itemResult[13], kResultNotRun);
  // A stopped worker sets no final result and no error code, and it sends no ended show.
  EXPECT_EQ(run.record.finalResult, 0);
  EXPECT_EQ(run.record.errorCode, 0u);
  ASSERT_FALSE(run.shows.empty());
  EXPECT_FALSE(run.shows.back().ended);
  EXPECT_EQ(run.shows.back().record.itemResult[4], kResultRunning);
}

// The base name and "(0)" already exist, so the first free name is "(1)". A name once written is
// taken, so the next report gets "(2)".
TEST_F(PortWorkerTest, DefectReportsTakeTheFirstFreeNameAndASafeSerial) {
  std::ofstream(directory_ / "SN7_EB.txt") << "earlier";
  std::ofstream(directory_ / "SN7(0)_EB.txt") << "earlier";
  const std::string logDir = directory_.string() + "/";
  EXPECT_EQ(SaveDefectReport(logDir, "SN7", "one"), directory_ / "SN7(1)_EB.txt");
  EXPECT_EQ(SaveDefectReport(logDir, "SN7", "two"), directory_ / "SN7(2)_EB.txt") << "a written name is taken";
  EXPECT_EQ(ReadText(directory_ / "SN7(1)_EB.txt"), "one");
  EXPECT_EQ(ReadText(directory_ / "SN7_EB.txt"), "earlier");
  // Each '/' in the serial becomes '_', while the dots are kept, so the report stays inside the
  // log directory.
  EXPECT_EQ(SaveDefectReport(logDir, "../a/b", "three"), directory_ / ".._a_b_EB.txt");
  // A log directory that does not exist gives an empty path, and nothing is written.
  EXPECT_TRUE(SaveDefectReport(logDir + "missing/", "SN7", "four").empty());
  // A log directory that ends in no separator starts the report's name.
  EXPECT_EQ(SaveDefectReport(logDir + "line7_", "SN7", "five"), directory_ / "line7_SN7_EB.txt");
}
// Download and what follows it, on a drive that takes the download files.
class DownloadLine : public PortWorkerTest {
 protected:
  // Saves the current download file list before replacing it, so TearDown can restore it for the
  // next test.
  void SetUp() override {
    PortWorkerTest::SetUp();
    previousList_ = devlib::CurrentDownloadFileList();
    // Writes the download files into the test directory, with both firmware names.
    testsupport::WriteDownloadFileSet(directory_, 16 * 512, kSataName, kUsbName);
    const auto list = devlib::BuildDownloadFileList({"Init.bin", kSataName}, 16);
    // If the list cannot be built, the fixture stops here, before any test runs.
    ASSERT_TRUE(list.has_value());
    devlib::PublishDownloadFileList(std::make_shared<const devlib::DownloadFileList>(*list));
    // The assigned 13-character serial that the download should write, unless update-firmware mode
    // keeps the drive's own serial.
    start_.serialNumber.assign("TV7SERIAL0042");
    start_.uniqueId.assign("5001A4C000000042");
  }
  void TearDown() override {
    devlib::PublishDownloadFileList(previousList_);
    PortWorkerTest::TearDown();
  }
  // The model here differs from the settings' model, so tests can tell which of the two the
  // download wrote.
  static DriveConfig Config() {
    DriveConfig config = GoodBridgeDrive();
    config.model = "Tolvane OLD MODEL SSD";
    return config;
  }
  static constexpr const char* kSataName = "SYS_SIAA.bin";
  static constexpr const char* kUsbName = "SYS_UIAA.bin";

 private:
  std::shared_ptr<const devlib::DownloadFileList> previousList_;
};

// The IDENTIFY texts of the downloaded firmware: serial number and model.
std::pair<std::string, std::string> IdentifyTexts() {
  // Makes sure the drive runs firmware, reads its IDENTIFY data, and returns the serial-number and
  // model texts.
  std::vector<std::uint8_t> sector(64 * 1024);
  devlib::EnsureFirmwareRunning(kPort, sector);
  EXPECT_TRUE(devlib::GetIdentifyData(kPort, sector, 1));
  // ATA IDENTIFY strings hold two characters per 16-bit word with the first in the high byte, so
  // the pairs are swapped to read them in order.
  devlib::SwapBytePairs(sector, 512);
  auto text = [&](std::size_t at, std::size_t length) {
    std::string t(reinterpret_cast<const char*>(sector.data() + at), length);
    // Trailing spaces are cut off. An all-space field gives npos + 1 = 0 and becomes empty.
    return t.erase(t.find_last_not_of(' ') + 1);
  };
  // Bytes 20–39 are the serial number and bytes 54–93 the model, following the standard IDENTIFY
  // layout.
  return {text(20, 20), text(54, 40)};
}

// Without update mode, the assigned serial and the settings' model end up in the drive.
TEST_F(DownloadLine, DownloadWritesTheAssignedSerialAndTheSettingsModel) {
  Drive(Config(), PortPath::Bridge);
  Enable({1, 6});
  const WorkerRun run = Run();
  EXPECT_EQ(ItemResults(run.record, {1, 6}), Results(2, kResultPass));
  EXPECT_EQ(IdentifyTexts(), std::make_pair(std::string("TV7SERIAL0042"), std::string("Tolvane KWFAXX SSD")));
}

// Update mode keeps both the drive's serial and its old model.
TEST_F(DownloadLine, UpdateFirmwareModeKeepsTheDrivesOwnSerialAndModel) {
  Drive(Config(), PortPath::Bridge);
  Enable({1, 6});
  run_.settings.EnUpdateFirmwareMode = 1;
  const WorkerRun run = Run();
  EXPECT_EQ(ItemResults(run.record, {1, 6}), Results(2, kResultPass));
  EXPECT_EQ(run.record.serialNumber.str(), "TV0000000001");
  EXPECT_EQ(IdentifyTexts(), std::make_pair(std::string("TV0000000001"), std::string("Tolvane OLD MODEL SSD")));
}

// The base report name is already taken, so a new report would be named "(0)".
TEST_F(DownloadLine, TheDefectReportTakesAFreeNameAndStaysOnlyWithItsTable) {
  std::ofstream(directory_ / "TV7SERIAL0042_EB.txt") << "an earlier drive";
  Drive(Config(), PortPath::Bridge);
  Enable({6});
  ASSERT_EQ(Run().record.itemResult[6], kResultPass);
  // With the default part, enSaveDefectTable is off, so the download writes no report.
  EXPECT_FALSE(std::filesystem::exists(directory_ / "TV7SERIAL0042(0)_EB.txt")) << "no table, no report";

  devlib::FlashParams params = testsupport::EmulatedDrivesPart();
  params.enSaveDefectTable = 1;
  // Publishing again changes the parameters for the second drive only. The next test's SetUp
  // restores the defaults.
  devlib::PublishFlashParams(params);
  DriveConfig again = Config();
  again.path += "#again";
  Drive(again, PortPath::Bridge);
  ASSERT_EQ(Run().record.itemResult[6], kResultPass);
  EXPECT_GT(std::filesystem::file_size(directory_ / "TV7SERIAL0042(0)_EB.txt"), 0u);
  // The earlier drive's file is left untouched.
  std::ifstream earlier(directory_ / "TV7SERIAL0042_EB.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier drive");
}

// A kill at any moment of a download finds either no defect report or the
// whole one, never an empty or a cut file. The drive hangs at a command of
// the download, and the log folder is looked at then, as a kill there would
// leave it; then the hang ends by a stop or an unplug. Before the defect
// table was read there is no report, after it the whole one.
TEST_F(DownloadLine, AKillOrAnUnplugDuringDownloadFindsNoEmptyOrCutReport) {
  // Reports are on for the whole test.
  devlib::FlashParams params = testsupport::EmulatedDrivesPart();
  params.enSaveDefectTable = 1;
  devlib::PublishFlashParams(params);
  const std::filesystem::path report = directory_ / "TV7SERIAL0042_EB.txt";
  Drive(Config(), PortPath::Bridge);
  Enable({6});
  // A clean first run gives the whole report to compare against. It is then removed so each case
  // starts with an empty directory.
  ASSERT_EQ(Run().record.itemResult[6], kResultPass);
  const std::string whole = ReadText(report);
  ASSERT_FALSE(whole.empty());
  std::filesystem::remove(report);

  // Maps the name of every defect report in the directory to its full text.
  const auto reports = [this] {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      const std::string name = entry.path().filename().string();
      if (name.find("_EB.txt") != std::string::npos) found[name] = ReadText(entry.path());
    }
    return found;
  };
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> saved{{"TV7SERIAL0042_EB.txt", whole}};
  struct Case {
    const char* name;
    drivesim::FaultMatch hangAt;
    bool unplug;
    // Refers to none or saved, which outlive the cases array.
    const std::map<std::string, std::string>& left;
  };
  // The last table page is read before the defect table is kept; the first
  // page of the firmware is written after it.
  drivesim::FaultMatch tableRead;
  // Hangs on the last table page read, which comes before the defect table is kept.
  tableRead.subOp = 0x89;
  tableRead.page = 4;
  drivesim::FaultMatch firmwareWrite;
  // Hangs on firmware writes, which come after the report is written.
  firmwareWrite.subOp = 0x8A;
  const Case cases[] = {
      {"killed while the tables are read", tableRead, false, none},
      {"unplugged while the tables are read", tableRead, true, none},
      {"killed while the firmware is written", firmwareWrite, false, saved},
      {"unplugged while the firmware is written", firmwareWrite, true, saved},
  };
  // Gives each case's drive its own path.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveConfig config = Config();
    config.path += "#" + std::to_string(round++);
    drivesim::Drive& drive = Drive(config, PortPath::Bridge);
    drivesim::FaultRule hang;
    hang.kind = drivesim::FaultKind::Hang;
    hang.match = c.hangAt;
    drive.injectFault(hang);
    // Stays empty unless the timer fires, so the ASSERT below proves the drive really hung.
    std::optional<std::map<std::string, std::string>> atTheHang;
    platform::clock::Timer kill;
    const WorkerRun run = Run([&](std::stop_source& stop) {
      // The hang keeps the worker waiting on the port's time line, so this timer fires at that
      // point. It snapshots the reports and then ends the hang.
      kill = platform::clock::startTimer(PortTimeLine(kPort), 60'000, [&] {
        atTheHang = reports();
        if (c.unplug) {
          drive.unplug();
        } else {
          stop.request_stop();
        }
      });
    });
    ASSERT_TRUE(atTheHang.has_value()) << "the drive hung";
    EXPECT_EQ(*atTheHang, c.left);
    EXPECT_EQ(reports(), c.left) << "and after the download ended";
    // An unplug fails item 6, while a stop leaves it marked as running.
    if (c.unplug) {
      EXPECT_EQ(run.record.itemResult[6], kResultFail);
    } else {
      EXPECT_EQ(run.record.itemResult[6], kResultRunning) << "stopped in the download";
    }
    // Removes the reports this case left, so the next case starts empty again.
    for (const auto& [name, text] : reports()) std::filesystem::remove(directory_ / name);
  }
}

// --- Copy Image beside Download ----------------------------------------------

// A raw image of 2.5 blocks: a boot sector, then each sector numbered.
std::vector<std::uint8_t> RawImage() {
  // Two and a half blocks. With 128-sector blocks, as the copy test's W0, W128 and W256 show, that
  // is 320 sectors.
  std::vector<std::uint8_t> image(kImageBlockBytes * 5 / 2);
  for (std::size_t sector = 0; sector < image.size() / 512; ++sector) {
    // Puts each sector's index at byte 8 of the sector, in host byte order, so a misplaced sector
    // does not compare equal.
    std::memcpy(image.data() + sector * 512 + 8, &sector, sizeof sector);
  }
  // Bytes 0 and 1 are set after the loop. The loop only wrote from byte 8 of sector 0, so they are
  // not overwritten.
  image[0] = 0xEB;
  image[1] = 0x58;
  return image;
}

// The commands at the drive's SCSI front (or its bridge's) as short words:
// "W<lba>" WRITE (10), "R<lba>" READ (10), "F" FLUSH CACHE.
std::vector<std::string> TransferWords(drivesim::Drive& drive) {
  // Only the SCSI layer counts. Other layers are skipped.
  std::vector<std::string> words;
  for (const drivesim::WireEntry& entry : drive.wire().entries()) {
    if (entry.layer != drivesim::Layer::Scsi) continue;
    const std::vector<std::uint8_t>& cdb = entry.command;
    if (cdb.empty()) continue;
    // Reads the big-endian LBA from bytes 2–5, where READ (10) and WRITE (10) keep it. Shorter
    // commands get 0.
    const std::uint32_t lba = cdb.size() >= 6 ? std::uint32_t{cdb[2]} << 24 | std::uint32_t{cdb[3]} << 16 |
                                                    std::uint32_t{cdb[4]} << 8 | cdb[5]
                                              : 0;
    if (cdb[0] == 0x2A) words.push_back("W" + std::to_string(lba));
    if (cdb[0] == 0x28) words.push_back("R" + std::to_string(lba));
    // An ATA pass-through command carrying FLUSH CACHE in byte 9.
    if (cdb[0] == 0xA1 && cdb.size() > 9 && cdb[9] == 0xE7) words.push_back("F");
  }
  return words;
}

class CopyImageLine : public DownloadLine {
 protected:
  // Adds the image file to DownloadLine's setup and enables Download and Copy Image.
  void SetUp() override {
    DownloadLine::SetUp();
    image_ = RawImage();
    std::ofstream(directory_ / "line.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
    // A bare name, which resolves to the file just written in the test directory.
    run_.settings.CopyImagePath.assign("line.img");  // beside the program
    Enable({6, 12});
  }

  // A fresh drive for each path or case. The name suffix keeps their paths apart.
  static DriveConfig ConfigFor(PortPath path, const std::string& name) {
    DriveConfig config = DriveFor(path, kPort);
    config.tablesBuilt = true;
    config.loaderHeader = true;
    config.path += "#" + name;
    return config;
  }

  std::vector<std::uint8_t> image_;
};

// The image lands, then the drive's cache is pushed out (two reads past the
// boot area on the controller's own USB interface, two FLUSH CACHEs behind a
// bridge) before the boot sector is read back.
TEST_F(CopyImageLine, WritesTheImagePushesTheCacheAndReadsTheBootSectorBack) {
  // Runs once on each path, each time with its own drive.
  for (const PortPath path : {PortPath::OwnUsb, PortPath::Bridge}) {
    SCOPED_TRACE(path == PortPath::OwnUsb ? "own USB" : "bridge");
    drivesim::Drive& drive = Drive(ConfigFor(path, path == PortPath::OwnUsb ? "usb" : "bridge"), path);
    const WorkerRun run = Run();
    ASSERT_EQ(ItemResults(run.record, {6, 12}), Results(2, kResultPass)) << run.record.errorCode;
    // The last write carries half a block of image and half a block of zeros, so the 384 sectors
    // compare against the image padded to three blocks.
    std::vector<std::uint8_t> padded = image_;
    padded.resize(3 * kImageBlockBytes, 0);
    EXPECT_EQ(drive.userSectors(0, 384), padded) << "the short last block is padded with zeros";
    const std::vector<std::string> words = TransferWords(drive);
    const std::vector<std::string> pushed =
        path == PortPath::OwnUsb ? std::vector<std::string>{"R500", "R500"} : std::vector<std::string>{"F", "F"};
    // Writes at LBA 0, 128 and 256, then the two cache pushes, then the read-back of sector 0.
    std::vector<std::string> expected{"W0", "W128", "W256"};
    expected.insert(expected.end(), pushed.begin(), pushed.end());
    expected.push_back("R0");
    ASSERT_GE(words.size(), expected.size());
    // Only the last words are compared, so earlier transfers from Download do not matter.
    EXPECT_EQ(std::vector<std::string>(words.end() - static_cast<std::ptrdiff_t>(expected.size()), words.end()),
              expected);
  }
}

// Each way the copy can fail costs item 12, with no detail for the error
// dialog, and says why in the debug output.
TEST_F(CopyImageLine, EachFailureIsCodeTwelveWithoutDetail) {
  // From the `skip`+1st command of that opcode on.
  const auto failing = [](std::uint8_t opcode, int skip, drivesim::FaultKind kind) {
    // Builds a rule that fails every command with the given opcode after the first skip ones, in
    // the given way.
    drivesim::FaultRule rule;
    rule.kind = kind;
    rule.match.scsiOpcode = opcode;
    rule.skip = skip;
    rule.times = -1;
    return rule;
  };
  struct Case {
    const char* name;
    std::function<void(devlib::SettingsRecord&, drivesim::Drive&)> arrange;
    const char* said;
  };
  // One row per way the copy fails, each with the debug text it should produce.
  const Case cases[] = {
      {"no image file",
       [](devlib::SettingsRecord& settings, drivesim::Drive&) { settings.CopyImagePath.assign("missing.img"); },
       "missing.img cannot be opened"},
      {"a write fails in the middle",
       [&](devlib::SettingsRecord&, drivesim::Drive& drive) {
         // skip 1 spares the write at LBA 0 and fails from the write at LBA 128 on.
         drive.injectFault(failing(0x2A, 1, drivesim::FaultKind::TransportFailure));
       },
       "the write at LBA 128 failed"},
      // Past the two reads that push the cache out, whose results are not looked at.
      {"the boot sector cannot be read back",
       [&](devlib::SettingsRecord&, drivesim::Drive& drive) {
         // skip 2 spares the two cache-push reads, so the boot sector read is the first to fail.
         drive.injectFault(failing(0x28, 2, drivesim::FaultKind::TransportFailure));
       },
       "the boot sector cannot be read back"},
      {"the image did not land",
       [&](devlib::SettingsRecord&, drivesim::Drive& drive) {
         // The same read succeeds but returns zeros, so the compare with the image fails.
         drive.injectFault(failing(0x28, 2, drivesim::FaultKind::ZeroReply));
       },
       "differs from the image"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drivesim::Drive& drive = Drive(ConfigFor(PortPath::OwnUsb, std::to_string(round++)), PortPath::OwnUsb);
    // Reset on each round, because the first case points the setting at a missing file.
    run_.settings.CopyImagePath.assign("line.img");
    c.arrange(run_.settings, drive);
    platform::debug::CaptureSink debug;
    const WorkerRun run = Run();
    // Download still passes, and only item 12 fails.
    EXPECT_EQ(ItemResults(run.record, {6, 12}), (Results{kResultPass, kResultFail}));
    EXPECT_EQ(run.record.errorCode, 12u);
    EXPECT_EQ(run.record.shownItem, 12u);
    EXPECT_TRUE(AllZero(Detail(12)));
    EXPECT_TRUE(debug.contains(c.said)) << ::testing::PrintToString(debug.lines());
  }
}

// The checks after the identity collection, through the worker: what the
// download wrote is what the drive says; a firmware version the settings do
// not expect fails item 16 and every later enabled check gets -1 unrun.
TEST_F(DownloadLine, TheIdentityChecksReadWhatTheDownloadWrote) {
  // Download writes the version. Item 16 compares it with the settings, and items 20 and 22 follow
  // a failure there.
  const std::vector<int> items{6, 15, 16, 20, 22};
  for (const bool expectedVersion : {true, false}) {
    SCOPED_TRACE(expectedVersion ? "the version expected" : "another version");
    DriveConfig config = Config();
    config.path += expectedVersion ? "#a" : "#b";
    Drive(config, PortPath::Bridge);
    Enable({6, 15, 16, 20, 22});
    // The download writes the selected part's firmware version; the check expects the settings' one.
    devlib::FlashParams params = testsupport::EmulatedDrivesPart();
    // The version the download writes into the drive.
    params.firmwareVer.assign("TV1.0.07");
    devlib::PublishFlashParams(params);
    run_.settings.FirmwareVer.assign(expectedVersion ? "TV1.0.07" : "TV9.9.99");
    run_.settings.SnCheckPattern = 1;
    run_.settings.SnCheckValue.assign("TV7SERIAL0042");
    // A 13-character mask, one '#' per character of the assigned serial.
    run_.settings.SnCheckMask.assign("#############");
    const WorkerRun run = Run();
    if (expectedVersion) {
      EXPECT_EQ(ItemResults(run.record, items), Results(items.size(), kResultPass)) << run.record.errorCode;
      EXPECT_EQ(run.record.finalResult, kResultPass);
    } else {
      // A wrong version fails item 16 and both later checks, while Download and item 15 still
      // pass.
      EXPECT_EQ(ItemResults(run.record, items),
                (Results{kResultPass, kResultPass, kResultFail, kResultFail, kResultFail}));
      EXPECT_EQ(run.record.errorCode, 16u);
      EXPECT_EQ(run.record.shownItem, 16u);
    }
  }
}
}  // namespace
}  // namespace fleetburn
