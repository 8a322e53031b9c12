// What the operator sees of Fleetburn's window, headless, on small emulated
// lines: the caption's path word after the pages' actions, the bus mode a
// bridge sets, why an unattended START did not run, the cycle gauge at a
// port's end, the window's place across restarts, a panel dragged across
// the board, and the opcode set of a drive plugged where a bridge forced one.

#include <QListWidget>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <functional>

#include "station_run.h"

namespace fleetburn::ui {
namespace {

// Clicks the check box of the check list's row `row`, where the operator
// clicks it.
void ClickCheckBox(QListWidget& list, int row) {
  QListWidgetItem* item = list.item(row);
  ASSERT_NE(item, nullptr);
  QStyleOptionViewItem option;
  option.initFrom(list.viewport());
  option.rect = list.visualItemRect(item);
  option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
  option.text = item->text();
  const QRect box = list.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &list);
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, box.center());
}

// Drive n of a line, behind a bridge of chip type `chipType`, ready for a
// production run.
drivesim::DriveConfig BridgedDrive(int n, int chipType) {
  drivesim::DriveConfig config =
      drivesim::DriveConfig::bridge(UsbDrivePath(n), chipType, drivesim::DriveConfig::keyOfChipType(chipType));
  config.serial = "TV" + std::to_string(2000 + n);
  config.loaderHeader = true;
  config.optionBitsA = 0x20;
  return config;
}

// A line of `ports` ports on root hub "r", drive n on port n behind a bridge
// of chip type `chipTypes[n - 1]`.
std::shared_ptr<drivesim::Line> BridgeLine(int ports, const std::vector<int>& chipTypes) {
  int n = 0;
  return RootHubLine(ports, static_cast<int>(chipTypes.size()), [&](drivesim::DriveConfig& config) {
    ++n;
    config = BridgedDrive(n, chipTypes[static_cast<std::size_t>(n - 1)]);
  });
}

// The ATA opcodes of the vendor commands the drive's bridge tunnelled, in
// order: 0x8F and 0x8A in opcode set 1, 0x88 and 0x86 (UDMA) in set 2.
std::vector<std::uint8_t> TunnelOpcodes(drivesim::Drive& drive) {
  std::vector<std::uint8_t> opcodes;
  for (const drivesim::WireEntry& entry : drive.wire().entries(drivesim::Layer::Ata)) {
    if (entry.command.size() <= 6) continue;
    const std::uint8_t opcode = entry.command[6];
    if (opcode == 0x8F || opcode == 0x8A || opcode == 0x88 || opcode == 0x86) opcodes.push_back(opcode);
  }
  return opcodes;
}

// --- The caption ----------------------------------------------------------

struct PageAction {
  const char* name;
  std::function<void(TMainForm&, ScriptedFileDialogs&, const std::filesystem::path&)> act;
};

void PrintTo(const PageAction& action, std::ostream* out) { *out << action.name; }

class CaptionAfter : public StationWindow, public ::testing::WithParamInterface<PageAction> {};

