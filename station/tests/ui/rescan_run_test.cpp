// Rescans and runs never overlap, through Fleetburn's window with the real
// workers: a plug notice just before START keeps START off until its rescan
// has run; a hub pulled during a run ends its drives' ports, the run ends,
// and the rescan after it shows no drive that has gone.

#include "station_run.h"

namespace fleetburn::ui {
namespace {

class RescanAndRun : public StationRun {
 protected:
  void SetUp() override {
    StationRun::SetUp();
    WriteProductionStation();
  }
  static bool ScanEnded(TMainForm& form, int scans) {
    return QTest::qWaitFor([&] { return form.scanner().scansStarted() >= scans && !form.scanner().scanning(); },
                           30000);
  }
};

// The notice comes while a scan runs: the scan's end must not let START on.
TEST_F(RescanAndRun, APlugNoticeJustBeforeStartKeepsStartOffUntilItsRescanHasRun) {
  auto form = Open(ProductionLine(4, 3));
  form->RefreshBtn->click();
  ASSERT_TRUE(form->scanner().scanning());
  form->hotplug()->WMDeviceChange(platform::devices::EventKind::Arrival);
  const int scans = form->scanner().scansStarted();
  ASSERT_TRUE(ScanEnded(*form, scans));
  EXPECT_TRUE(form->hotplug()->armed());
  EXPECT_FALSE(form->ExecuteBtn->isEnabled()) << "the notice's rescan is still to come";
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  EXPECT_FALSE(form->runEngine()->running()) << "a run began with a rescan to come";

  ElapseStation(kArrivalDebounceMs);
  ASSERT_TRUE(ScanEnded(*form, scans + 1));
  ASSERT_TRUE(form->ExecuteBtn->isEnabled());
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form)) << Messages();
  EXPECT_EQ(form->scanner().scansStarted(), scans + 2) << "the run's own rescan, and no other";
}

// Drives B and C on a hub on the root hub's second port, drive A on its
// first: the hub's ports come first in the walk (ports 1 and 2), A third.
// Without the hub, A is port 1 and the walk holds two ports.
TEST_F(RescanAndRun, AHubPulledDuringARunEndsItsPortsAndTheRescanAfterShowsOnlyWhatIsThere) {
  auto built = std::make_shared<drivesim::Line>();
  drivesim::UsbTopology topology;
  topology.rootHub("r", 2);
  topology.hub("h", {"r", 2}, 2);
  for (int n = 1; n <= 3; ++n) {
    drivesim::DriveConfig config = drivesim::DriveConfig::ownUsb(UsbDrivePath(n));
    config.serial = "TV" + std::to_string(2000 + n);
    config.loaderHeader = true;
    config.optionBitsA = 0x20;
    built->addDrive(config);
  }
  topology.drive({"r", 1}, UsbDrivePath(1));
  topology.drive({"h", 1}, UsbDrivePath(2));
  topology.drive({"h", 2}, UsbDrivePath(3));
  ASSERT_EQ(built->setTopology(topology), "");
  auto form = Open(built);
  ASSERT_EQ(PortCount, 4);
  ASSERT_TRUE(form->board()->panel(2).shown) << "drive A";

  {
    HeldDrive held(UsbDrivePath(1));
    QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
    ASSERT_TRUE(Holds(held));
    ASSERT_TRUE(line->deviceTree()->unplugPort({"r", 2}));
    line->deviceTree()->waitForDelivery();
    held.release();
    ASSERT_TRUE(RunEnds(*form)) << "every run ends, whatever the walk does";
  }
  QApplication::processEvents();
  const int scans = form->scanner().scansStarted();
  ElapseStation(kArrivalDebounceMs);
  ASSERT_TRUE(ScanEnded(*form, scans + 1)) << "the notice of the run is taken after it";
  EXPECT_EQ(PortCount, 2);
  EXPECT_TRUE(form->board()->panel(0).shown) << "drive A, now on port 1";
  EXPECT_EQ(form->board()->panel(0).snText, "") << "a new place: nothing of the drive that stood there";
  for (int port : {1, 2, 3}) {
    EXPECT_FALSE(form->board()->panel(port).shown) << "port " << port + 1 << " holds no drive";
    EXPECT_FALSE(form->portPanels()[static_cast<std::size_t>(port)]->isVisibleTo(form->boardContent)) << port;
  }
}

}  // namespace
}  // namespace fleetburn::ui
