// The flash auto-detect against emulated drives: the candidates it finds in
// the part list, what it selects and writes to DODEVUDU.ini, its messages
// when nothing matches or the report cannot be read, the drive always sent
// back to its loader, and the explanation of firmware file names.

#include "station/flash_auto_detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devlib/flash_params.h"
#include "devlib/ini_document.h"
#include "devlib/settings_file.h"
#include "drivesim/config.h"
#include "drivesim/faults.h"
#include "drivesim/wire_log.h"
#include "platform/debug.h"
#include "ram_code_line.h"
#include "settings_pages_fixture.h"
#include "station/port_record.h"

namespace fleetburn {
namespace {

using devlib::testing::PortPath;
using testsupport::FlashPartSpec;

// The port index the emulated drive is plugged on; every test reads and writes PortTable at this
// index.
constexpr int kPort = 3;
constexpr std::array<int, 5> kDriveId{0x98, 0xd7, 0x94, 0x32, 0x76};  // the emulated drive's flash ID

// Builds a list row with one fixed geometry; only the name, the chip enable count and the ID vary.
// The part is named "P" plus the chip enable count, so Part("T2", 2) has part "P2". By default the
// row carries the drive's own ID, so rows that share it differ only in their chip enables.
FlashPartSpec Part(std::string uni, int chipEnables, std::array<int, 5> id = kDriveId) {
  return {.uni = std::move(uni), .part = "P" + std::to_string(chipEnables), .sectorsPerPage = 16,
          .pagesPerBlock = 128, .blocks = 4096, .planes = 2, .makerClass = 2, .chipEnables = chipEnables,
          .flashId = id};
}

// Vendor A: WBG (another ID, the loaded part) and T1 (the drive's ID, one
// chip enable); vendor T: T2 and T3 (the drive's ID, two chip enables).
testsupport::FlashListBuilder DetectList() {
  // The row order fixes the indexes the tests expect: vendor 0 has WBG at 0 and T1 at 1; vendor 1
  // has T2 at 0 and T3 at 1.
  testsupport::FlashListBuilder list;
  list.vendor("VendorA").part(Part("WBG", 2, {0xec, 0xd7, 0x94, 0x32, 0x76})).part(Part("T1", 1));
  list.vendor("VendorT").part(Part("T2", 2)).part(Part("T3", 2));
  return list;
}

// [FlashSetting] without Bank and DrvCurrent, a blank line after it.
testsupport::SettingsFileBuilder SettingsFile() {
  // FlashUniName starts as WBG, so a test can see whether detection changed the selection. Bank
  // and DrvCurrent are absent, so reading them back proves detection wrote them.
  testsupport::SettingsFileBuilder file;
  file.section("FlashSetting")
      .key("ExtFlashFile", "Flash.ini")
      .key("Capacity", 64)
      .key("FlashUniName", "WBG")
      .key("Channel", 8)
      .blank()
      .section("Setting")
      .key("MPVersion", 0);
  return file;
}

class FlashAutoDetectTest : public devlib::testing::RamCodeLineTest {
 protected:
  // PortTable and ActivePortCount are shared globals. They are cleared before and after each test
  // so that no drive from another test counts as connected.
  void SetUp() override {
    RamCodeLineTest::SetUp();
    PortTable = {};
    ActivePortCount = 0;
    settings.setView(MakeSettingsView(pages));
  }
  void TearDown() override {
    PortTable = {};
    ActivePortCount = 0;
    RamCodeLineTest::TearDown();
  }

  // Writes both ini files into the test directory, loads the settings and pushes them into the
  // controls. The final take() drops any messages from loading, so a test sees only the messages
  // from detection.
  void Load(const testsupport::FlashListBuilder& list) {
    list.writeTo(directory_ / "Flash.ini");
    SettingsFile().writeTo(directory_ / devlib::kSettingsFileName);
    ASSERT_TRUE(settings.LoadSettingsFromIni((directory_ / devlib::kSettingsFileName).string()));
    pages.SettingsToControls();
    prompt.take();
  }

  // A drive on kPort, active as the scan leaves it.
  drivesim::Drive& Plug(std::uint8_t banks, std::uint8_t chipEnables) {
    // The channel count is always four; banks and chip enables come from each test, and those are
    // the values detection must report back.
    drivesim::DriveConfig config = devlib::testing::DriveFor(PortPath::OwnUsb, kPort);
    config.flashChannels = 4;
    config.flashBanks = banks;
    config.flashChipEnables = chipEnables;
    drivesim::Drive& drive = line_->addDrive(config);
    // Marks the slot active and connected the way a scan would leave it. Without this, detection
    // reports kNoDetectDevice and sends nothing to the drive.
    devlib::testing::WirePort(kPort, config.path, PortPath::OwnUsb);
    PortTable[kPort].active = 1;
    PortTable[kPort].devicePath = config.path;
    ActivePortCount = 1;
    return drive;
  }