// The caption names the path the scan chose for the drive on the line, and
// an action on the pages keeps it.
TEST_P(CaptionAfter, APageActionKeepsThePathOfTheScannedDrive) {
  auto form = Open(RootHubLine(3, 1));  // the controller's own USB interface
  const std::string usbCaption = ShowCaptionString("USB");
  ASSERT_EQ(form->windowTitle().toStdString(), usbCaption);

  GetParam().act(*form, dialogs, dir.path());
  QApplication::processEvents();
  EXPECT_EQ(form->windowTitle().toStdString(), usbCaption);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, CaptionAfter,
    ::testing::Values(
        PageAction{"CheckListClick",
                   [](TMainForm& form, ScriptedFileDialogs&, const std::filesystem::path&) {
                     const Qt::CheckState before = form.FunCheckListBox->item(1)->checkState();
                     ClickCheckBox(*form.FunCheckListBox, 1);
                     ASSERT_NE(form.FunCheckListBox->item(1)->checkState(), before) << "the click missed its box";
                   }},
        PageAction{"FlashSelection",
                   [](TMainForm& form, ScriptedFileDialogs&, const std::filesystem::path&) {
                     form.PageControl1->setCurrentWidget(form.TabSheet2);
                     form.FlashCodeCmBx->setFocus();
                     const int before = form.FlashCodeCmBx->currentIndex();
                     QTest::keyClick(form.FlashCodeCmBx, Qt::Key_Down);
                     ASSERT_NE(form.FlashCodeCmBx->currentIndex(), before);
                   }},
        PageAction{"SaveIni",
                   [](TMainForm& form, ScriptedFileDialogs& dialogs, const std::filesystem::path& dir) {
                     dialogs.answer(dir / "saved.ini");
                     QTest::mouseClick(form.INISaveBtn, Qt::LeftButton);
                     ASSERT_TRUE(std::filesystem::exists(dir / "saved.ini"));
                   }},
        PageAction{"Start",
                   [](TMainForm& form, ScriptedFileDialogs&, const std::filesystem::path&) {
                     ASSERT_TRUE(form.ExecuteBtn->isEnabled());
                     QTest::mouseClick(form.ExecuteBtn, Qt::LeftButton);
                     ASSERT_TRUE(QTest::qWaitFor([&] { return !form.runEngine()->running(); }, 30000));
                   }}),
    [](const ::testing::TestParamInfo<PageAction>& param) { return std::string(param.param.name); });

// A bridge of type 14 puts the running station on bus mode 1: from the
// next START on, the ports behind other bridges tunnel in opcode set 1 too.
TEST_F(StationRun, ABridgeOfType14PutsTheStationOnBusMode1) {
  WriteProductionStation();
  auto form = Open(BridgeLine(3, {14, 7}));
  EXPECT_EQ(form->windowTitle().toStdString(), ShowCaptionString("SATA"));
  drivesim::Drive& other = *line->drive(UsbDrivePath(2));
  other.wire().clear();

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form)) << Messages();
  const std::vector<std::uint8_t> tunnelled = TunnelOpcodes(other);
  ASSERT_FALSE(tunnelled.empty());
  EXPECT_EQ(tunnelled.front(), 0x8F) << "the first command sector went out as " << int{tunnelled.front()};
}

// --- An unattended START that is not enabled -------------------------------

struct Unstarted {
  const char* name;
  int drives;  // on a root hub of four ports
  std::function<void(const std::filesystem::path&)> beforeStart;
  std::function<void(TMainForm&)> beforeTimer;
  std::string message;
};

void PrintTo(const Unstarted& c, std::ostream* out) { *out << c.name; }

class UnattendedStart : public StationWindow, public ::testing::WithParamInterface<Unstarted> {};

