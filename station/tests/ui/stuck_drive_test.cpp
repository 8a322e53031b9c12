// A drive that stops answering the way a real one does: its command is
// stuck where no stop reaches it (inside the kernel, until the command's own
// time-out, 300 s on the USB path), on the port's time line, which the test
// moves. Through Fleetburn's window with the real workers: closing during a
// run, during the run's rescan and during a scan, START after the stuck
// port's watchdog, and the start-up that ends above 50 ports; the window's
// loop never stands still, and each ends within its bound.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "devlib/port_io.h"
#include "platform/private_profile.h"
#include "station_run.h"

namespace fleetburn::ui {
namespace {

constexpr std::uint64_t kUsbCommandTimeOutMs = 300000;
constexpr std::uint64_t kThreadBoundMs = std::chrono::milliseconds(kThreadEndBound).count();

class StuckDrive : public StationRun {
 protected:
  void SetUp() override {
    StationRun::SetUp();
    WriteProductionStation();
  }
  void TearDown() override {
    // A thread left behind ends with its drive's unplug, before the line goes.
    if (line != nullptr) {
      for (drivesim::Drive* drive : line->drives()) drive->unplug();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int port = 0; port < 4; ++port) {
      while (devlib::PortWorkerAlive(port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    StationRun::TearDown();
  }

  // Drive n's command that `match` takes, after `skip` of them, sticks.
  void Stick(int n, drivesim::FaultMatch match, int skip = 0) {
    drivesim::FaultRule stuck;
    stuck.kind = drivesim::FaultKind::Stuck;
    stuck.match = match;
    stuck.skip = skip;
    line->drive(UsbDrivePath(n))->injectFault(stuck);
  }
  // A worker's first wait on its controller: a read, 300 s on the USB path.
  static drivesim::FaultMatch StatusRead() {
    drivesim::FaultMatch match;
    match.subOp = 0x86;
    return match;
  }
  // Until drive n has taken its `count`th command that `takes` picks since
  // the wire log was cleared.
  bool Took(int n, std::size_t count, const std::function<bool(const std::vector<std::uint8_t>&)>& takes) {
    drivesim::Drive& drive = *line->drive(UsbDrivePath(n));
    return QTest::qWaitFor(
        [&] {
          const auto entries = drive.wire().entries(drivesim::Layer::Scsi);
          return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& entry) {
                   return takes(entry.command);
                 })) >= count;
        },
        10000);
  }
  bool TookInquiries(int n, std::size_t count) {
    return Took(n, count, [](const auto& cdb) { return !cdb.empty() && cdb[0] == 0x12; });
  }
  bool TookStatusRead(int n) {
    return Took(n, 1, [](const auto& cdb) { return cdb.size() > 2 && cdb[0] == 0xFF && cdb[2] == 0x86; });
  }
  static drivesim::FaultMatch Inquiry() {
    drivesim::FaultMatch match;
    match.scsiOpcode = 0x12;
    return match;
  }

  // Closes the window and lets its bound for the drives' threads pass: the
  // window shows until then, its loop running.
  void CloseWithinTheBound(TMainForm& form) {
    form.close();
    QTest::qWait(100);
    EXPECT_TRUE(form.isVisible()) << "the close waits for the stuck thread its bound";
    ElapseStation(kThreadBoundMs);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 10000)) << "the close never came";
  }

  static void ExpectTheLoopRan(const LoopGapMeter& gaps) {
    std::printf("longest gap between 10 ms ticks: %lld ms\n", static_cast<long long>(gaps.longest()));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(gaps.longest(), LoopGapMeter::kBusyMachineBound);
#endif
  }
};

TEST_F(StuckDrive, ClosingDuringARunWritesTheRunAndLeavesTheStuckWorkerBehind) {
  auto form = Open(ProductionLine(4, 3));
  Stick(2, StatusRead());
  line->drive(UsbDrivePath(2))->wire().clear();
  const LoopGapMeter gaps;
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(TookStatusRead(2));
  ASSERT_TRUE(Ended(*form, 0));
  ASSERT_TRUE(Ended(*form, 2));
  ASSERT_TRUE(form->runEngine()->running()) << "port 2 is stuck";

  CloseWithinTheBound(*form);
  ExpectTheLoopRan(gaps);
  EXPECT_EQ(PortTable[1].errorCode, 5u) << "stopped as by the abort button";
  EXPECT_NE(LogField(*form, 1, "Result"), "") << "its row was written";
  EXPECT_TRUE(devlib::PortWorkerAlive(1)) << "the stuck worker was left behind, not waited for";
}

