// START and the production run through Fleetburn's window, headless, on a
// small emulated line with the real port workers: the freeze and the thaw,
// the lock across a run, a refused START, the abort button and closing the
// window while a drive is held in a command.

#include "platform/private_profile.h"
#include "station_run.h"
#include "testsupport/standard_output_capture.h"

namespace fleetburn::ui {
namespace {

// START on a line of three drives, the third of another flash part. While
// the second drive is held in its first command the window is frozen and
// keeps a plug notice for the run's end; then it is thawed, START enabled
// once the notice's rescan is done, the settings file holds the next serial
// number and the panels show each end.
TEST_F(StationRun, StartFreezesTheWindowUntilTheRunEndsThenSavesTheNextSerial) {
  WriteProductionStation();
  auto form = Open(ProductionLine(4, 3, 3));
  ASSERT_TRUE(form->ExecuteBtn->isEnabled());
  ExpectThawed(*form);
  HeldDrive held(UsbDrivePath(2));

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(form->runEngine()->running()) << Messages();
  ASSERT_TRUE(Holds(held));
  ASSERT_TRUE(Ended(*form, 0));
  ExpectFrozen(*form, "while a worker runs");
  form->hotplug()->WMDeviceChange(platform::devices::EventKind::Arrival);
  EXPECT_FALSE(form->hotplug()->armed()) << "a plug notice during the run waits for its end";
  EXPECT_FALSE(form->ExecuteBtn->isEnabled());

  held.release();
  ASSERT_TRUE(RunEnds(*form));
  QApplication::processEvents();
  // The notice of the run is taken at its end: START waits for its rescan.
  EXPECT_TRUE(form->hotplug()->armed());
  EXPECT_FALSE(form->ExecuteBtn->isEnabled());
  const int scans = form->scanner().scansStarted();
  ElapseStation(kArrivalDebounceMs);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return form->scanner().scansStarted() == scans + 1 && !form->scanner().scanning(); }, 30000));
  ExpectThawed(*form);
  EXPECT_TRUE(form->ExecuteBtn->hasFocus());
  EXPECT_EQ(form->board()->panel(0).caption, "Pass");
  EXPECT_EQ(form->board()->panel(1).caption, "Pass");
  EXPECT_EQ(form->board()->panel(2).caption, "Flash Module Test Fail (M00)");
  EXPECT_EQ(form->portPanels()[0]->caption(), "Pass");
  EXPECT_EQ(form->portPanels()[2]->caption(), "Flash Module Test Fail (M00)");
  EXPECT_TRUE(prompt->messages().empty()) << Messages();
  // Three ports took 101 to 103: the station goes on from 104.
  const std::string settings = testsupport::SettingsFileBuilder::readFile(dir / "DODEVUDU.ini");
  EXPECT_NE(settings.find("SerialNum=000000000104\r\n"), std::string::npos) << settings;
  EXPECT_EQ(form->SerialNumEdit->text(), "000000000104");
  EXPECT_EQ(LogField(*form, 1, "SerialNumber"), "000000000102");
  Screenshot(*form, "run_finished");

}

// A locked station stays locked through a run: the lock button is frozen
// with the rest, so that the password cannot unlock the pages mid-run, and
// the thaw gives back the lock as it stood.
TEST_F(StationRun, TheLockHoldsThroughARunAndItsButtonIsFrozen) {
  WriteProductionStation();
  auto form = Open(ProductionLine(3, 2));
  QTest::mouseClick(form->SpeedButton8, Qt::LeftButton);
  ASSERT_TRUE(form->SpeedButton8->isChecked());
  ASSERT_FALSE(AnyPageEnabled(*form));
  HeldDrive held(UsbDrivePath(1));

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(Holds(held));
  EXPECT_FALSE(form->SpeedButton8->isEnabled());
  prompt->answer(std::string(SettingsPassword()));
  QTest::mouseClick(form->SpeedButton8, Qt::LeftButton);
  EXPECT_FALSE(AnyPageEnabled(*form)) << "the lock button unlocked the pages during the run";
  EXPECT_TRUE(form->SpeedButton8->isChecked());

  held.release();
  ASSERT_TRUE(RunEnds(*form));
  EXPECT_FALSE(AnyPageEnabled(*form)) << "the thaw unlocked the station";
  EXPECT_FALSE(form->INISaveBtn->isEnabled());
  EXPECT_TRUE(form->SpeedButton8->isChecked());
  EXPECT_TRUE(form->SpeedButton8->isEnabled());
  EXPECT_TRUE(form->ExecuteBtn->isEnabled());
  EXPECT_EQ(form->board()->panel(0).caption, "Pass");
  // The password given during the run is still unasked: the lock button
  // works again after the run.
  QTest::mouseClick(form->SpeedButton8, Qt::LeftButton);
  EXPECT_TRUE(PagesEnabled(*form));
}

