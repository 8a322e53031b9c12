// The port board: each panel's state for every state and result of a port,
// the yield counting, the "?" button, START's rule, Reset Yield, and how a
// port's run ends (its watchdog, the abort button, its own end) on the fast
// clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/private_profile.h"
#include "station/port_board.h"
#include "station/port_stop.h"
#include "station/test_items.h"

namespace fleetburn {
namespace {

// Keeps the latest view of each port, growing the vector to the highest port index seen. This lets
// a test compare what the window received with what the board holds.
class RecordingBoardView final : public BoardView {
 public:
  void panelChanged(int port, const PanelView& view) override {
    if (port >= static_cast<int>(panels.size())) panels.resize(static_cast<std::size_t>(port) + 1);
    panels[static_cast<std::size_t>(port)] = view;
  }
  void yieldChanged(const std::string& text) override { yield = text; }

  std::vector<PanelView> panels;
  std::string yield;
};

// An active port with chip type 10. With no serial number set, its caption shows the capacity,
// "1234 MB".
PortRecord Active(std::uint32_t capacityMB = 1234) {
  PortRecord r;
  r.hubState = 1;
  r.active = 1;
  r.chipType = 10;
  r.capacityMB = capacityMB;
  return r;
}

// countResult is set equal to finalResult, which makes the result waiting to be counted. The next
// redraw adds it to the yield and sets countResult to 0.
PortRecord Finished(std::int32_t finalResult, std::uint32_t shownItem = 0) {
  PortRecord r = Active();
  r.serialNumber.assign("SN0001");
  r.finalResult = finalResult;
  r.countResult = finalResult;
  r.errorCode = shownItem;
  r.shownItem = shownItem;
  return r;
}

// The item at shownItem is marked failed only when it is at most 28, so a shown item such as 31
// gets no item mark.
PortRecord FailedWith(std::uint32_t shownItem, std::uint32_t failKind = 0, std::uint32_t subError = 0) {
  PortRecord r = Finished(-1, shownItem);
  r.failKind = failKind;
  r.subError = subError;
  if (shownItem <= 28) r.itemResult[shownItem] = -1;
  return r;
}

PortRecord TemperatureFail(std::uint32_t item, std::int8_t temperature) {
  PortRecord r = FailedWith(item);
  r.temperature = temperature;
  return r;
}

// An R/W failure on a port whose temperature check was still to come: the
// items after the failure are marked -1 too.
PortRecord ReadWriteFailBeforeTemperature() {
  // Item 8, the R/W test, failed, and item 13 is also marked -1 with a temperature set. The
  // caption still names the R/W failure, not a temperature failure.
  PortRecord r = FailedWith(8);
  r.itemResult[13] = -1;
  r.temperature = 44;
  return r;
}

// Item 8 is marked 2, running, before mark applies the time-out or the abort. countResult stays 0,
// so these rows add nothing to the yield.
PortRecord Stopped(void (*mark)(PortRecord&)) {
  PortRecord r = Active();
  r.serialNumber.assign("SN0001");
  r.itemResult[8] = 2;  // it was running the R/W test
  mark(r);
  return r;
}

// hubState 0 shows as no device; hubState 1 on an inactive port shows "Not KW".
PortRecord Inactive(std::uint32_t hubState) {
  PortRecord r;
  r.hubState = hubState;
  return r;
}

PortRecord WithUid() {
  PortRecord r = Active();
  r.uniqueId.assign("5000C500A1B2C3D4");
  return r;
}

// The expected panel after one redraw. A row that keeps "Dram Test" and gauge 40 shows that the
// redraw left that caption and gauge alone.
struct StateRow {
  const char* name;
  PortRecord record;
  bool shown;
  PanelColour colour;
  const char* caption;  // the panel showed "Dram Test" before the redraw
  const char* yield;    // the counters after one redraw, from 0 / 0
  int gauge;            // the gauge stood at 40 before the redraw
  const char* snText;
  const char* uidText;
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const StateRow& row, std::ostream* out) { *out << row.name; }

class BoardState : public ::testing::TestWithParam<StateRow> {};

TEST_P(BoardState, ShowsItsColourCaptionCountersAndGauge) {
  const StateRow& row = GetParam();
  RecordingBoardView view;
  PortBoard board(1, &view);
  PortRecordTable table{};
  table[0].active = 1;
  table[0].capacityMB = 1;
  devlib::SettingsRecord counters{};
  // The first redraw shows an active port, so the panel exists before the gauge and caption are
  // set on it.
  board.UpdateDrawPanel(table, 1, counters);
  board.SetGauge(0, 40);
  board.SetCaption(0, "Dram Test");  // as a worker shows the item it runs

  table[0] = row.record;
  // The counters start at 0 / 0 here, so the yield a row expects comes from this redraw alone.
  board.UpdateDrawPanel(table, 1, counters);

  const PanelView& panel = board.panel(0);
  EXPECT_EQ(panel.shown, row.shown);
  EXPECT_EQ(panel.colour, row.colour);
  EXPECT_EQ(panel.caption, row.caption);
  EXPECT_EQ(board.yieldText(), row.yield);
  EXPECT_EQ(panel.gauge, row.gauge);
  EXPECT_EQ(panel.snText, row.snText);
  EXPECT_EQ(panel.uidText, row.uidText);
  EXPECT_EQ(panel.cycle, CycleGauge{}) << "only the read/write test shows the cycle gauge";
  ASSERT_EQ(view.panels.size(), 1u);
  EXPECT_EQ(view.panels[0], panel) << "the window shows what the board holds";
  EXPECT_EQ(view.yield, row.yield);
}

using C = PanelColour;
// An active port without a serial resets its gauge to 0 and shows its capacity. With a serial but
// finalResult 0, it keeps the worker's caption and gauge.
INSTANTIATE_TEST_SUITE_P(
    Rows, BoardState,
    ::testing::Values(
        StateRow{"NoDevice", Inactive(0), false, C::ButtonFace, "Dram Test", "0 / 0", 40, "", ""},
        StateRow{"NotRecognised", Inactive(1), false, C::ButtonFace, "Not KW", "0 / 0", 40, "", ""},
        StateRow{"ActiveWithoutSerial", Active(), true, C::Yellow, "1234 MB", "0 / 0", 0, "", ""},
        StateRow{"ActiveWithUid", WithUid(), true, C::Yellow, "1234 MB", "0 / 0", 0, "", "5000C500A1B2C3D4"},
        StateRow{"RunningWithSerial", Finished(0), true, C::Yellow, "Dram Test", "0 / 0", 40, "SN0001", ""},
        StateRow{"Passed", Finished(1), true, C::Lime, "Pass", "1 / 1", 40, "SN0001", ""},
        StateRow{"FailedItem", FailedWith(1), true, C::Red, "Flash Module Test Fail (M00)", "0 / 1", 40, "SN0001", ""},
        StateRow{"FailedWithSubError", FailedWith(3, 1, 7), true, C::Red, "Fail (B00)(07)", "0 / 1", 40, "SN0001", ""},
        StateRow{"FailedWithoutSubError", FailedWith(5, 2), true, C::Red, "Fail (C00)(- -)", "0 / 1", 40, "SN0001", ""},
        StateRow{"TemperatureBelowZero", TemperatureFail(13, -5), true, C::Red, "Fail (Q09), Temperature:-5", "0 / 1",
                 40, "SN0001", ""},
        StateRow{"QcTemperature", TemperatureFail(28, 71), true, C::Red, "Fail (Q09), Temperature:71", "0 / 1", 40,
                 "SN0001", ""},
        StateRow{"ReadWriteFailBeforeTheTemperatureItem", ReadWriteFailBeforeTemperature(), true, C::Red,
                 "R/W Test Fail (E00)", "0 / 1", 40, "SN0001", ""},
        StateRow{"TimedOut", Stopped(MarkTimedOut), true, C::Red, " Fail (T00)", "0 / 0", 40, "SN0001", ""},
        StateRow{"Aborted", Stopped(MarkAborted), true, C::Red, "Preformat Fail (C00)", "0 / 0", 40, "SN0001", ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(BoardColours, AreTheBoardsFourColours) {
  // The values are 0xRRGGBB.
  EXPECT_EQ(PanelColourRgb(PanelColour::Yellow), 0xFFFF00u);
  EXPECT_EQ(PanelColourRgb(PanelColour::Lime), 0x00FF00u);
  EXPECT_EQ(PanelColourRgb(PanelColour::Red), 0xFF0000u);
  EXPECT_EQ(PanelColourRgb(PanelColour::ButtonFace), 0xF0F0F0u);
}

// --- Counting into the yield -------------------------------------------------

TEST(BoardCounting, AFinishedPortCountsOnceWhicheverRedrawComesFirst) {
  // Port 0 passed, port 1 failed on item 8 and port 2 timed out. Redrawing twice still counts
  // once: the total goes from 10 to 12 (the pass and the fail, not the time-out), the passes from
  // 9 to 10, and the yield reads passes / total.
  PortBoard board(3);
  PortRecordTable table{};
  table[0] = Finished(1);
  table[1] = Finished(-1, 8);
  table[2] = Stopped(MarkTimedOut);
  devlib::SettingsRecord counters{};
  counters.TotalTestCount = 10;
  counters.NumberOfPass = 9;
  board.UpdateDrawPanel(table, 3, counters);
  board.UpdateDrawPanel(table, 3, counters);
  EXPECT_EQ(counters.TotalTestCount, 12u);
  EXPECT_EQ(counters.NumberOfPass, 10u);
  EXPECT_EQ(table[0].countResult, 0);
  EXPECT_EQ(board.yieldText(), "10 / 12");
}

TEST(BoardCounting, AnInactivePortIsNotCounted) {
  PortBoard board(1);
  PortRecordTable table{};
  table[0] = Finished(1);
  table[0].active = 0;
  devlib::SettingsRecord counters{};
  board.UpdateDrawPanel(table, 1, counters);
  EXPECT_EQ(counters.TotalTestCount, 0u);
  // An inactive port is skipped, so its result stays waiting in countResult.
  EXPECT_EQ(table[0].countResult, 1);
}

// During a run a port without a serial keeps its progress on other ports' redraws.
TEST(BoardCounting, TheGaugeStaysDuringARun) {
  PortBoard board(1);
  PortRecordTable table{};
  table[0] = Active();
  devlib::SettingsRecord counters{};
  board.SetGauge(0, 55);
  // The fourth argument true keeps the gauge of an active port without a serial; false resets it
  // to 0.
  board.UpdateDrawPanel(table, 1, counters, true);
  EXPECT_EQ(board.panel(0).gauge, 55);
  board.UpdateDrawPanel(table, 1, counters, false);
  EXPECT_EQ(board.panel(0).gauge, 0);
}

// Ports found beyond the panels built at start-up are skipped.
TEST(BoardCounting, APortWithoutAPanelIsCountedButNotShown) {
  RecordingBoardView view;
  // Two panels are built, but the port count of 4 passed to the redraw still lets port 3 be
  // counted. The view only ever receives the two panels.
  PortBoard board(2, &view);
  PortRecordTable table{};
  table[3] = Finished(1);
  devlib::SettingsRecord counters{};
  board.UpdateDrawPanel(table, 4, counters);
  EXPECT_EQ(counters.NumberOfPass, 1u);
  EXPECT_EQ(view.panels.size(), 2u);
  EXPECT_FALSE(board.panel(3).shown);
}

// --- Buttons -----------------------------------------------------------------

struct DetailCase {
  int presentCount;
  std::uint32_t active;
  std::uint32_t errorCode;
  DetailChoice choice;
};

// MyBitBtnClick reads PortTable and sets SelectedPort, both shared globals, so they are cleared
// after each case.
class DetailButton : public ::testing::TestWithParam<DetailCase> {
 protected:
  void TearDown() override {
    PortTable.fill(PortRecord{});
    SelectedPort = 0;
  }
};

TEST_P(DetailButton, OpensTheErrorOrTheDetailDialog) {
  PortTable[6].active = GetParam().active;
  PortTable[6].errorCode = GetParam().errorCode;
  EXPECT_EQ(MyBitBtnClick(6, GetParam().presentCount), GetParam().choice);
  // SelectedPort is one-based: port index 6 gives 7.
  EXPECT_EQ(SelectedPort, 7) << "set in every case";
}

// No ports present, or an inactive port, opens nothing. A non-zero error code such as 3 or 31
// opens the error dialog, and a zero code opens the detail dialog.
INSTANTIATE_TEST_SUITE_P(Cases, DetailButton,
                         ::testing::Values(DetailCase{0, 1, 3, DetailChoice::Nothing},
                                           DetailCase{4, 0, 3, DetailChoice::Nothing},
                                           DetailCase{4, 1, 3, DetailChoice::ErrorDialog},
                                           DetailCase{4, 1, 31, DetailChoice::ErrorDialog},
                                           DetailCase{4, 1, 0, DetailChoice::DetailDialog}));

TEST(StartRule, NeedsTheSupportFilesAndTheConnectCheck) {
  for (const bool supportFiles : {false, true}) {
    for (const int connect : {0, 2}) {
      for (const int active : {2, 3}) {
        // A connect count of 0 disables the check. Otherwise the count must equal the active
        // ports: connect 2 with active 3 is refused, connect 2 with active 2 is allowed.
        const bool expected = supportFiles && (connect == 0 || connect == active);
        EXPECT_EQ(StartAllowed(supportFiles, connect, active), expected)
            << supportFiles << " " << connect << " " << active;
      }
    }
  }
}

class ResetYield : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path joins the random seed and the test name, so each test gets its own directory; any
    // leftover from an earlier run is removed first.
    directory = std::filesystem::path(::testing::TempDir()) /
                ("reset_yield_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  std::filesystem::path directory;
};

TEST_F(ResetYield, ClearsBothCountersShowsThemAndWritesThemToVadidLog) {
  const std::filesystem::path log = directory / "VADID.log";
  // The log has CRLF lines and a second section. The reset must rewrite the two counters and leave
  // [Other] untouched.
  std::ofstream(log) << "[TestRecord]\r\nTotalTestCount=12\r\nNumberOfPass=10\r\n[Other]\r\nKey=kept\r\n";
  RecordingBoardView view;
  PortBoard board(1, &view);
  devlib::SettingsRecord counters{};
  counters.TotalTestCount = 12;
  counters.NumberOfPass = 10;
  ASSERT_TRUE(board.ResetYieldBtnClick(counters, log));
  EXPECT_EQ(counters.TotalTestCount, 0u);
  EXPECT_EQ(counters.NumberOfPass, 0u);
  EXPECT_EQ(view.yield, "0 / 0");
  EXPECT_EQ(platform::profile::readInt("TestRecord", "TotalTestCount", -1, log), 0);
  EXPECT_EQ(platform::profile::readInt("TestRecord", "NumberOfPass", -1, log), 0);
  EXPECT_EQ(platform::profile::readString("Other", "Key", "", log), "kept");
}

TEST_F(ResetYield, ReportsALogThatCannotBeWritten) {
  devlib::SettingsRecord counters{};
  counters.TotalTestCount = 3;
  PortBoard board(1);
  // The directory does not exist, so the log cannot be written and the click returns false.
  EXPECT_FALSE(board.ResetYieldBtnClick(counters, directory / "missing" / "VADID.log"));
  EXPECT_EQ(counters.TotalTestCount, 0u) << "the counters are reset all the same";
}

// --- How a port's run ends ---------------------------------------------------

class RunEnds : public ::testing::Test {
 protected:
  void TearDown() override {
    // Watchdogs are killed before PortTable is cleared, so no expiry reaches a later test.
    watchdogs.KillAll();
    PortTable.fill(PortRecord{});
  }

  // A worker on the port's time line, hanging in a command until stopped.
  std::jthread HangingWorker(int port, std::stop_token stop) {
    // The worker sleeps on the port's own time line of the fast clock, and only a stop request
    // ends it. Joining it therefore proves the watchdog issued the stop.
    return std::jthread([port, stop] {
      const platform::clock::ScopedTimeLine bind(PortTimeLine(port));
      platform::clock::waitUntilStopped(stop);
    });
  }

  std::vector<int> Expired() {
    const std::lock_guard lock(mutex);
    return expired;
  }

  // Members are destroyed in reverse order. The watchdogs go first, before the mutex and vector
  // their callback uses, and the fast clock goes last.
  platform::clock::ScopedFastClock clock;
  PortRunControl control;
  std::mutex mutex;
  std::vector<int> expired;
  // The callback takes the lock because the test thread reads expired through Expired().
  PortWatchdogs watchdogs{control, [this](int id) {
                            const std::lock_guard lock(mutex);
                            expired.push_back(id);
                          }};
};

TEST_F(RunEnds, TheWatchdogStopsAHangingWorkerAndMarksItsPortTimedOut) {
  PortTable[4] = Active();
  PortTable[4].itemResult[8] = 2;
  devlib::SettingsRecord counters{};
  // Begin hands out a token that can be stopped only when the run really began. A refused Begin
  // returns a token without that possibility, as the later tests show.
  const std::stop_token stop = control.Begin(4);
  ASSERT_TRUE(stop.stop_possible());
  watchdogs.Arm(4, 600000);
  std::jthread worker = HangingWorker(4, stop);
  worker.join();  // ends only through the watchdog's stop

  EXPECT_EQ(Expired(), std::vector<int>{5}) << "timer id = port index + 1";
  EXPECT_EQ(control.State(4), PortRunState::Stopped);
  EXPECT_FALSE(control.Finish(4)) << "a late worker publishes nothing";
  // Handling timer 5 marks port 4 timed out, with error and shown item 31 and final result -1. The
  // port board then shows this as " Fail (T00)".
  EXPECT_TRUE(watchdogs.WMTimer(5, PortTable, 10));
  EXPECT_EQ(PortTable[4].errorCode, 31u);
  EXPECT_EQ(PortTable[4].shownItem, 31u);
  EXPECT_EQ(PortTable[4].finalResult, -1);
  EXPECT_EQ(PortTable[4].itemResult[8], 2) << "the item it was running stays marked running";
  EXPECT_FALSE(watchdogs.WMTimer(5, PortTable, 10)) << "marked once";

  PortBoard board(10);
  board.UpdateDrawPanel(PortTable, 10, counters);
  EXPECT_EQ(board.panel(4).caption, " Fail (T00)");
  // The time-out mark sets no countResult, so the yield stays unchanged.
  EXPECT_EQ(counters.TotalTestCount, 0u) << "not counted";
}

TEST_F(RunEnds, AnExpiryAfterTheWorkerEndedChangesNothing) {
  PortTable[2] = Finished(1);
  ASSERT_TRUE(control.Begin(2).stop_possible());
  watchdogs.Arm(2, 1000);
  // The worker finishes before the 1000 ms watchdog expires, which leaves the port Ended.
  ASSERT_TRUE(control.Finish(2));
  {
    const platform::clock::ScopedTimeLine bind(PortTimeLine(2));
    // Sleeping 2000 ms on port 2's time line lets its 1000 ms watchdog expire.
    platform::clock::sleepMs(2000);
  }
  EXPECT_EQ(Expired(), std::vector<int>{3});
  EXPECT_FALSE(watchdogs.WMTimer(3, PortTable, 10));
  EXPECT_EQ(PortTable[2].finalResult, 1);
  EXPECT_EQ(PortTable[2].countResult, 1);
  EXPECT_EQ(control.State(2), PortRunState::Ended);
}

TEST_F(RunEnds, IdsOfNoPortAreIgnored) {
  // With 10 ports, only ids 1 to 10 name a port. Id 51 is the rescan timer's id in the hot-plug
  // tests.
  for (const int id : {0, 11, 51, -3}) EXPECT_FALSE(watchdogs.WMTimer(id, PortTable, 10)) << id;
}

TEST_F(RunEnds, AKilledWatchdogNeverFires) {
  ASSERT_TRUE(control.Begin(1).stop_possible());
  watchdogs.Arm(1, 1000);
  watchdogs.Kill(1);
  {
    const platform::clock::ScopedTimeLine bind(PortTimeLine(1));
    platform::clock::sleepMs(5000);
  }
  EXPECT_TRUE(Expired().empty());
  EXPECT_TRUE(control.Running(1));
}

TEST_F(RunEnds, AbortStopsOnlyTheRunningWorkers) {
  PortTable[0] = Active();
  PortTable[1] = Finished(1);
  PortTable[3] = Active();
  const std::stop_token running = control.Begin(0);
  ASSERT_TRUE(control.Begin(1).stop_possible());
  ASSERT_TRUE(control.Finish(1));
  watchdogs.Arm(0, 1000);

  // Only port 0 was running, so one worker is stopped. It is marked failed at item 5 with
  // countResult 0, so the abort adds nothing to the yield.
  EXPECT_EQ(SpeedButton9Click(control, watchdogs, PortTable, 10), 1);
  EXPECT_TRUE(running.stop_requested());
  EXPECT_EQ(PortTable[0].itemResult[5], -1);
  EXPECT_EQ(PortTable[0].errorCode, 5u);
  EXPECT_EQ(PortTable[0].finalResult, -1);
  EXPECT_EQ(PortTable[0].shownItem, 5u);
  EXPECT_EQ(PortTable[0].countResult, 0);
  EXPECT_EQ(PortTable[1].finalResult, 1) << "an ended port keeps its results";
  EXPECT_EQ(PortTable[1].errorCode, 0u);
  EXPECT_EQ(PortTable[3].errorCode, 0u) << "no worker ran there";
  {
    const platform::clock::ScopedTimeLine bind(PortTimeLine(0));
    platform::clock::sleepMs(5000);
  }
  EXPECT_TRUE(Expired().empty()) << "its watchdog was killed";
}

TEST_F(RunEnds, AStoppedPortStartsAgainOnlyAfterReset) {
  // A second Begin is refused while the first run lasts, and Stop succeeds only once. After Stop,
  // Begin stays refused until Reset, and an index past the table, such as 99, is always refused.
  ASSERT_TRUE(control.Begin(7).stop_possible());
  EXPECT_FALSE(control.Begin(7).stop_possible()) << "its worker still runs";
  ASSERT_TRUE(control.Stop(7));
  EXPECT_FALSE(control.Stop(7));
  EXPECT_FALSE(control.Begin(7).stop_possible());
  control.Reset(7);
  EXPECT_TRUE(control.Begin(7).stop_possible());
  EXPECT_FALSE(control.Begin(99).stop_possible());
}

// The watchdog and the worker's own end race: exactly one of them decides.
TEST_F(RunEnds, TheWorkersEndAndItsStopDecideOnce) {
  // Two hundred rounds race Finish against Stop. The jthreads join at the end of the inner block,
  // and exactly one of the two calls may return true.
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(control.Begin(9).stop_possible());
    bool finished = false;
    bool stopped = false;
    {
      std::jthread worker([&] { finished = control.Finish(9); });
      std::jthread stopper([&] { stopped = control.Stop(9); });
    }
    EXPECT_NE(finished, stopped) << round;
    control.Reset(9);
  }
}

}  // namespace
}  // namespace fleetburn