TEST_F(StuckDrive, StartAfterTheStuckPortsWatchdogWaitsForNothingAndRefusesOnlyWhileItIsHeld) {
  // A watchdog of a minute, shorter than the stuck command's 300 s.
  ASSERT_TRUE(platform::profile::writeString("Setting", "TimeOut", "1", dir / "DODEVUDU.ini"));
  auto form = Open(ProductionLine(4, 3));
  Stick(2, StatusRead());
  line->drive(UsbDrivePath(2))->wire().clear();
  const LoopGapMeter gaps;
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(TookStatusRead(2));
  ASSERT_TRUE(Ended(*form, 0));
  ASSERT_TRUE(Ended(*form, 2));
  ElapsePort(1, 60000);
  ASSERT_TRUE(RunEnds(*form));
  EXPECT_EQ(form->board()->panel(1).caption, " Fail (T00)");

  prompt->takeMessages();
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(form->runEngine()->running());
  EXPECT_EQ(prompt->takeMessages(),
            std::vector<std::string>{"Port 2 is still ending its last run. Press START again once it has stopped."});
  EXPECT_TRUE(form->ExecuteBtn->isEnabled());
  ExpectTheLoopRan(gaps);

  // The kernel gives the command up at its own time-out: the port is free.
  ElapsePort(1, kUsbCommandTimeOutMs - 60000);
  ASSERT_TRUE(QTest::qWaitFor([] { return !devlib::PortWorkerAlive(1); }, 10000));
  QApplication::processEvents();
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form)) << Messages();
  EXPECT_EQ(form->board()->panel(1).caption, "Pass");
}

// START's partition check asks the drive's INQUIRY once; the run's rescan's sticks.
TEST_F(StuckDrive, ClosingDuringTheRunsRescanCallsTheRunOffAndClosesWithinTheBound) {
  auto form = Open(ProductionLine(4, 3));
  Stick(2, Inquiry(), 1);
  line->drive(UsbDrivePath(2))->wire().clear();
  const LoopGapMeter gaps;
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(TookInquiries(2, 2)) << "the rescan's INQUIRY came";
  ASSERT_TRUE(form->scanner().scanning());
  CloseWithinTheBound(*form);
  ExpectTheLoopRan(gaps);
  EXPECT_FALSE(fs::exists(form->resultLog().LogPath)) << "no port ran";
}

TEST_F(StuckDrive, ClosingDuringAScanClosesWithinTheBound) {
  auto form = Open(ProductionLine(4, 3));
  Stick(2, Inquiry());
  line->drive(UsbDrivePath(2))->wire().clear();
  const LoopGapMeter gaps;
  form->RefreshBtn->click();
  ASSERT_TRUE(TookInquiries(2, 1));
  ASSERT_TRUE(form->scanner().scanning());
  CloseWithinTheBound(*form);
  ExpectTheLoopRan(gaps);
}

// Opening one path blocks its caller, whatever stop comes, until released:
// a device node that a wedged drive holds.
class BlockedOpen final : public platform::storage::Backend {
 public:
  BlockedOpen(std::shared_ptr<platform::storage::Backend> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  platform::storage::OpenOutcome open(std::string_view path, platform::storage::Sharing sharing) override {
    if (path == path_) {
      std::unique_lock lock(mutex_);
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    return inner_->open(path, sharing);
  }
  bool reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return reached_; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<platform::storage::Backend> inner_;
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// A line of more ports than the station holds ends the start-up; the scan's
// thread held by its drive is left behind after the bound.
TEST_F(StuckDrive, TheStartUpThatEndsAboveFiftyPortsEndsWithinTheBound) {
  auto built = std::make_shared<drivesim::Line>();
  drivesim::UsbTopology topology;
  topology.rootHub("r", 55);
  built->addDrive(drivesim::DriveConfig::ownUsb(UsbDrivePath(1)));
  topology.drive({"r", 1}, UsbDrivePath(1));
  ASSERT_EQ(built->setTopology(topology), "");
  line = built;
  drivesim::installLine(line);
  const auto blocked = std::make_shared<BlockedOpen>(platform::storage::currentBackend(), UsbDrivePath(1));
  platform::storage::installBackend(blocked);

  auto form = std::make_unique<TMainForm>(*prompt, dialogs);
  EXPECT_EQ(form->Start(""), StartupStatus::TooManyPorts);
  ASSERT_TRUE(blocked->reached()) << "the scan's thread never opened the drive";
  const auto before = std::chrono::steady_clock::now();
  form.reset();
  const auto took = std::chrono::steady_clock::now() - before;
  std::printf("the start-up's end took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, kThreadEndBound - std::chrono::milliseconds(100)) << "the bound was given";
  EXPECT_LT(took, kThreadEndBound + std::chrono::seconds(5));
  EXPECT_TRUE(devlib::PortWorkerAlive(0)) << "the held scan was left behind";
  blocked->release();
}

}  // namespace
}  // namespace fleetburn::ui