// START refused by its checks: the message through the prompt, the window
// thawed with START enabled, no worker and nothing written.
struct Refusal {
  const char* name;
  int channels;
  bool removeUsbBin;
  std::string message;  // without the file's path for a missing bin file
};

class StationRunRefusal : public StationRun, public ::testing::WithParamInterface<Refusal> {};

TEST_P(StationRunRefusal, ShowsItsMessageThawsAndRunsNothing) {
  const Refusal& refusal = GetParam();
  WriteProductionStation(refusal.channels);
  if (refusal.removeUsbBin) fs::remove(dir / usbBin);
  auto form = Open(ProductionLine(3, 2));
  const std::string settings = testsupport::SettingsFileBuilder::readFile(dir / "DODEVUDU.ini");
  for (drivesim::Drive* drive : line->drives()) drive->wire().clear();
  ASSERT_TRUE(form->ExecuteBtn->isEnabled());

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  EXPECT_FALSE(form->runEngine()->running());
  const std::string expected =
      refusal.removeUsbBin ? refusal.message + (dir / usbBin).string() : refusal.message;
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{expected});
  ExpectThawed(*form);
  QApplication::processEvents();  // what a run would have queued
  EXPECT_FALSE(form->runEngine()->running());
  EXPECT_EQ(testsupport::SettingsFileBuilder::readFile(dir / "DODEVUDU.ini"), settings);
  EXPECT_TRUE(fs::is_empty(dir / "log")) << "no result log, no counters";
  for (drivesim::Drive* drive : line->drives()) {
    EXPECT_TRUE(drive->wire().entries().empty()) << "no rescan, no worker";
  }
  EXPECT_EQ(form->board()->panel(0).caption.find("Pass"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    StartChecks, StationRunRefusal,
    ::testing::Values(
        Refusal{"ThreeChannels", 3, false, "Please check total channel's number, only support 1, 2, 4 and 8 channel"},
        Refusal{"MissingUsbBin", 4, true, "<WARNING> Can't find file : "}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

// The abort button while the second drive is held: that port ends with code
// 5; the ports that had ended keep their results.
TEST_F(StationRun, AbortStopsTheRunningPortWithCode5AndKeepsTheOthers) {
  WriteProductionStation();
  auto form = Open(ProductionLine(4, 3, 3));
  HeldDrive held(UsbDrivePath(2));
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(Holds(held));
  ASSERT_TRUE(Ended(*form, 0));
  ASSERT_TRUE(Ended(*form, 2));

  QTest::mouseClick(form->SpeedButton9, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form));
  EXPECT_EQ(PortTable[1].errorCode, 5u);
  EXPECT_EQ(PortTable[1].finalResult, kResultFail);
  EXPECT_EQ(PortTable[0].errorCode, 0u);
  EXPECT_EQ(PortTable[0].finalResult, 1);
  EXPECT_EQ(form->board()->panel(0).caption, "Pass");
  EXPECT_EQ(form->board()->panel(2).caption, "Flash Module Test Fail (M00)");
  EXPECT_EQ(LogField(*form, 1, "Result"), "Fail");
  EXPECT_EQ(LogField(*form, 0, "Result"), "Pass");
  EXPECT_TRUE(form->isVisible()) << "the abort leaves the window open";
  ExpectThawed(*form);
}

// Closing the window while the second drive is held: the held port is
// stopped with code 5, the run's rows are written to the result log, and
// the window closes once the run has ended.
TEST_F(StationRun, ClosingDuringARunStopsItWritesItsRowsThenCloses) {
  WriteProductionStation();
  auto form = Open(ProductionLine(4, 3, 3));
  HeldDrive held(UsbDrivePath(2));
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(Holds(held));
  ASSERT_TRUE(Ended(*form, 0));
  ASSERT_TRUE(Ended(*form, 2));

  form->close();
  EXPECT_TRUE(form->isVisible()) << "the window waits for the run's end";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 30000)) << "the window never closed";
  EXPECT_FALSE(held.held());
  EXPECT_EQ(PortTable[1].errorCode, 5u);
  EXPECT_EQ(PortTable[0].finalResult, 1);
  const fs::path log = form->resultLog().LogPath;
  EXPECT_EQ(log.parent_path(), dir / "log");
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(LogField(*form, 0, "Result"), "Pass");
  EXPECT_EQ(LogField(*form, 1, "Result"), "Fail");
  EXPECT_EQ(LogField(*form, 2, "Result"), "Fail");
  EXPECT_TRUE(fs::exists(dir / "log" / kVadidLogName));
}