// AutoExecuteQuit with START disabled: the reason, then exit code 1.
TEST_P(UnattendedStart, SaysWhyStartIsNotEnabledAndEndsWithExitCode1) {
  const Unstarted& c = GetParam();
  if (c.beforeStart) c.beforeStart(dir.path());
  line = RootHubLine(4, c.drives);
  drivesim::installLine(line);
  TMainForm form(*prompt, dialogs);
  ASSERT_EQ(form.Start("AutoExecuteQuit"), StartupStatus::Ready);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.scanner().scanning(); }, 30000));
  prompt->takeMessages();
  form.show();
  if (c.beforeTimer) c.beforeTimer(form);

  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 30000)) << "the unattended run never ended";
  EXPECT_FALSE(form.runEngine() != nullptr && form.runEngine()->running());
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{c.message});
  EXPECT_EQ(form.exitCode(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, UnattendedStart,
    ::testing::Values(
        Unstarted{"MissingSupportFile", 2,
                  [](const std::filesystem::path& dir) { std::filesystem::remove(dir / "satatest.bin"); },
                  nullptr,
                  "START is not enabled: GDP.bin or satatest.bin is missing or damaged beside the program."},
        Unstarted{"PendingRescan", 2, nullptr,
                  [](TMainForm& form) { form.hotplug()->WMDeviceChange(platform::devices::EventKind::Arrival); },
                  "START is not enabled: a drive was plugged or pulled and the line is not scanned again yet."},
        Unstarted{"NoDisk", 0, nullptr, nullptr, "START is not enabled: the scan found no drive on the line."},
        Unstarted{"ConnectCheck", 3,
                  [](const std::filesystem::path& dir) {
                    std::string settings = testsupport::SettingsFileBuilder::readFile(dir / "DODEVUDU.ini");
                    settings.replace(settings.find("[Setting]\r\n"), 11, "[Setting]\r\nConnectDevNum=2\r\n");
                    std::ofstream(dir / "DODEVUDU.ini", std::ios::binary) << settings;
                  },
                  nullptr, "START is not enabled: Connect Check asks for 2 drives, the line has 3."}),
    [](const ::testing::TestParamInfo<Unstarted>& param) { return std::string(param.param.name); });

// --- A port's end on its panel ----------------------------------------------

// The abort button stops a drive in the middle of its read/write test: the
// worker shows nothing after its stop, and the run's end hides the cycle
// gauge and its label with the port's result.
TEST_F(StationRun, APortStoppedInItsReadWriteTestHidesTheCycleGauge) {
  WriteProductionStation();
  // The Flash Module Test and the read/write test alone: the first WRITE (10)
  // the drive sees is the read/write test's.
  std::string written = testsupport::SettingsFileBuilder::readFile(dir / "DODEVUDU.ini");
  for (const std::string item : {"EnPreFormat", "EnDownload"}) {
    written.replace(written.find(item + "=1"), item.size() + 2, item + "=0");
  }
  std::ofstream(dir / "DODEVUDU.ini", std::ios::binary) << written;
  auto form = Open(RootHubLine(3, 2, [](drivesim::DriveConfig& config) { config.sectorCount = 0x8000; }));
  devlib::SettingsRecord& settings = form->settings().record();
  settings.ItemEnable[23] = 1;  // R/W Test (Percentage)
  settings.RWTestPercentageValue = 1;
  settings.RWTestPercentageCycle = 1;
  HeldDrive held(UsbDrivePath(2), 0x2A);  // WRITE (10): the test's first write
  PortPanel& panel = *form->portPanels().at(1);

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(Holds(held)) << Messages();
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel.PortCGuageP->isVisible(); }, 30000));
  EXPECT_TRUE(panel.PortCycleCounterLabel->isVisible());
  EXPECT_EQ(panel.PortCycleCounterLabel->text(), "1/1");
  ASSERT_TRUE(Ended(*form, 0));

  QTest::mouseClick(form->SpeedButton9, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form));
  EXPECT_EQ(PortTable[1].errorCode, 5u);
  EXPECT_FALSE(panel.PortCGuageP->isVisible());
  EXPECT_FALSE(panel.PortCycleCounterLabel->isVisible());
  EXPECT_FALSE(form->board()->panel(1).cycle.shown);
}

// --- Where the window and its panels stand ------------------------------------

// Closed and started again, twice, the window stands where the operator left
// it, with its size: the frame's place and the client size go to Style.cs
// and come back the same way.
TEST_F(StationWindow, TheWindowStandsWhereItWasLeftAcrossRestarts) {
  const QPoint left(130, 90);
  const QSize size(1000, 760);
  {
    auto form = Open("bench.ini");
    form->move(left);
    form->resize(size);
    QApplication::processEvents();
    ASSERT_EQ(form->pos(), left);
    form->close();
  }
  for (int restart = 1; restart <= 2; ++restart) {
    auto form = Open("bench.ini");
    EXPECT_EQ(form->pos(), left) << "restart " << restart << ": at " << form->pos().x() << "," << form->pos().y();
    EXPECT_EQ(form->size(), size) << "restart " << restart << ": " << form->width() << "x" << form->height();
    form->close();
  }
  const std::string style = testsupport::SettingsFileBuilder::readFile(dir / "Style.cs");
  for (const char* key : {"Left=130", "Top=90", "Width=1000", "Height=760"}) {
    EXPECT_NE(style.find(key), std::string::npos) << key << " in " << style;
  }
}

