// Barcodes on a line, through Fleetburn's window with the real port
// workers: a scanned serial number belongs to the drive it was scanned for
// and serves one run. A drive swapped during a run, one plugged where
// another was pulled before START, and drives that a smaller hub walk moves
// onto other port numbers are each asked for their own barcode, or START
// refuses; no barcode reaches a second drive.

#include <map>
#include <set>

#include "station_run.h"

namespace fleetburn::ui {
namespace {

class BarcodeRun : public StationRun {
 protected:
  void SetUp() override {
    StationRun::SetUp();
    WriteProductionStation();
    std::string settings = testsupport::SettingsFileBuilder::readFile(dir / "DODEVUDU.ini");
    settings.replace(settings.find("[Setting]\r\n"), 11, "[Setting]\r\nEnBarCode=1\r\n");
    std::ofstream(dir / "DODEVUDU.ini", std::ios::binary) << settings;
  }

  void Scan(std::initializer_list<std::optional<std::string>> barcodes) {
    for (const std::optional<std::string>& barcode : barcodes) prompt->answer(barcode);
  }
  static std::string AskedFor(int port) { return "Please Input the SN (Port" + std::to_string(port) + ")"; }

  // A new drive on drive n's path, as if another were plugged in its place.
  void Swap(int n, const std::string& serial) {
    drivesim::DriveConfig config = drivesim::DriveConfig::ownUsb(UsbDrivePath(n));
    config.serial = serial;
    config.loaderHeader = true;
    config.optionBitsA = 0x20;
    line->addDrive(config);
    line->deviceTree()->waitForDelivery();
    QApplication::processEvents();
  }

  // The rescan a plug notice armed, run to its end.
  static bool NoticeRescanned(TMainForm& form) {
    const int scans = form.scanner().scansStarted();
    ElapseStation(kArrivalDebounceMs);
    return QTest::qWaitFor(
        [&] { return form.scanner().scansStarted() > scans && !form.scanner().scanning(); }, 30000);
  }

  bool RunOnce(TMainForm& form) {
    QTest::mouseClick(form.ExecuteBtn, Qt::LeftButton);
    return RunEnds(form);
  }

  // Port number -> the serial numbers its rows carry, over every run.
  std::map<std::string, std::vector<std::string>> LoggedSerials(const TMainForm& form) const {
    std::map<std::string, std::vector<std::string>> serials;
    const std::string text = testsupport::SettingsFileBuilder::readFile(form.resultLog().LogPath);
    std::size_t at = text.find("\r\n");
    for (std::size_t end; at != std::string::npos && (end = text.find("\r\n", at + 2)) != std::string::npos;
         at = end) {
      std::vector<std::string> fields;
      std::istringstream row(text.substr(at + 2, end - at - 2));
      for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
      if (fields.size() > 4) serials[fields[1]].push_back(fields[4]);
    }
    return serials;
  }
};

TEST_F(BarcodeRun, ADriveSwappedDuringARunIsAskedForItsOwnOrStartRefuses) {
  Scan({"BC-1", "BC-2", "BC-3"});
  auto form = Open(ProductionLine(4, 3));
  ASSERT_EQ(prompt->takeAsked(), (std::vector<std::string>{AskedFor(1), AskedFor(2), AskedFor(3)}));
  {
    HeldDrive held(UsbDrivePath(2));
    QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
    ASSERT_TRUE(Holds(held));
    Swap(2, "TV7777");
    held.release();
    ASSERT_TRUE(RunEnds(*form));
  }
  EXPECT_EQ(LoggedSerials(*form)["000002"], std::vector<std::string>{"BC-2"});

  // The notice of the swap is taken after the run: a barcode serves one
  // run, so every drive is asked; the swapped one's box is cancelled.
  QApplication::processEvents();
  ASSERT_TRUE(form->hotplug()->armed());
  Scan({"BC-4", std::nullopt, "BC-6"});
  ASSERT_TRUE(NoticeRescanned(*form));
  EXPECT_EQ(prompt->takeAsked(), (std::vector<std::string>{AskedFor(1), AskedFor(2), AskedFor(3)}));

  prompt->takeMessages();
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(form->runEngine()->running());
  EXPECT_EQ(prompt->takeMessages(),
            std::vector<std::string>{"Port 2 has no barcode serial number, please scan it again!"});
  EXPECT_TRUE(form->ExecuteBtn->isEnabled()) << "a refused START stays enabled";

  Scan({"BC-5"});
  QTest::mouseClick(form->RefreshBtn, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->scanner().scanning(); }, 30000));
  EXPECT_EQ(prompt->takeAsked(), std::vector<std::string>{AskedFor(2)}) << "only the drive without one";
  ASSERT_TRUE(RunOnce(*form));
  std::map<std::string, std::vector<std::string>> serials = LoggedSerials(*form);
  EXPECT_EQ(serials["000001"], (std::vector<std::string>{"BC-1", "BC-4"}));
  EXPECT_EQ(serials["000002"], (std::vector<std::string>{"BC-2", "BC-5"}));
  EXPECT_EQ(serials["000003"], (std::vector<std::string>{"BC-3", "BC-6"}));
}