// A text field of a firmware page, trailing blanks dropped; `swapped`: in
// ATA string order (character i at byte i XOR 1).
std::string PageText(const std::vector<std::uint8_t>& page, std::size_t offset, std::size_t size, bool swapped) {
  std::string text;
  for (std::size_t i = 0; i < size && offset + size <= page.size(); ++i) {
    text += static_cast<char>(page[offset + (swapped ? i ^ 1 : i)]);
  }
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// The operator changes the firmware version, the vendor name, the serial
// number, the OUI and the UID on the pages and presses START: the first run writes
// them into every drive's firmware pages, the serial number and UID brought
// to their lengths (12 and 9), and the result log and the saved settings
// hold the same numbers.
TEST_F(StationRun, TheFirstRunProgramsWhatThePagesSay) {
  WriteProductionStation();
  auto form = Open(ProductionLine(3, 2));
  form->SataBinChk->click();  // both firmware pages
  ASSERT_TRUE(form->SataBinChk->isChecked());
  form->PageControl1->setCurrentWidget(form->TabSheet3);
  const std::pair<QLineEdit*, const char*> typed[] = {{form->FirmwareVerEdit, "NEWFW1.2"},
                                                      {form->VendorNameEdit, "Acme"},
                                                      {form->SerialNumEdit, "4711"},
                                                      {form->OUILEdit, "ABCDEF"},
                                                      {form->UIDLEdit, "51"}};
  for (const auto& [edit, text] : typed) {
    edit->selectAll();
    QTest::keyClicks(edit, text);
    ASSERT_EQ(edit->text().toStdString(), text);
  }

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form));
  EXPECT_TRUE(prompt->messages().empty()) << Messages();
  const std::shared_ptr<const devlib::DownloadFileList> list = devlib::CurrentDownloadFileList();
  ASSERT_TRUE(list != nullptr && list->files.size() == 3);
  const std::string serials[] = {"000000004711", "000000004712"};
  for (const int port : {0, 1}) {
    SCOPED_TRACE("port " + std::to_string(port + 1));
    EXPECT_EQ(PortTable[static_cast<std::size_t>(port)].finalResult, kResultPass);
    const drivesim::Drive& drive = *line->drives()[static_cast<std::size_t>(port)];
    const std::vector<std::uint8_t> sata = drive.flashPage(0, 0, 0, list->files[1].startPage);
    const std::vector<std::uint8_t> usb = drive.flashPage(0, 0, 0, list->files[2].startPage);
    namespace page = devlib::firmware_page;
    EXPECT_EQ(PageText(sata, page::kFirmwareRevision, page::kFirmwareRevisionSize, true), "NEWFW1.2");
    EXPECT_EQ(PageText(sata, page::kSerialNumber, page::kSerialNumberSize, true), serials[port]);
    // The world wide name: NAA 5, the OUI, the UID.
    const std::pair<int, int> worldWideName[] = {{0, 0x5ABC}, {1, 0xDEF0}, {2, 0}, {3, 0x51}};
    for (const auto& [word, value] : worldWideName) {
      const std::size_t at = page::kIdentifyImage + 2 * static_cast<std::size_t>(page::kWorldWideNameWord + word);
      EXPECT_EQ(sata[at] | sata[at + 1] << 8, value) << "world wide name word " << word;
    }
    EXPECT_EQ(PageText(usb, page::kInquiryVendor, page::kInquiryVendorSize, false), "Acme");
    EXPECT_EQ(LogField(*form, port, "SerialNumber"), serials[port]);
    EXPECT_EQ(LogField(*form, port, "WWN"), "000000051");
  }
  const std::string settings = testsupport::SettingsFileBuilder::readFile(dir / "DODEVUDU.ini");
  for (const char* key : {"SerialNum=000000004713\r\n", "UID=000000051\r\n", "FirmwareVer=NEWFW1.2\r\n",
                          "VendorName=Acme\r\n", "OUI=ABCDEF\r\n"}) {
    EXPECT_NE(settings.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(form->SerialNumEdit->text(), "000000004713");
}

// One bank on a part of two chip enables cannot be applied: the pages say
// one bank while the part applied last has two. START refuses with the
// reason rather than run the drives with the part of before.
TEST_F(StationRun, APartThePagesCannotApplyRefusesStart) {
  WriteProductionStation();
  auto form = Open(ProductionLine(3, 2));
  form->PageControl1->setCurrentWidget(form->TabSheet2);
  ASSERT_EQ(form->FlashBankCmBx->currentText(), "2");
  QTest::keyClick(form->FlashBankCmBx, Qt::Key_Up);
  ASSERT_EQ(form->FlashBankCmBx->currentText(), "1");
  const std::vector<std::string> refusal = prompt->takeMessages();
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_NE(refusal[0].find("1 banks are not a multiple of 2 chip enables"), std::string::npos) << refusal[0];

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  EXPECT_FALSE(form->runEngine()->running());
  EXPECT_EQ(prompt->takeMessages(), refusal);
  ExpectThawed(*form);
  QApplication::processEvents();
  EXPECT_FALSE(form->runEngine()->running());
  EXPECT_TRUE(fs::is_empty(dir / "log")) << "no result log, no counters";
  EXPECT_EQ(PortTable[0].finalResult, 0) << "no worker";
}

// The hidden capacity choice reaches START from a settings file: a size the
// selected part does not have refuses the run and clears the attached
// ports' results of the check list's items; the part's own size (32 G) runs.
TEST_F(StationRun, ACapacityChoiceTheFlashPartDoesNotHaveRefusesStart) {
  WriteProductionStation();
  auto form = Open(ProductionLine(3, 2));
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form));
  for (const int item : {1, 5, 6}) ASSERT_EQ(PortTable[0].itemResult[static_cast<std::size_t>(item)], kResultPass);
  ASSERT_EQ(PortTable[0].finalResult, kResultPass);

  // The settings the run saved, once with each choice.
  const std::string saved = testsupport::SettingsFileBuilder::readFile(dir / "DODEVUDU.ini");
  const std::size_t at = saved.find("Capacity=0\r\n");
  ASSERT_NE(at, std::string::npos);
  for (const auto& [file, index] : {std::pair{"cap16.ini", "4"}, std::pair{"cap32.ini", "5"}}) {
    std::string text = saved;
    text.replace(at, 12, "Capacity=" + std::string(index) + "\r\n");
    testsupport::SettingsFileBuilder().raw(text).writeTo(dir / file);
  }
  dialogs.answer(dir / "cap16.ini");
  QTest::mouseClick(form->INILoadBtn, Qt::LeftButton);
  ASSERT_EQ(form->CapacityCmBx->currentText(), "16 G");
  const std::string chosen = testsupport::SettingsFileBuilder::readFile(dir / "cap16.ini");
  for (drivesim::Drive* drive : line->drives()) drive->wire().clear();

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  EXPECT_FALSE(form->runEngine()->running());
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{"Please make sure the Flash parameter selection!"});
  for (const PortRecord& record : {PortTable[0], PortTable[1]}) {
    for (const int item : {1, 5, 6}) EXPECT_EQ(record.itemResult[static_cast<std::size_t>(item)], 0);
    EXPECT_EQ(record.finalResult, 0);
  }
  ExpectThawed(*form);
  QApplication::processEvents();
  EXPECT_EQ(testsupport::SettingsFileBuilder::readFile(dir / "cap16.ini"), chosen) << "a refused START saves nothing";
  for (drivesim::Drive* drive : line->drives()) EXPECT_TRUE(drive->wire().entries().empty()) << "no rescan, no worker";

  dialogs.answer(dir / "cap32.ini");
  QTest::mouseClick(form->INILoadBtn, Qt::LeftButton);
  ASSERT_EQ(form->CapacityCmBx->currentText(), "32 G");
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form));
  EXPECT_TRUE(prompt->messages().empty()) << Messages();
  EXPECT_EQ(PortTable[0].finalResult, kResultPass);
}