// A panel pressed on the unpinned board follows the cursor at each move
// while the button is held, stays on the board, and stands where it was let
// go; on the pinned board it stays put.
TEST_F(StationWindow, ADraggedPanelFollowsTheCursorWhileTheButtonIsHeld) {
  auto form = Open("bench.ini");
  PortPanel& panel = *form->portPanels().at(1);
  const QRect built = panel.geometry();
  const QPoint grip(5, 60);
  const QPoint from = panel.mapToGlobal(grip);
  const auto moveTo = [&](QPoint by) { QTest::mouseMove(&panel, panel.mapFromGlobal(from + by)); };

  QTest::mousePress(&panel, Qt::LeftButton, {}, grip);
  moveTo(QPoint(40, 25));
  EXPECT_EQ(panel.geometry(), built) << "pinned";
  QTest::mouseRelease(&panel, Qt::LeftButton, {}, panel.mapFromGlobal(from + QPoint(40, 25)));
  EXPECT_EQ(panel.geometry(), built) << "pinned";

  form->PinSBtn->setChecked(false);
  QTest::mousePress(&panel, Qt::LeftButton, {}, grip);
  for (const QPoint by : {QPoint(10, 5), QPoint(40, 25), QPoint(90, 70)}) {
    moveTo(by);
    EXPECT_EQ(panel.geometry(), built.translated(by)) << "while held, at " << by.x() << "," << by.y();
  }
  moveTo(QPoint(-built.left() - 300, 30));
  EXPECT_EQ(panel.geometry().topLeft(), QPoint(0, built.top() + 30)) << "kept on the board";
  moveTo(QPoint(60, 45));
  QTest::mouseRelease(&panel, Qt::LeftButton, {}, panel.mapFromGlobal(from + QPoint(60, 45)));
  EXPECT_EQ(panel.geometry(), built.translated(60, 45));
  EXPECT_GE(form->boardContent->width(), panel.geometry().right());
}

// --- The opcode set a bridge forces -------------------------------------------

// A drive behind a bridge of type 1 forces tunnel opcode set 1 on its port.
// Pulled and replaced by a drive behind a bridge that carries UDMA, the port
// no longer is forced: the download switches it to set 2 for the loader
// area's writes, as every port not behind such a bridge.
TEST_F(StationRun, ADrivePluggedWhereABridgeForcedSet1IsNotForced) {
  WriteProductionStation();
  auto form = Open(BridgeLine(3, {1}));
  ASSERT_TRUE(devlib::PortIo(0)->forceOpcodeSet1);

  line->addDrive(BridgedDrive(1, 4));
  line->deviceTree()->waitForDelivery();
  QApplication::processEvents();
  const int scans = form->scanner().scansStarted();
  ElapseStation(kArrivalDebounceMs);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return form->scanner().scansStarted() > scans && !form->scanner().scanning(); }, 30000));
  ASSERT_EQ(PortTable[0].chipType, 4);

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form));
  EXPECT_EQ(PortTable[0].itemResult[6], kResultPass) << Messages();
  const std::vector<std::uint8_t> tunnelled = TunnelOpcodes(*line->drive(UsbDrivePath(1)));
  EXPECT_NE(std::find(tunnelled.begin(), tunnelled.end(), 0x88), tunnelled.end())
      << "the download's writes went out in set 1";
}

}  // namespace
}  // namespace fleetburn::ui