  std::vector<std::string> ControllerNotes(drivesim::Drive& drive) {
    std::vector<std::string> notes;
    // Collects the controller-layer notes in wire order, so a test can check the last command the
    // drive received.
    for (const drivesim::WireEntry& entry : drive.wire().entries(drivesim::Layer::Controller)) notes.push_back(entry.note);
    return notes;
  }

  void Detect() {
    // Records every candidate set the detector shows. It also records whether the detector reports
    // busy while the dialog is open; the first test expects busy inside the dialog and not after
    // the click returns.
    detector.setResultDialog([this](const DetectCandidates& c) {
      shown.push_back(c);
      busyInDialog = detector.busy();
    });
    // The candidates and messages are checked right after this call returns.
    detector.FlashAutoDetectBtnClick();
  }

  // Members are built in declaration order, and each object takes the ones above it: settings
  // takes prompt, pages takes settings, prompt and state, and the detector takes all three.
  // Reordering these fields would hand an object a member that is not built yet.
  testing::RecordingPrompt prompt;
  StationSettings settings{prompt};
  SettingsPageState state;
  SettingsPages pages{settings, prompt, state};
  FlashAutoDetect detector{settings, pages, prompt};
  std::vector<DetectCandidates> shown;
  bool busyInDialog = false;
};

// One bank on one chip enable matches only T1, which is vendor 0, part 1. The drive's four
// channels select channel index 3 and its one bank selects bank index 0, so each combo index is
// the count minus one.
TEST_F(FlashAutoDetectTest, APartInTheListIsSelectedWithTheDetectedLayout) {
  Load(DetectList());
  drivesim::Drive& drive = Plug(1, 1);
  Detect();

  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].count, 1);
  EXPECT_EQ(shown[0].vendorIdx[0], 0);
  EXPECT_EQ(shown[0].partIdx[0], 1);
  EXPECT_EQ(settings.record().FlashUniName.view(), "T1");
  EXPECT_EQ(settings.record().Channel, 4);
  EXPECT_EQ(settings.record().Bank, 1);
  EXPECT_EQ(state.FlashVendorCmbx.index, 0);
  EXPECT_EQ(state.FlashCodeCmBx.index, 1);
  EXPECT_EQ(state.FlashChanCmBx.index, 3);
  EXPECT_EQ(state.FlashBankCmBx.index, 0);
  EXPECT_EQ(devlib::CurrentFlashParams()->setting.channels, 4) << "the part is applied";
  EXPECT_TRUE(busyInDialog);
  EXPECT_FALSE(detector.busy());
  EXPECT_EQ(prompt.take(), std::vector<std::string>{}) << "no message when a part was found";

  const std::vector<std::string> notes = ControllerNotes(drive);
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "flash ID report"), notes.end());
  EXPECT_EQ(notes.back(), "set run mode 0 (loader)") << "the drive is sent back to its loader";
}

// Two chip enables match both T2 and T3. Both rows are offered as candidates, and the later one,
// T3 at vendor 1, part 1, becomes the selection.
TEST_F(FlashAutoDetectTest, OfTwoMatchingRowsTheSecondIsSelectedAndBothAreCandidates) {
  Load(DetectList());
  Plug(2, 2);
  Detect();

  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].count, 2) << "T1 has the ID but one chip enable";
  EXPECT_EQ(shown[0].vendorIdx[0], 1);
  EXPECT_EQ(shown[0].partIdx[0], 0);
  EXPECT_EQ(shown[0].vendorIdx[1], 1);
  EXPECT_EQ(shown[0].partIdx[1], 1);
  EXPECT_EQ(settings.record().FlashUniName.view(), "T3");
  EXPECT_EQ(state.FlashVendorCmbx.index, 1);
  EXPECT_EQ(state.FlashCodeCmBx.index, 1);
}

