// The device scan on small emulated lines: which hub port each disk goes to,
// the counts, the path choice per bridge type, keep and restore mode, the
// barcode prompts and the START rule.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devlib/flash_params.h"
#include "drivesim/config.h"
#include "platform/debug.h"
#include "scan_fixture.h"
#include "station/startup.h"

namespace fleetburn::testing {
namespace {

// Gives each drive number a distinct device path; the "usbstor" part is what makes busType 3 in
// the port test.
std::string UsbPath(int n) { return "\\\\?\\usbstor#disk&ven_tolvane&prod_ssd&rev_1.00#" + std::to_string(n) + "#{53f56307}"; }
// Same format as UsbPath, but for bridged drives, so the two kinds never share a path.
std::string BridgePath(int n) { return "\\\\?\\usbstor#disk&ven_usb&prod_bridge&rev_0100#" + std::to_string(n) + "#{53f56307}"; }

// With sectorCount 2048 * 1234 + 1, the port shows 1234 MB. The single extra sector is dropped
// when the sectors are turned into megabytes.
drivesim::DriveConfig OwnUsbDrive(int n, std::uint64_t sectors = 234441648) {
  drivesim::DriveConfig config = drivesim::DriveConfig::ownUsb(UsbPath(n));
  config.serial = "TV" + std::to_string(1000 + n);
  config.sectorCount = sectors;
  return config;
}

// The bridge key comes from the chip type, so the scan should recognise this drive as that type.
drivesim::DriveConfig BridgeDrive(int n, int chipType) {
  drivesim::DriveConfig config =
      drivesim::DriveConfig::bridge(BridgePath(n), chipType, drivesim::DriveConfig::keyOfChipType(chipType));
  config.serial = "TB" + std::to_string(1000 + n);
  return config;
}

// An input box that keeps what it was asked and answers from a script.
class AskingPrompt final : public platform::prompt::Prompt {
 public:
  using Prompt::message;
  void message(std::string_view text, const platform::prompt::MessageStyle&) override { messages.emplace_back(text); }
  // Each call logs "caption / label", runs whileOpen at most once, and then pops the next scripted
  // reply. An empty script answers nullopt, which the scan treats like a cancelled box.
  std::optional<std::string> input(std::string_view caption, std::string_view label, std::string_view) override {
    asked.emplace_back(std::string(caption) + " / " + std::string(label));
    // whileOpen is emptied before it is called, so an input call made from inside it cannot run it
    // a second time.
    if (whileOpen) std::exchange(whileOpen, {})();
    if (replies.empty()) return std::nullopt;
    std::optional<std::string> reply = replies.front();
    replies.pop_front();
    return reply;
  }

  std::vector<std::string> asked;
  std::vector<std::string> messages;
  // nullopt stands for a cancelled box and "" for an empty entry.
  std::deque<std::optional<std::string>> replies;
  std::function<void()> whileOpen;  // runs once, as the box's own message loop would
};

// r (6 ports): 2 an own-USB drive, 3 a USB device that is no disk, 5 a bridge of type 1.
class SmallLine : public ScanTest {
 protected:
  // Hub port n maps to PortTable[n - 1] and panel(n - 1). This puts the own-USB drive at index 1,
  // the non-disk device at index 2 and the bridge at index 4.
  void SetUp() override {
    ScanTest::SetUp();
    auto emulated = std::make_shared<drivesim::Line>();
    emulated->addDrive(OwnUsbDrive(1, 2048 * 1234 + 1));
    emulated->addDrive(BridgeDrive(2, 1));
    drivesim::UsbTopology topology;
    topology.rootHub("r", 6);
    topology.drive({"r", 2}, UsbPath(1));
    topology.device({"r", 3}, drivesim::UsbDeviceSpec{.vendorId = 0x046d, .productId = 0xc31c, .serial = "KB1"});
    topology.drive({"r", 5}, BridgePath(2));
    // setTopology returns an empty string when the topology is accepted.
    ASSERT_EQ(emulated->setTopology(topology), "");
    UseLine(emulated);
    // The scan writes sataBusMode through this pointer, so it must be set before StartUp.
    scanner->setOptions(&options);
  }

