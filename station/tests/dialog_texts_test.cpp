// The texts of the port and flash dialogs: the error report of every error
// code family, the flash auto-detect result, and the drive details read from
// emulated drives on both paths.

#include "station/dialog_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "devlib/device_config.h"
#include "devlib/drive_state.h"
#include "devlib/flash_params.h"
#include "devlib/port_io.h"
#include "drivesim/config.h"
#include "drivesim/faults.h"
#include "ram_code_line.h"
#include "station/port_worker.h"
#include "station/run_snapshot.h"
#include "station/test_items.h"

namespace fleetburn {
namespace {

using Detail = std::array<std::uint8_t, devlib::kErrorDetailSize>;
using Lines = std::vector<std::string>;

// Stores value little-endian at `at`: 0x80000001 becomes 01 00 00 80.
void PutLe32(Detail& detail, std::size_t at, std::uint32_t value) {
  for (std::size_t k = 0; k < 4; ++k) detail[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// Only the page size varies between calls: 2 sectors give the 1 KiB page, 4 the 2 KiB and 16 the 8
// KiB pages that the page test uses.
devlib::FlashParams Part(std::uint8_t sectorsPerPage) {
  devlib::FlashParams params;
  params.setting.channels = 4;
  params.setting.banks = 2;
  params.geometry.sectorsPerPage = sectorsPerPage;
  return params;
}

// A detail dump of the page that the failure left from byte 2: every line
// but the last holds eight bytes.
constexpr std::size_t kDumpLines = (devlib::kErrorDetailSize - 2 + 7) / 8;

// One row per error code case: `fill` writes into a zeroed detail, and when it is empty the detail
// stays all zeros.
struct ReportCase {
  const char* name;
  int code;
  std::function<void(Detail&)> fill;
  Lines head;         // the report before the page dump
  bool dump = false;  // a page dump follows
};

// gtest calls this to print a row, so a failing row shows only its name.
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ErrorReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, ShowsTheCodesTextAndItsDetail) {
  const ReportCase& c = GetParam();
  Detail detail{};
  if (c.fill) c.fill(detail);
  const Lines lines = BuildErrorReport(c.code, detail, Part(4));
  // The count is checked for the whole report, but only the head is compared text for text;
  // ErrorReportPage covers the dump's contents.
  ASSERT_EQ(lines.size(), c.head.size() + (c.dump ? kDumpLines : 0)) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
}

// The detail holds 2048 bytes, since the dump test's last line ends at byte 0x7FF. With 16-byte
// records from byte 1, at most (2048 - 1) / 16 = 127 of them fit, which is why a count of 255
// yields 127 lines.
const Lines kBuildTableFail127(127, "Build Table Fail.");

INSTANTIATE_TEST_SUITE_P(
    EveryFamily, ErrorReport,
    ::testing::Values(
        // Table build (Flash Module Test, Preformat, loader blocks): b[0] records from b[1].
        ReportCase{"TableBuildTwoRecords", 5,
                   [](Detail& d) {
                     // b[0] holds two records of 16 bytes each. Record 0 at byte 1 has kind 4, and
                     // record 1 at byte 17 has kind 5 and its count at offset 4, 0x012C
                     // little-endian.
                     d[0] = 2;
                     d[1] = 4;
                     d[17] = 5;
                     d[17 + 4] = 0x2C;  // 300
                     d[17 + 5] = 0x01;
                   },
                   {"Number of free block is too large.",
                    "Total bad block number (300) is over (MaxFreeBlcokNum-25)"}},
        ReportCase{"TableBuildCountClampedToTheDetail", 1,
                   [](Detail& d) {
                     d[0] = 255;
                     // Every 16-byte record slot from byte 1 gets kind 6, so each of the 127 lines
                     // reads "Build Table Fail.".
                     for (std::size_t at = 1; at + 16 <= d.size(); at += 16) d[at] = 6;
                   },
                   kBuildTableFail127},
        ReportCase{"TableBuildOfAnAbortedPortIsEmpty", 30, {}, {}},
        // The flash interface test: 4-byte entries from byte 4 up to 0xFF.
        ReportCase{"FlashTest", 3,
                   [](Detail& d) {
                     // Bytes 4 to 7 form the one entry, shown as channel 1, bank 0 and an erase
                     // failure. The 0xFF at byte 8 ends the list, so the zero bytes after it are
                     // never read.
                     d[4] = 1;
                     d[5] = 0;
                     d[6] = 4;
                     d[8] = 0xFF;
                   },
                   {"Flash Interface Test Fail", "Flash Erase fail. Ch#01, Bank#00", "", "Bad CH/CE:",
                    "CH#1, BK#0"}},
        // Table checks and the download's table compare: by b[0], then the page.
        ReportCase{"TablePage1", 6, [](Detail& d) { d[0] = 1; }, {"Table compare fail", "Page #1 is error"}, true},
        ReportCase{"TablePage2", 9, [](Detail& d) { d[0] = 2; }, {"Table compare fail", "Page #2 is error"}, true},
        ReportCase{"TablePage3", 33, [](Detail& d) { d[0] = 3; }, {"Table compare fail", "Page #3 is error"}, true},
        ReportCase{"LaterBadCounts", 6,
                   [](Detail& d) {
                     // 187 selects the later bad counts. Five little-endian counts follow from
                     // byte 1, shown in a different order from the one they are stored in, and the
                     // first is never shown.
                     d[0] = 187;
                     PutLe32(d, 1, 7);            // early: not shown
                     PutLe32(d, 5, 11);           // erase
                     PutLe32(d, 9, 12);           // program
                     PutLe32(d, 13, 13);          // ECC fail
                     // 3000000000 exceeds INT32_MAX, so the text proves the count is printed as
                     // unsigned.
                     PutLe32(d, 17, 3000000000);  // ECC over, shown as the read fails
                   },
                   {"The Later Bad Counts are too large", "Read fail count is (3000000000)",
                    "Program fail count is (12)", "Erase fail count is (11)", "Uncorrectable ECC fail count is (13)"},
                   true},
        ReportCase{"DefectTable", 9, [](Detail& d) { d[0] = 208, d[1] = 3; }, {"ch 3 defect table compare fail"}, true},
        ReportCase{"EarlyTable", 33, [](Detail& d) { d[0] = 209, d[1] = 0; }, {"ch 0 early table compare fail"}, true},
        ReportCase{"RemapTable", 6, [](Detail& d) { d[0] = 210, d[1] = 7; }, {"ch 7 remap table compare fail"}, true},
        ReportCase{"TableOtherKindOnlyThePage", 6, [](Detail& d) { d[0] = 4; }, {}, true},
        // Read/write tests: the fail text, then the failure record.
        ReportCase{"WriteFailAbove2G", 8,
                   [](Detail& d) {
                     // Record type 1 is a write failure, with its LBA at byte 4. 0x80000001 =
                     // 2147483649 checks that LBAs above 2^31 are printed as unsigned.
                     PutLe32(d, 0, 1);
                     PutLe32(d, 4, 0x80000001);
                   },
                   {"R/W Test Fail", "Write fail on LBA(2147483649)"}},
        ReportCase{"ReadFail", 22,
                   [](Detail& d) {
                     // Record type 2 is a read failure; 0xFFFFFFFF checks the largest 32-bit LBA,
                     // 4294967295.
                     PutLe32(d, 0, 2);
                     PutLe32(d, 4, 0xFFFFFFFF);
                   },
                   {"Partial R/W Test Fail", "Read fail on LBA(4294967295)"}},
        ReportCase{"CompareFail", 23,
                   [](Detail& d) {
                     // Record type 3 is a compare failure: the LBA at 4 (0x90000000 = 2415919104),
                     // expected at 8, received at 12 and the word offset at 16.
                     PutLe32(d, 0, 3);
                     PutLe32(d, 4, 0x90000000);
                     PutLe32(d, 8, 0xA5A5);
                     PutLe32(d, 12, 0xA5A4);
                     PutLe32(d, 16, 17);
                   },
                   {"Percentage R/W Test Fail", "Comapre fail on LBA(2415919104), offset(17)(WORD)",
                    "expected(0xA5A5)", "received(0xA5A4)"}},
        ReportCase{"OtherRecordOnlyTheText", 24, [](Detail& d) { PutLe32(d, 0, 9); }, {"Full Write Test Fail"}},
        ReportCase{"NoRecordOnlyTheText", 25, {}, {"Full R/W Test Fail"}},
        // Every other code: its fail text only.
        ReportCase{"Timeout", 31, [](Detail& d) { d.fill(0x55); }, {"Timeout"}},
        ReportCase{"SerialLength", 58, {}, {"Check SN Length Fail"}},
        ReportCase{"UnknownCode", 77, {}, {}}),
    [](const ::testing::TestParamInfo<ReportCase>& row) { return std::string(row.param.name); });

TEST(ErrorReportPage, DumpsOnlyWhatTheDetailHolds) {
  Detail detail{};
  // Each byte holds its own index modulo 256, so each dumped value shows where it came from; byte
  // 0 then becomes page 1.
  for (std::size_t k = 0; k < detail.size(); ++k) detail[k] = static_cast<std::uint8_t>(k);
  detail[0] = 1;
  // A 2 KiB and an 8 KiB page both stop at the detail's end.
  for (const std::uint8_t sectors : {std::uint8_t{4}, std::uint8_t{16}}) {
    // Both pages are larger than the 2046 bytes from byte 2 on, so the dump is cut at the detail's
    // end. That makes 256 lines, the last with 6 bytes.
    const Lines lines = BuildErrorReport(6, detail, Part(sectors));
    ASSERT_EQ(lines.size(), 2 + kDumpLines) << int{sectors};
    // Offsets count from byte 2: line "0000" shows detail bytes 2 to 9.
    EXPECT_EQ(lines[2], "0000 : 02, 03, 04, 05, 06, 07, 08, 09");
    EXPECT_EQ(lines[3], "0008 : 0A, 0B, 0C, 0D, 0E, 0F, 10, 11");
    EXPECT_EQ(lines.back(), "07F8 : FA, FB, FC, FD, FE, FF");
  }
  // A 1 KiB page: 128 full lines.
  devlib::FlashParams small = Part(2);
  // 1024 / 8 = 128 full lines. The last one, at 0x3F8, covers bytes 1018 to 1025, which read FA to
  // FF, then 00 and 01.
  const Lines lines = BuildErrorReport(6, detail, small);
  ASSERT_EQ(lines.size(), 2 + 128u);
  EXPECT_EQ(lines.back(), "03F8 : FA, FB, FC, FD, FE, FF, 00, 01");
  // No detail at all (a code without one): the texts, no page, no read past it.
  EXPECT_EQ(BuildErrorReport(6, std::span<const std::uint8_t>{}, Part(4)), Lines{});
  EXPECT_EQ(BuildErrorReport(5, std::span<const std::uint8_t>{}, Part(4)), Lines{});
}

// A port's worker starts by clearing the port's failure details: a port
// aborted before anything failed shows an empty report, not the one an
// earlier run left.
TEST(StaleDetail, AWorkersStartClearsItsPortsDetails) {
  ASSERT_TRUE(devlib::InitPortIoTable(devlib::ProgramKind::Fleetburn));
  const auto buffers = devlib::PortBuffers::Create(devlib::ProgramKind::Fleetburn);
  ASSERT_NE(buffers, nullptr);
  // Stale bytes go into both tables, into the aborted code's buffer and into the last byte of
  // another code's buffer, so clearing only part of them would fail below.
  const auto preformat = buffers->PortErrorBuffers(devlib::DetailTable::First, kErrorAborted);
  preformat[0] = 1;
  preformat[1] = 6;  // "Build Table Fail."
  buffers->PortErrorBuffers(devlib::DetailTable::Second, kErrorAborted)[600] = 0x5A;
  buffers->PortErrorBuffers(devlib::DetailTable::First, kErrorSnLength)[2047] = 0x5A;
  ASSERT_EQ(BuildErrorReport(kErrorAborted, preformat, Part(4)), Lines{"Build Table Fail."});

  std::stop_source abort;
  // The stop is requested before the call, so the worker starts already stopped.
  abort.request_stop();
  PortWorkerThread(0, std::make_shared<RunSnapshot>(), PortRecord{}, abort.get_token(), {}, buffers);
  for (const auto table : {devlib::DetailTable::First, devlib::DetailTable::Second}) {
    // Every code's buffer in both tables must be all zeros afterwards.
    for (int code = 0; code < devlib::kErrorCodeCount; ++code) {
      const auto detail = buffers->PortErrorBuffers(table, code);
      EXPECT_TRUE(std::all_of(detail.begin(), detail.end(), [](std::uint8_t b) { return b == 0; }))
          << static_cast<int>(table) << " " << code;
    }
  }
  // preformat is a view of the same buffer, so the report built from it is now empty.
  EXPECT_EQ(BuildErrorReport(kErrorAborted, preformat, Part(4)), Lines{});
}

// --- Flash auto-detect result -----------------------------------------------------

class FlashDetect : public ::testing::Test {
 protected:
  void SetUp() override {
    // Vendor rows run from FlashVendorStart[v] up to the next start: Tolvane owns rows 0 and 1,
    // Marlowe owns row 2, and 3 is the end.
    table.FlashVendorCount = 2;
    table.FlashEntryCount = 3;
    table.FlashVendorNames[0].assign("Tolvane");
    table.FlashVendorNames[1].assign("Marlowe");
    table.FlashVendorStart = {};
    table.FlashVendorStart[0] = 0;
    table.FlashVendorStart[1] = 2;
    table.FlashVendorStart[2] = 3;
    Entry(0, "WBG", "TV64G2A", 2);
    Entry(1, "TVB", "TV32G1B", 1);
    Entry(2, "MRA", "MR16G", 4);
    // The page shows vendor 0 and code index 1, so the selection is the TVB row.
    state.FlashVendorCmbx = {{"Tolvane", "Marlowe"}, 0};
    state.FlashCodeCmBx = {{"WBG", "TVB"}, 1};
    // The expected texts show 8 / 2 for channel and bank and 8mA for a DrvCurrent of 3.
    record.Channel = 8;
    record.Bank = 2;
    record.DrvCurrent = 3;
  }
  void Entry(std::size_t row, const char* uni, const char* part, std::uint8_t ce) {
    table.entries[row].uniName.assign(uni);
    table.entries[row].partName.assign(part);
    table.entries[row].ceCount = ce;
  }

  devlib::FlashTable table;
  SettingsPageState state;
  devlib::SettingsRecord record;
};

TEST_F(FlashDetect, ShowsTheSelectionAndEveryCandidate) {
  DetectCandidates candidates;
  candidates.count = 3;
  candidates.vendorIdx = {0, 1, 0};
  // Part indices count within the vendor: (0, 1) is TV32G1B, (1, 0) is MR16G, and (0, 5) matches
  // no row and shows as an empty line.
  candidates.partIdx = {1, 0, 5};  // the last names no row of its vendor
  const FlashDetectTexts texts = BuildFlashDetectTexts(table, state, record, candidates);
  EXPECT_EQ(texts.VendorEdit, "Tolvane");
  EXPECT_EQ(texts.TypeEdit, "TVB  /  TV32G1B (x1)");
  EXPECT_EQ(texts.ChnnelBankEdit, "8 / 2");
  EXPECT_EQ(texts.DrvCurrentEdit, "8mA");
  EXPECT_EQ(texts.FlashTypeListBox, (Lines{"TVB  /  TV32G1B (1CE)", "MRA  /  MR16G (4CE)", ""}));
  // With several candidates, none is preselected.
  EXPECT_EQ(texts.selected, -1);
}

TEST_F(FlashDetect, OneCandidateIsSelectedAndCountsAreBounded) {
  DetectCandidates one;
  one.count = 1;
  one.vendorIdx[0] = 1;
  const FlashDetectTexts texts = BuildFlashDetectTexts(table, state, record, one);
  EXPECT_EQ(texts.FlashTypeListBox, Lines{"MRA  /  MR16G (4CE)"});
  EXPECT_EQ(texts.selected, 0);

  DetectCandidates over;
  // A count of 99 yields only 10 lines.
  over.count = 99;
  EXPECT_EQ(BuildFlashDetectTexts(table, state, record, over).FlashTypeListBox.size(), 10u);

  // With no vendor selected, both the vendor text and the type text come out empty.
  state.FlashVendorCmbx.index = -1;  // nothing selected on the page
  const FlashDetectTexts none = BuildFlashDetectTexts(table, state, record, one);
  EXPECT_EQ(none.VendorEdit, "");
  EXPECT_EQ(none.TypeEdit, "");
}

TEST(FlashDetectClose, AsksOnlyWhenSeveralCandidatesAndNoneChosen) {
  struct Row {
    int count;
    int selected;
    FlashCloseAction action;
  };
  // A selection of 3 with 3 candidates is out of range, so the station still asks. A single
  // candidate applies only when it is selected, and with one or none and no selection the dialog
  // just closes.
  const Row rows[] = {{2, -1, FlashCloseAction::AskToChoose}, {2, 1, FlashCloseAction::Apply},
                      {1, 0, FlashCloseAction::Apply},        {1, -1, FlashCloseAction::Close},
                      {0, -1, FlashCloseAction::Close},       {3, 3, FlashCloseAction::AskToChoose}};
  for (const Row& row : rows) {
    DetectCandidates candidates;
    candidates.count = row.count;
    EXPECT_EQ(FormCloseAction(candidates, row.selected), row.action) << row.count << " " << row.selected;
  }
}

// --- Drive details on the emulated line ---------------------------------------------

using devlib::testing::PortPath;

constexpr int kPort = 3;

class DriveDetailsRead : public devlib::testing::RamCodeLineTest {
 protected:
  // selected_ becomes the station's part before any drive is read; TearDown checks that reading
  // details never replaced it.
  void SetUp() override {
    RamCodeLineTest::SetUp();
    selected_.setting.channels = 2;
    selected_.setting.partName.assign("SELECTED");
    selected_.firmwareHeader.fill('x');
    devlib::PublishFlashParams(selected_);
    devlib::StartPortFlashParams(kPort);
  }

  drivesim::Drive& Put(PortPath path, const std::function<void(drivesim::DriveConfig&)>& configure = {}) {
    drivesim::DriveConfig config = devlib::testing::DriveFor(path, kPort);
    if (configure) configure(config);
    drivesim::Drive& drive = line_->addDrive(config);
    // The emulated drive is connected to port kPort on the requested path.
    devlib::testing::WirePort(kPort, config.path, path);
    // The station's scan leaves a SATA-path drive in vendor mode.
    if (path != PortPath::OwnUsb) {
      // scan holds the port only until the end of this block, so ReadDriveDetails later finds the
      // port free.
      const devlib::PortWork scan = devlib::BeginPortWork(kPort, {});
      devlib::SwitchVendorMode(kPort, true);
    }
    return drive;
  }

  // The part selected for the station never changes, whatever was read.
  void TearDown() override {
    EXPECT_EQ(*devlib::CurrentFlashParams(), selected_);
    RamCodeLineTest::TearDown();
  }

  devlib::FlashParams selected_;
};

// Pads to the fixed ATA identify widths: 20 characters for the serial and 40 for the model.
std::string Padded(std::string text, std::size_t length) {
  text.resize(length, ' ');
  return text;
}

// A drive of 2^32 sectors or more: READ CAPACITY (16) tells its size.
TEST_F(DriveDetailsRead, AUsbDriveOfThreeTiBShowsItsWholeCapacity) {
  // 3 << 31 sectors of 512 bytes is 3 TiB. The last LBA, 6442450943, divided by 2048 gives
  // 3145727.
  Put(PortPath::OwnUsb, [](drivesim::DriveConfig& c) { c.sectorCount = std::uint64_t{3} << 31; });
  EXPECT_EQ(ReadDriveDetails(kPort).CapEdit, "3145727 MB") << "the last LBA in MB, as for any drive";
}

TEST_F(DriveDetailsRead, UsbDriveRunningItsFirmware) {
  Put(PortPath::OwnUsb, [](drivesim::DriveConfig& c) {
    c.serial = "TV2001";
    c.usbManufacturer = "Tolvane Storage";
    c.usbProduct = "KWFA4X USB SSD Stick";
    // The last LBA, 2047999, divided by 2048 gives 999.
    c.sectorCount = 2048 * 1000;
  });
  const DriveDetails details = ReadDriveDetails(kPort);
  EXPECT_FALSE(details.loader);
  EXPECT_EQ(details.VIDEdit, "3A8E");
  EXPECT_EQ(details.PIDEdit, "0A4F");
  // The INQUIRY vendor and product fields are 8 and 16 bytes, space padded, and the product is cut
  // to fit.
  EXPECT_EQ(details.VendorNameEdit, "Tolvane ");
  EXPECT_EQ(details.ProductNameEdit, "KWFA4X USB SSD  ");
  EXPECT_EQ(details.ManufacturStringEdit, "Tolvane Storage");
  EXPECT_EQ(details.ProductStringEdit, "KWFA4X USB SSD Stick");
  EXPECT_EQ(details.SNEdit, "TV2001");
  // The last LBA that READ CAPACITY reports, in MB.
  EXPECT_EQ(details.CapEdit, "999 MB");
  // The firmware header's first 39 bytes: its tag, date code and mode.
  ASSERT_EQ(details.FWInfoEdit.size(), 39u);
  EXPECT_EQ(details.FWInfoEdit.substr(0, 4), "KWSS");
  EXPECT_EQ(details.FWInfoEdit.substr(6, 6), "120105");
  EXPECT_EQ(details.FWInfoEdit[13], 'U');
  // The configuration went into the port's own values.
  const auto own = devlib::ParamsOfPort(kPort);
  EXPECT_EQ(std::string(own->firmwareHeader.begin(), own->firmwareHeader.begin() + 4), "KWSS");
}

TEST_F(DriveDetailsRead, UsbDriveRunningItsLoader) {
  Put(PortPath::OwnUsb, [](drivesim::DriveConfig& c) {
    c.runState = drivesim::RunState::Loader;
    // The last LBA, 1023999, divided by 2048 gives 499.
    c.sectorCount = 2048 * 500;
  });
  const DriveDetails details = ReadDriveDetails(kPort);
  EXPECT_TRUE(details.loader);
  EXPECT_EQ(details.CapEdit, "499 MB");
  // No configuration read: the identity stays empty.
  EXPECT_EQ(details.FWInfoEdit, "");
  EXPECT_EQ(details.VIDEdit, "");
  EXPECT_EQ(details.SNEdit, "");
  // In loader mode nothing is read into the port's values, so they still equal the selected part.
  EXPECT_EQ(*devlib::ParamsOfPort(kPort), selected_);
}

TEST_F(DriveDetailsRead, SataDriveRunningItsFirmware) {
  Put(PortPath::Bridge, [](drivesim::DriveConfig& c) { c.serial = "TV3001"; });
  const DriveDetails details = ReadDriveDetails(kPort);
  EXPECT_FALSE(details.loader);
  EXPECT_EQ(details.SNEdit, Padded("TV3001", 20));
  EXPECT_EQ(details.FWVerEdit, "A4X10001");
  EXPECT_EQ(details.ModNumEdit, Padded("Tolvane KWFA4X SATA SSD", 40));
  EXPECT_EQ(details.CapEdit, std::to_string(234441648 / 2048) + " MB");
  ASSERT_EQ(details.FWInfoEdit.size(), devlib::kFirmwareHeaderCopySize);
  EXPECT_EQ(details.FWInfoEdit.substr(0, 4), "KWSS");
  EXPECT_EQ(details.FWInfoEdit[13], 'S');
  EXPECT_EQ(details.VIDEdit, "");  // the USB identity belongs to USB firmware
}

TEST_F(DriveDetailsRead, SataDriveRunningItsLoader) {
  Put(PortPath::Bridge, [](drivesim::DriveConfig& c) { c.runState = drivesim::RunState::Loader; });
  const DriveDetails details = ReadDriveDetails(kPort);
  EXPECT_TRUE(details.loader);
  EXPECT_EQ(details.ModNumEdit, Padded("Generic ZIR SATA Loader Loader Device", 40));
  EXPECT_EQ(details.FWInfoEdit, "");
  EXPECT_EQ(*devlib::ParamsOfPort(kPort), selected_);
}

TEST_F(DriveDetailsRead, FailedIdentificationShowsFailAndNoLoader) {
  // A failure leaves "Fail" in the identify texts and the firmware and USB fields empty.
  const auto expectFailed = [](const DriveDetails& details) {
    EXPECT_FALSE(details.loader);
    EXPECT_EQ(details.SNEdit, "Fail");
    EXPECT_EQ(details.FWVerEdit, "Fail");
    EXPECT_EQ(details.ModNumEdit, "Fail");
    EXPECT_EQ(details.CapEdit, "Fail");
    EXPECT_EQ(details.FWInfoEdit, "");
    EXPECT_EQ(details.VIDEdit, "");
  };
  {
    SCOPED_TRACE("INQUIRY refused");
    drivesim::Drive& drive = Put(PortPath::OwnUsb);
    drivesim::FaultRule refused;
    refused.kind = drivesim::FaultKind::CheckCondition;
    refused.match.scsiOpcode = 0x12;  // INQUIRY
    // -1 makes every INQUIRY fail, not just the first.
    refused.times = -1;
    drive.injectFault(refused);
    expectFailed(ReadDriveDetails(kPort));
  }
  {
    SCOPED_TRACE("IDENTIFY aborted");
    Put(PortPath::Bridge, [](drivesim::DriveConfig& c) { c.identifyFails = true; });
    expectFailed(ReadDriveDetails(kPort));
  }
  SCOPED_TRACE("no port");
  // PortIoCount() is one past the last port, so the lookup fails without touching any drive.
  expectFailed(ReadDriveDetails(devlib::PortIoCount()));
  EXPECT_EQ(*devlib::ParamsOfPort(kPort), selected_);
}

TEST_F(DriveDetailsRead, BusyPortIsNotTouched) {
  drivesim::Drive& drive = Put(PortPath::OwnUsb);
  const std::stop_source stop;
  // The port stays held by this worker for the whole test.
  const devlib::PortWork worker = devlib::BeginPortWork(kPort, stop.get_token());
  ASSERT_TRUE(worker);
  const std::size_t before = drive.wire().entries().size();
  EXPECT_EQ(ReadDriveDetails(kPort).SNEdit, "Fail");
  // An unchanged wire log shows that no command reached the busy drive.
  EXPECT_EQ(drive.wire().entries().size(), before);
}

}  // namespace
}  // namespace fleetburn