// A drive behind a bridge, with EnUpdateFirmwareMode: its worker takes the
// drive's own serial number over the assigned one before its first item,
// and its SN edit shows it while the run goes on (held in the bridge's
// option command until the abort), not only once some port has ended.
TEST_F(StationRun, APortShowsTheSerialItsWorkerTookWhileTheRunGoesOn) {
  WriteProductionStation();
  std::string settings = testsupport::SettingsFileBuilder::readFile(dir / "DODEVUDU.ini");
  settings.insert(settings.find("[Setting]\r\n") + 11, "EnUpdateFirmwareMode=1\r\n");
  testsupport::SettingsFileBuilder().raw(settings).writeTo(dir / "DODEVUDU.ini");
  auto form = Open(RootHubLine(2, 1, [](drivesim::DriveConfig& config) {
    config = drivesim::DriveConfig::bridge(config.path, 7, drivesim::DriveConfig::keyOfChipType(7));
    config.serial = "TV7DRIVE0001";
  }));
  HeldDrive held(UsbDrivePath(1));

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(Holds(held));
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->portPanels()[0]->PortLEdit->text() == "TV7DRIVE0001"; }, 30000))
      << form->portPanels()[0]->PortLEdit->text().toStdString();
  EXPECT_EQ(form->portPanels()[0]->PortLEditWWN->text(), "0500A0751");
  EXPECT_TRUE(held.held());
  EXPECT_TRUE(form->runEngine()->running());

  QTest::mouseClick(form->SpeedButton9, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form));
  EXPECT_EQ(PortTable[0].errorCode, 5u);
  EXPECT_EQ(LogField(*form, 0, "SerialNumber"), "TV7DRIVE0001");
}