  // A new scanner replaces the old one so that input boxes go to asking. Options are set again
  // because the new scanner starts without them, so this must run before StartUp.
  void UsePrompt() {
    scanner = std::make_unique<PortScanner>(settings, asking, gui.poster(), &view);
    scanner->setOptions(&options);
  }

  devlib::FlashParams options{};
  AskingPrompt asking;
};

// READ CAPACITY (10) cannot tell 2^32 sectors or more; the board shows what
// READ CAPACITY (16) tells.
TEST_F(SmallLine, ADriveOfThreeTiBOnItsOwnUsbInterfaceShowsItsWholeCapacity) {
  // 3 << 31 sectors is above 2^32. The expected 3145727 fits (sectors - 1) / 2048 rounded down,
  // one less than 3 * 2^20.
  line->addDrive(OwnUsbDrive(1, std::uint64_t{3} << 31));  // plugged in where the other was
  StartUp();
  EXPECT_EQ(PortTable[1].capacityMB, 3145727u);
  EXPECT_EQ(board->panel(1).caption, "3145727 MB");
}

// Present counts all three occupied ports, while active counts only the two disks.
TEST_F(SmallLine, MatchesEachDiskToItsPortAndCountsPresentAndActivePorts) {
  StartUp();
  EXPECT_EQ(PortCount, 6);
  EXPECT_EQ(scanner->PresentCount(), 3);
  EXPECT_EQ(scanner->ActiveCount(), 2);
  EXPECT_EQ(ActivePortCount, 2);

  const PortRecord& own = PortTable[1];
  EXPECT_EQ(own.devicePath, UsbPath(1));
  EXPECT_EQ(own.chipType, 10);
  EXPECT_EQ(own.active, 1u);
  EXPECT_EQ(own.capacityMB, 1234u);
  EXPECT_EQ(own.busType, 3) << "the path names usbstor";
  EXPECT_EQ(devlib::PortTransportOf(1)->usbPath, 1);

  const PortRecord& bridged = PortTable[4];
  EXPECT_EQ(bridged.devicePath, BridgePath(2));
  EXPECT_EQ(bridged.chipType, 1);
  EXPECT_EQ(bridged.active, 1u);
  EXPECT_GT(bridged.capacityMB, 0u);
  EXPECT_EQ(devlib::PortTransportOf(4)->usbPath, 0) << "a SATA bridge tunnels";
  EXPECT_TRUE(devlib::PortIo(4)->forceOpcodeSet1.load());
  EXPECT_TRUE(line->drive(BridgePath(2))->vendorMode()) << "vendor mode switched on in the scan";

  const PortRecord& other = PortTable[2];
  EXPECT_EQ(other.hubState, 1u);
  EXPECT_EQ(other.active, 0u);
  EXPECT_TRUE(other.devicePath.empty());

  EXPECT_EQ(board->panel(1).caption, "1234 MB");
  EXPECT_EQ(board->panel(1).colour, PanelColour::Yellow);
  EXPECT_TRUE(board->panel(1).shown);
  EXPECT_EQ(board->panel(2).caption, "Not KW");
  // The non-disk device gets a caption but no visible panel.
  EXPECT_FALSE(board->panel(2).shown);
  EXPECT_FALSE(board->panel(0).shown);
  EXPECT_EQ(view.panels.at(4), board->panel(4)) << "the window was told each panel";
  EXPECT_TRUE(view.startEnabled);
  EXPECT_EQ(options.sataBusMode, 1) << "a bridge of type 1";
}

// RefreshBtnClick rescans in keep mode. A drive that stays keeps its serial, UID and results,
// while a removed drive's record and transport are cleared.
TEST_F(SmallLine, KeepModeKeepsAStayingDrivesRecordAndClearsARemovedOne) {
  StartUp();
  PortRecord& staying = PortTable[1];
  staying.serialNumber.assign("SN-KEPT");
  staying.uniqueId.assign("UID-KEPT");
  staying.finalResult = 1;
  staying.itemResult[8] = 1;
  // The bridge on port 5 is pulled before the rescan, so slot 4 must come out empty.
  ASSERT_TRUE(line->deviceTree()->unplugPort({"r", 5}));

  scanner->RefreshBtnClick();
  WaitForScan();

  EXPECT_EQ(staying.serialNumber.str(), "SN-KEPT");
  EXPECT_EQ(staying.itemResult[8], 1);
  // finalResult 1 makes the caption "Pass" instead of a capacity.
  EXPECT_EQ(board->panel(1).caption, "Pass");
  EXPECT_EQ(board->panel(1).snText, "SN-KEPT");
  EXPECT_EQ(board->panel(1).uidText, "UID-KEPT");

  EXPECT_EQ(PortTable[4].hubState, 0u);
  EXPECT_EQ(PortTable[4].chipType, 0);
  EXPECT_TRUE(PortTable[4].devicePath.empty());
  EXPECT_TRUE(devlib::PortTransportOf(4)->devicePath.empty());
  EXPECT_FALSE(board->panel(4).shown);
  EXPECT_EQ(board->panel(4).caption, "");
  EXPECT_EQ(scanner->ActiveCount(), 1);
}

TEST_F(SmallLine, RestoreModeTakesTheScanWhole) {
  StartUp();
  PortTable[1].serialNumber.assign("OLD");
  // Passing true asks for restore mode, where the fresh scan replaces each record, so the serial
  // set above is lost.
  scanner->RefreshPorts(true);
  WaitForScan();
  EXPECT_TRUE(PortTable[1].serialNumber.empty());
  EXPECT_EQ(PortTable[1].active, 1u);
}

// No disk at all: START off, ActivePortCount 0, the other counts as they were.
TEST_F(SmallLine, ARescanThatFindsNoDiskDisablesStartAndKeepsTheCounts) {
  StartUp();
  ASSERT_TRUE(view.startEnabled);
  ASSERT_TRUE(line->deviceTree()->unplugPort({"r", 2}));
  ASSERT_TRUE(line->deviceTree()->unplugPort({"r", 5}));
  scanner->RefreshBtnClick();
  WaitForScan();
  EXPECT_FALSE(view.startEnabled);
  EXPECT_FALSE(scanner->startEnabled());
  EXPECT_EQ(ActivePortCount, 0);
  // PresentCount and ActiveCount keep their earlier 3 and 2 values, while ActivePortCount falls to
  // 0.
  EXPECT_EQ(scanner->PresentCount(), 3);
  EXPECT_EQ(scanner->ActiveCount(), 2);
}

struct StartCase {
  bool supportFilesOk;
  // The rows show that 0 skips the check, and any other value must equal the number of active
  // drives (2 here).
  int connectDevNum;
  bool enabled;
};

class StartRule : public SmallLine, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartRule, FollowsSupportFilesAndTheConnectCheck) {
  scanner->setSupportFilesOk(GetParam().supportFilesOk);
  StartUp();
  // Stores the value in settings.ConnectDevNum and starts a rescan, which is why WaitForScan
  // follows.
  scanner->ConnectionChkCmboxChange(GetParam().connectDevNum);
  WaitForScan();
  EXPECT_EQ(settings.ConnectDevNum, GetParam().connectDevNum);
  EXPECT_EQ(scanner->startEnabled(), GetParam().enabled);
  EXPECT_EQ(view.startEnabled, GetParam().enabled);
  EXPECT_EQ(view.startFocused > 0, GetParam().enabled) << "START gets the focus when it may run";
}

// Two drives are active on the small line.
INSTANTIATE_TEST_SUITE_P(Cases, StartRule,
                         ::testing::Values(StartCase{true, 0, true}, StartCase{true, 2, true},
                                           StartCase{true, 3, false}, StartCase{true, 1, false},
                                           StartCase{false, 0, false}, StartCase{false, 2, false}));

TEST_F(SmallLine, BarcodePromptsAskEveryRecognisedDriveForItsSerialAndUid) {
  // EnBarCode asks for the serial and EnBarCodeWWN for the UID. The order goes port by port,
  // serial before UID, and replies are used in that order.
  settings.EnBarCode = 1;
  settings.EnBarCodeWWN = 1;
  UsePrompt();
  asking.replies = {"SN-2", "UID-2", "SN-5", "UID-5"};
  StartUp();
  EXPECT_EQ(asking.asked, (std::vector<std::string>{
                              "Please Input the SN (Port2) / Serial Number",
                              "Please Input the WWN or UID(Port2) / WWN or UID",
                              "Please Input the SN (Port5) / Serial Number",
                              "Please Input the WWN or UID(Port5) / WWN or UID",
                          }));
  EXPECT_EQ(PortTable[1].serialNumber.str(), "SN-2");
  // The answer is stored both in the record and in BarcodeSerials at the same 0-based index. The
  // caption uses the 1-based port number.
  EXPECT_EQ(BarcodeSerials[1].str(), "SN-2");
  EXPECT_EQ(PortTable[4].uniqueId.str(), "UID-5");
  EXPECT_EQ(BarcodeUids[4].str(), "UID-5");
  EXPECT_EQ(board->panel(1).snText, "SN-2");
  EXPECT_EQ(board->panel(1).caption, "") << "a port with a serial shows no capacity";

  // Keep mode: both drives have theirs, nobody is asked again.
  asking.asked.clear();
  // In keep mode, no one is asked again because both drives already have a serial and a UID.
  scanner->RefreshBtnClick();
  WaitForScan();
  EXPECT_TRUE(asking.asked.empty());
  EXPECT_EQ(PortTable[4].serialNumber.str(), "SN-5");
}

TEST_F(SmallLine, ACancelledBarcodeLeavesThePortWithoutASerialAndTheNextRescanAsksAgain) {
  settings.EnBarCode = 1;
  UsePrompt();
  // The cancel goes to port 2 and the empty text to port 5, so neither port gets a serial.
  asking.replies = {std::nullopt, ""};
  StartUp();
  EXPECT_TRUE(PortTable[1].serialNumber.empty());
  EXPECT_TRUE(PortTable[4].serialNumber.empty()) << "an empty text is no serial either";
  EXPECT_EQ(board->panel(1).caption, "1234 MB") << "the board shows the port has none";

  asking.asked.clear();
  asking.replies = {"SN-LATE"};
  scanner->RefreshBtnClick();
  WaitForScan();
  // Both drives are asked again. Port 5 finds the script empty and gets nullopt.
  EXPECT_EQ(asking.asked.size(), 2u);
  EXPECT_EQ(PortTable[1].serialNumber.str(), "SN-LATE");
}

// A rescan asked for while the box is open is not lost: it runs once the
// rescan that asks has ended.
TEST_F(SmallLine, ARescanAskedForDuringABarcodePromptRunsAfterIt) {
  settings.EnBarCode = 1;
  UsePrompt();
  asking.replies = {"SN-2", "SN-5"};
  StartUp();
  ASSERT_EQ(scanner->scansStarted(), 1);
  asking.replies = {"SN-NEW"};
  // Runs during the first box of the second scan: it pulls port 2 and asks for another rescan.
  // Three scans start in all: start-up, this click, and the queued one.
  asking.whileOpen = [this] {
    ASSERT_TRUE(line->deviceTree()->unplugPort({"r", 2}));
    scanner->RefreshBtnClick();
  };
  // Clearing this entry is what makes the keep-mode rescan ask port 5 again, so a box opens at
  // all.
  BarcodeSerials[4] = {};  // as a run's end leaves it
  scanner->RefreshBtnClick();
  WaitForScan();
  EXPECT_EQ(scanner->scansStarted(), 3);
  EXPECT_EQ(PortTable[4].serialNumber.str(), "SN-NEW");
  EXPECT_EQ(PortTable[1].hubState, 0u) << "the pull made during the prompt is seen";
}

// A serial another port holds, or one too long for the field, is refused and asked again.
TEST_F(SmallLine, ASerialTwiceOrTooLongIsRefusedAndAskedAgain) {
  settings.EnBarCode = 1;
  UsePrompt();
  // The second "SAME" is refused because port 2 holds it. The 40-character reply is refused as too
  // long, and the 39-character one fits. That makes four boxes and two messages.
  asking.replies = {"SAME", "SAME", std::string(40, 'x'), std::string(39, 'y')};
  StartUp();
  EXPECT_EQ(PortTable[1].serialNumber.str(), "SAME");
  EXPECT_EQ(PortTable[4].serialNumber.str(), std::string(39, 'y'));
  EXPECT_EQ(asking.asked.size(), 4u);
  ASSERT_EQ(asking.messages.size(), 2u);
  EXPECT_NE(asking.messages[0].find("port 2"), std::string::npos) << asking.messages[0];
  EXPECT_NE(asking.messages[1].find("39"), std::string::npos) << asking.messages[1];
}

// --- The path choice per bridge type ----------------------------------------

struct PathCase {
  // 0 means the scan recognised no bridge type.
  int chipType;
  int usbPath;       // of the port's transport
  const char* word;  // the caption's path word after the scan
  bool busMode;      // SataBusMode and opcode set 1 forced
};

class PathChoice : public ScanTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathChoice, FollowsTheChipType) {
  const PathCase& c = GetParam();
  auto emulated = std::make_shared<drivesim::Line>();
  if (c.chipType == 10) {
    emulated->addDrive(OwnUsbDrive(1));
  } else {
    // Type 0 is built as a type 7 bridge given a different key, so the scan cannot match it to any
    // type.
    drivesim::DriveConfig config = BridgeDrive(1, c.chipType == 0 ? 7 : c.chipType);
    if (c.chipType == 0) config.bridgeKey = "zzzz";
    emulated->addDrive(config);
  }
  UseLine(emulated);
  devlib::FlashParams options{};
  scanner->setOptions(&options);
  // Collects debug output, so the "<word> PATH" line can be checked. It appears only when a chip
  // type is recognised.
  platform::debug::CaptureSink debug;
  StartUp();