TEST_F(BarcodeRun, ADrivePluggedWhereAnotherWasPulledIsAskedForItsOwn) {
  Scan({"BC-1", "BC-2", "BC-3"});
  auto form = Open(ProductionLine(4, 3));
  prompt->takeAsked();

  // Pulled and replaced before the removal's rescan came.
  Swap(2, "TV7777");
  EXPECT_FALSE(form->ExecuteBtn->isEnabled()) << "START waits for the rescan";
  Scan({"BC-4"});
  ASSERT_TRUE(NoticeRescanned(*form));
  EXPECT_EQ(prompt->takeAsked(), std::vector<std::string>{AskedFor(2)});

  ASSERT_TRUE(RunOnce(*form));
  std::map<std::string, std::vector<std::string>> serials = LoggedSerials(*form);
  EXPECT_EQ(serials["000001"], std::vector<std::string>{"BC-1"});
  EXPECT_EQ(serials["000002"], std::vector<std::string>{"BC-4"});
  EXPECT_EQ(serials["000003"], std::vector<std::string>{"BC-3"});
}

// A one-port hub on the root hub's first port, two drives on its next
// ports: without the hub the walk numbers the ports anew, one fewer, and
// each drive stands on another port number than its barcode.
TEST_F(BarcodeRun, DrivesAShrunkWalkMovesAreAskedForTheirOwn) {
  auto built = std::make_shared<drivesim::Line>();
  drivesim::UsbTopology topology;
  topology.rootHub("r", 4);
  topology.hub("a", {"r", 1}, 1);
  for (int n = 1; n <= 3; ++n) {
    drivesim::DriveConfig config = drivesim::DriveConfig::ownUsb(UsbDrivePath(n));
    config.serial = "TV" + std::to_string(2000 + n);
    config.loaderHeader = true;
    config.optionBitsA = 0x20;
    built->addDrive(config);
  }
  topology.drive({"a", 1}, UsbDrivePath(1));
  topology.drive({"r", 2}, UsbDrivePath(2));
  topology.drive({"r", 3}, UsbDrivePath(3));
  ASSERT_EQ(built->setTopology(topology), "");
  // Ports 1 (the hub's), 3 and 4 (the root hub's second and third) hold the drives.
  Scan({"BC-1", "BC-2", "BC-3"});
  auto form = Open(built);
  ASSERT_EQ(prompt->takeAsked(), (std::vector<std::string>{AskedFor(1), AskedFor(3), AskedFor(4)}));

  ASSERT_TRUE(line->deviceTree()->unplugPort({"r", 1}));
  line->deviceTree()->waitForDelivery();
  QApplication::processEvents();
  Scan({"BC-5", "BC-6"});
  ASSERT_TRUE(NoticeRescanned(*form));
  EXPECT_EQ(PortCount, 4);
  EXPECT_EQ(prompt->takeAsked(), (std::vector<std::string>{AskedFor(2), AskedFor(3)}));

  ASSERT_TRUE(RunOnce(*form));
  std::map<std::string, std::vector<std::string>> serials = LoggedSerials(*form);
  EXPECT_EQ(serials.size(), 2U);
  EXPECT_EQ(serials["000002"], std::vector<std::string>{"BC-5"});
  EXPECT_EQ(serials["000003"], std::vector<std::string>{"BC-6"});
}

}  // namespace
}  // namespace fleetburn::ui