// With SNErrReuse, a port whose Download fails gives back the number the run
// gave it, not the drive's own serial that EnUpdateFirmwareMode wrote over
// its record: the next run hands that number out first.
TEST_F(StationRun, AFailedDownloadGivesBackTheNumberItWasGivenNotTheDrivesOwn) {
  WriteProductionStation();
  std::string settings = testsupport::SettingsFileBuilder::readFile(dir / "DODEVUDU.ini");
  settings.insert(settings.find("[Setting]\r\n") + 11, "EnUpdateFirmwareMode=1\r\n");
  settings.insert(settings.find("[DeviceSetting]\r\n") + 17, "SNErrReuse=1\r\n");
  testsupport::SettingsFileBuilder().raw(settings).writeTo(dir / "DODEVUDU.ini");
  auto form = Open(RootHubLine(3, 2, [](drivesim::DriveConfig& config) {
    const std::string serial = "TV7DRIVE" + config.serial.substr(2);
    config = drivesim::DriveConfig::bridge(config.path, 7, drivesim::DriveConfig::keyOfChipType(7));
    config.serial = serial;
    config.loaderHeader = true;
    config.optionBitsA = 0x20;
  }));
  // Every flash page write of the first drive fails: its Download fails.
  drivesim::FaultRule pageWrites;
  pageWrites.kind = drivesim::FaultKind::AtaError;
  pageWrites.match.subOp = 0x8A;
  pageWrites.times = -1;
  line->drive(UsbDrivePath(1))->injectFault(pageWrites);

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form)) << Messages();
  ASSERT_EQ(PortTable[0].itemResult[6], kResultFail) << form->board()->panel(0).caption;
  EXPECT_EQ(LogField(*form, 0, "SerialNumber"), "TV7DRIVE2001") << "the drive's own serial, written over";
  EXPECT_EQ(form->runEngine()->SnReuseQueue().Unread(), std::deque<std::string>{"000000000101"});
}

// Disk Format's summary and its "Done" are a port's trace like every other
// line of its worker: in the debug output, tagged with the port, and nothing
// of them on standard output.
TEST_F(StationRun, TheFormattersLinesGoToTheDebugOutputOfTheirPort) {
  WriteProductionStation();
  ASSERT_TRUE(platform::profile::writeString("TestItems", "EnFormat", "1", dir / "DODEVUDU.ini"));
  auto form = Open(ProductionLine(2, 2));
  const platform::debug::CaptureSink trace;
  testsupport::StandardOutputCapture output;
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form)) << Messages();
  EXPECT_EQ(output.text(), "");
  const std::vector<platform::debug::CapturedLine> lines = trace.entries();
  for (int port : {0, 1}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(form->board()->panel(port).caption, "Pass");
    const auto ofPort = [&](std::string_view start) {
      return std::any_of(lines.begin(), lines.end(), [&](const platform::debug::CapturedLine& written) {
        return written.port == port && written.text.starts_with(start);
      });
    };
    EXPECT_TRUE(ofPort("Size : ")) << "the summary";
    EXPECT_TRUE(ofPort("Done")) << "the end of the format";
  }
}

}  // namespace
}  // namespace fleetburn::ui