  EXPECT_EQ(PortTable[0].chipType, c.chipType);
  EXPECT_EQ(PortTable[0].active, c.chipType != 0 ? 1u : 0u);
  EXPECT_EQ(devlib::PortTransportOf(0)->usbPath, c.usbPath);
  EXPECT_EQ(scanner->pathWord(), c.word);
  EXPECT_EQ(view.caption, ShowCaptionString(c.word));
  EXPECT_EQ(options.sataBusMode, c.busMode ? 1 : 0);
  EXPECT_EQ(devlib::PortIo(0)->forceOpcodeSet1.load(), c.busMode);
  EXPECT_EQ(debug.contains(std::string(c.word) + " PATH"), c.chipType != 0);
}

// Only types 1 and 14 set bus mode and force opcode set 1. Only type 10 and the unrecognised case
// keep usbPath 1, and only type 10 reads "USB".
INSTANTIATE_TEST_SUITE_P(ChipTypes, PathChoice,
                         ::testing::Values(PathCase{0, 1, "SATA", false}, PathCase{1, 0, "SATA", true},
                                           PathCase{4, 0, "SATA", false}, PathCase{7, 0, "SATA", false},
                                           PathCase{8, 0, "SATA", false}, PathCase{9, 0, "SATA", false},
                                           PathCase{10, 1, "USB", false}, PathCase{11, 0, "SATA", false},
                                           PathCase{12, 0, "SATA", false}, PathCase{13, 0, "SATA", false},
                                           PathCase{14, 0, "SATA", true}),
                         [](const auto& row) { return "Type" + std::to_string(row.param.chipType); });

// --- More hub ports than the station has --------------------------------------

TEST_F(ScanTest, AWalkOfMorePortsThanTheStationHasIsBoundedAndReported) {
  auto emulated = std::make_shared<drivesim::Line>();
  drivesim::UsbTopology topology;
  topology.rootHub("r", 55);
  // Puts drives on ports 1, 7, ..., 55, ten in all. Port 55 lies beyond the 50 slots, which leaves
  // nine.
  for (int n = 1; n <= 55; n += 6) {
    emulated->addDrive(OwnUsbDrive(n));
    topology.drive({"r", n}, UsbPath(n));
  }
  ASSERT_EQ(emulated->setTopology(topology), "");
  UseLine(emulated);
  StartUp();
  EXPECT_EQ(scanner->WalkedPortCount(), 55) << "what the start-up's port check needs";
  EXPECT_EQ(PortCount, 50);
  EXPECT_EQ(board->panelCount(), 50);
  EXPECT_EQ(scanner->ActiveCount(), 9) << "the drives on ports 1 to 49";
}

}  // namespace
}  // namespace fleetburn::testing