// No row has four chip enables, so nothing is selected. The message prints each ID byte as bare
// upper-case hex, so 0x98 becomes "98" and 0xd7 becomes "D7".
TEST_F(FlashAutoDetectTest, AnIdMatchWithAnotherChipEnableCountIsNotFound) {
  Load(DetectList());
  drivesim::Drive& drive = Plug(4, 4);
  Detect();

  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(prompt.take(), (std::vector<std::string>{
                               "Not found, check your flash list!!",
                               "Flash's CE:4\nFlash's Maker Code:98\nFlash's Device Code:D7\nFlash's 3rd Code:94\n"
                               "Flash's 4th Code:32\nFlash's 5th Code:76\nSSD's total channel:4\nSSD's total bank:4\n"}));
  EXPECT_EQ(settings.record().FlashUniName.view(), "WBG") << "the selection stays";
  EXPECT_EQ(ControllerNotes(drive).back(), "set run mode 0 (loader)");
}

TEST_F(FlashAutoDetectTest, NoActiveDriveIsReportedAndNothingIsSent) {
  Load(DetectList());
  // The first click comes with nothing plugged in at all.
  detector.FlashAutoDetectBtnClick();
  EXPECT_EQ(prompt.take(), std::vector<std::string>{kNoDetectDevice});

  // Counted as connected, but no slot is active.
  drivesim::Drive& drive = Plug(2, 2);
  PortTable[kPort].active = 0;
  // The wire is cleared here, so the empty check below covers only the second click.
  drive.wire().clear();
  detector.FlashAutoDetectBtnClick();
  EXPECT_EQ(prompt.take(), std::vector<std::string>{kNoDetectDevice});
  EXPECT_TRUE(drive.wire().entries().empty());
}

// A report that cannot be read, or a RAM code that cannot be loaded, shows
// zeros, never the bytes an earlier detection read; the drive still goes
// back to its loader.
TEST_F(FlashAutoDetectTest, AFailedReportShowsZerosAndStillReturnsToTheLoader) {
  // A successful detection runs first, so a later failure would reveal any bytes left over from
  // it. The all-zero text proves those bytes are not reused.
  Load(DetectList());
  drivesim::Drive& drive = Plug(2, 2);
  Detect();
  ASSERT_EQ(shown.size(), 1u);

  const std::string zeros =
      "Flash's CE:0\nFlash's Maker Code:0\nFlash's Device Code:0\nFlash's 3rd Code:0\n"
      "Flash's 4th Code:0\nFlash's 5th Code:0\nSSD's total channel:0\nSSD's total bank:0\n";
  // Each sub-op fails in its own round. shown stays at one entry because a failed detection opens
  // no dialog.
  for (const std::uint8_t subOp : {std::uint8_t{0x05}, std::uint8_t{0x82}}) {  // the report, the RAM code start
    SCOPED_TRACE(subOp);
    drivesim::FaultRule rule;
    rule.kind = drivesim::FaultKind::TransportFailure;
    rule.match.subOp = subOp;
    drive.injectFault(rule);
    drive.wire().clear();
    Detect();
    EXPECT_EQ(shown.size(), 1u) << "no result dialog";
    EXPECT_EQ(prompt.take(), (std::vector<std::string>{"Not found, check your flash list!!", zeros}));
    EXPECT_EQ(ControllerNotes(drive).back(), "set run mode 0 (loader)");
    // Faults are cleared so the next round fails only on its own sub-op.
    drive.clearFaults();
  }
}

TEST_F(FlashAutoDetectTest, TheDriveCurrentFollowsBanksAndChipEnables) {
  struct Case {
    int banks, chipEnables;
    std::uint8_t code;
  };
  // The code does not follow the bank count alone. Four banks give 2 on two chip enables but 3 on
  // one or on four, and three banks give 3.
  for (const Case c : {Case{1, 1, 1}, Case{1, 2, 1}, Case{2, 1, 2}, Case{2, 4, 2}, Case{4, 2, 2}, Case{4, 1, 3},
                       Case{4, 4, 3}, Case{3, 2, 3}, Case{8, 2, 3}}) {
    EXPECT_EQ(DetectedDriveCurrent(c.banks, c.chipEnables), c.code) << c.banks << " banks, " << c.chipEnables << " CE";
  }

  // On the drive: four banks on two chip enables take 6 mA, eight take 8 mA.
  Load(DetectList());
  for (const Case c : {Case{4, 2, 2}, Case{8, 2, 3}}) {
    // Each case gets a fresh line routed to storage, so only the drive plugged in that round
    // answers.
    line_ = std::make_shared<drivesim::Line>();
    platform::storage::installBackend(line_);
    Plug(static_cast<std::uint8_t>(c.banks), static_cast<std::uint8_t>(c.chipEnables));
    Detect();
    // The current combo's index equals the code itself, not the code minus one.
    EXPECT_EQ(settings.record().DrvCurrent, c.code);
    EXPECT_EQ(state.DrvCurrentCmBx.index, c.code);
  }
}

TEST_F(FlashAutoDetectTest, TheFourKeysGoToDodevuduIniAndTheEngineStillReadsTheSection) {
  Load(DetectList());
  // Four banks on two chip enables select T3 with four channels, four banks and drive current 2,
  // as in the table above.
  Plug(4, 2);
  Detect();

  devlib::IniDocument ini;
  // Reads the file as it now stands on disk, not the record held in memory.
  ASSERT_TRUE(ini.LoadIniText(directory_ / devlib::kSettingsFileName));
  EXPECT_EQ(ini.GetIniString("FlashSetting", "FlashUniName", "", 32), "T3");
  EXPECT_EQ(ini.GetIniInt("FlashSetting", "Channel", 0), 4);
  EXPECT_EQ(ini.GetIniInt("FlashSetting", "Bank", 0), 4);
  EXPECT_EQ(ini.GetIniInt("FlashSetting", "DrvCurrent", 0), 2);

  // The whole record as a load reads it: the keys written are in the
  // section, the others are still there.
  devlib::IniDocument loaded;
  devlib::SettingsRecord record{};
  devlib::FlashParams options{};
  // Loading the whole record shows that the keys detection did not touch, ExtFlashFile and
  // Capacity, survive the write.
  devlib::ReadToolSettings(loaded, (directory_ / devlib::kSettingsFileName).string(), record, options);
  EXPECT_EQ(record.FlashUniName.view(), "T3");
  EXPECT_EQ(record.Channel, 4);
  EXPECT_EQ(record.Bank, 4);
  EXPECT_EQ(record.DrvCurrent, 2);
  EXPECT_EQ(record.ExtFlashFile.view(), "Flash.ini");
  EXPECT_EQ(record.Capacity, 64);
}

TEST_F(FlashAutoDetectTest, MatchingStopsAtTheTenthCandidate) {
  testsupport::FlashListBuilder list;
  // WBG carries another ID, so only the twelve rows of "Many" match.
  list.vendor("VendorA").part(Part("WBG", 2, {0xec, 0, 0, 0, 0}));
  list.vendor("Many");
  for (int k = 0; k < 12; ++k) list.part(Part("M" + std::to_string(k), 2));
  Load(list);
  Plug(2, 2);
  platform::debug::CaptureSink debug;
  Detect();

  ASSERT_EQ(shown.size(), 1u);
  // Matching stops at kDetectCandidateLimit. The last row kept is index 9, M9, which becomes the
  // selection, so M10 and M11 are neither offered nor selected.
  EXPECT_EQ(shown[0].count, kDetectCandidateLimit);
  EXPECT_EQ(shown[0].partIdx[9], 9);
  EXPECT_EQ(settings.record().FlashUniName.view(), "M9");
  EXPECT_TRUE(debug.contains("more than 10 parts match"));
}

TEST(DecodeName, NamesTheGeometryOfAFirmwareFileName) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"SYS_SIAA.bin",
       "Block Unit:1024\nBlock Page:128\nPage Size: 4K\nDie: 1\nDieoffset?: 0\nChannel:   8\nBank:      1\n"},
      // The channel/bank row comes first when its letter's row is earlier.
      {"SYS_STOF.bin",
       "Channel:   4\nBank:      2\nBlock Unit:2048\nBlock Page:128\nPage Size: 4K\nDie: 2\nDieoffset?: 1\n"},
      {"SYS_UIZP", "Channel:   1\nBank:      8\n"},  // no block letter Z
      {"SYS_UIYZ", "Block Unit:2048\nBlock Page:64\nPage Size: 8K\nDie: 1\nDieoffset?: 0\n"},
      {"SYS_SIA", ""},  // shorter than 8 characters
      {"", ""},
  };
  // Names shorter than eight characters, including the empty name, decode to empty text.
  for (const Case& c : cases) EXPECT_EQ(DecodeNameText(c.name), c.text) << c.name;

  testing::RecordingPrompt prompt;
  StationSettings settings{prompt};
  SettingsPageState state;
  SettingsPages pages{settings, prompt, state};
  FlashAutoDetect detector{settings, pages, prompt};
  // The button shows the decoded text through the prompt only when it is not empty.
  detector.DecodeNameBnClick("SYS_SIA");
  EXPECT_TRUE(prompt.messages.empty()) << "a name that says nothing shows nothing";
  detector.DecodeNameBnClick("SYS_SIAA.bin");
  EXPECT_EQ(prompt.messages, std::vector<std::string>{cases[0].text});
}

}  // namespace
}  // namespace fleetburn
