// The S.M.A.R.T. page's texts from the 512-byte data, the saved table byte
// for byte, and the read on each path against emulated drives.

#include "probe/smart_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "devlib/port_io.h"
#include "drivesim/line.h"
#include "platform/clock.h"
#include "probe/memo_save.h"

namespace blockprobe {
namespace {

using Sector = std::array<std::uint8_t, kSmartDataBytes>;

// S.M.A.R.T. data built entry by entry, version 0x10 0x00.
class SmartSector {
 public:
  // Starts with a zeroed sector and version byte 0x10. Entries follow from offset 2, 12 bytes
  // each. Each entry holds the ID at byte 0, the flags little-endian at bytes 1–2, the value, the
  // worst, six raw bytes at 5–10, and the reserved byte 11.
  SmartSector() { data_[0] = 0x10; }
  SmartSector& add(std::uint8_t id, std::uint16_t flags, std::uint8_t value, std::uint8_t worst,
                   std::array<std::uint8_t, 6> raw) {
    std::uint8_t* e = data_.data() + 2 + 12 * next_++;
    e[0] = id;
    e[1] = static_cast<std::uint8_t>(flags);
    e[2] = static_cast<std::uint8_t>(flags >> 8);
    e[3] = value;
    e[4] = worst;
    std::copy(raw.begin(), raw.end(), e + 5);
    e[11] = 0xEE;  // reserved: never shown
    return *this;
  }
  // Leaves the next entry all zero (ID 0), which the parser treats as an unused slot.
  SmartSector& skip() {
    ++next_;
    return *this;
  }
  const Sector& bytes() const { return data_; }

 private:
  Sector data_{};
  int next_ = 0;
};

// Parses and formats in one step. If the parse is refused, the test is marked failed and an empty
// view is returned, so the caller's comparisons still run.
SmartView ViewOf(const SmartSector& sector) {
  const auto parsed = ParseSmartData(sector.bytes());
  EXPECT_TRUE(parsed);
  return parsed ? FormatSmartView(*parsed) : SmartView{};
}

// --- texts ---------------------------------------------------------------------------

TEST(SmartText, KnownAttributesInDriveOrderWithMemoLines) {
  SmartSector sector;
  // The raw bytes are listed lowest first and shown reversed, and the memo reads little-endian
  // words from them. For example, {0x10,0x27} gives row text "… 27 10" and "Power on hour=10000"
  // (0x2710). 0xAA's words 3, 12 and 2 become the die, total and later bad numbers. 0xAD's words
  // 1000, 2000 and 1 become the erase counts. 0xC0's {9,1} becomes 0x0109 = 265.
  sector.add(0x09, 0x0032, 100, 100, {0x10, 0x27, 0, 0, 0, 0})
      .add(0xE8, 0x0033, 99, 99, {1, 0, 0, 0, 0, 0})  // unknown: neither row nor memo
      .add(0xA9, 0x0032, 100, 100, {7, 0, 0, 0, 0, 0})  // memo only
      .skip()                                           // an unused entry between
      .add(0x05, 0x0133, 5, 3, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06})
      .add(0xAA, 0x0032, 98, 97, {0x03, 0x00, 0x0C, 0x00, 0x02, 0x00})
      .add(0xAD, 0x0032, 100, 100, {0xE8, 0x03, 0xD0, 0x07, 0x01, 0x00})
      .add(0xC2, 0x0022, 63, 40, {37, 0, 20, 0, 45, 0})
      .add(0x0C, 0x0032, 100, 100, {0xFF, 0xFF, 0x01, 0, 0, 0})
      .add(0xA8, 0x0032, 100, 100, {2, 0, 0, 0, 0, 0})
      .add(0xAF, 0x0032, 100, 100, {4, 0, 0, 0, 0, 0})
      .add(0xC0, 0x0032, 100, 100, {9, 1, 0, 0, 0, 0});
  const SmartView view = ViewOf(sector);
  // The version bytes 0x10 and 0x00 give "v16.0".
  EXPECT_EQ(view.caption, "\nSMART (v16.0) information report :\n");
  // Rows keep the drive's order and leave out the unknown 0xE8, the memo-only 0xA9 and the unused
  // entry. Values print at least two digits wide ("05"). Thresholds come from the fixed attribute
  // table, not from the data.
  const std::vector<SmartRow> rows{
      {"09", "Power-on Hours Count", "0032", "100", "100", "0", "00 00 00 00 27 10"},
      {"05", "Reallocated Sector Count", "0133", "05", "03", "50", "06 05 04 03 02 01"},
      {"AA", "Total Bad Block Count", "0032", "98", "97", "10", "00 02 00 0C 00 03"},
      {"AD", "Erase Count", "0032", "100", "100", "0", "00 01 07 D0 03 E8"},
      {"C2", "Temperature", "0022", "63", "40", "30", "00 2D 00 14 00 25"},
      {"0C", "Drive Power Cycle Count", "0032", "100", "100", "0", "00 00 00 01 FF FF"},
      {"A8", "SATA PHY Error Count", "0032", "100", "100", "0", "00 00 00 00 00 02"},
      {"AF", "Bad Cluster Count", "0032", "100", "100", "10", "00 00 00 00 00 04"},
      {"C0", "Unexpected Power Loss Count", "0032", "100", "100", "0", "00 00 00 00 01 09"},
  };
  EXPECT_EQ(view.rows, rows);
  const std::vector<std::string> memo{"Power on hour=10000",
                                      "Bad Block count=7",
                                      "Max die bad number=3",
                                      "Total bad number=12",
                                      "Later bad number=2",
                                      "Average erase count=1000",
                                      "",
                                      "Max. erase count=2000",
                                      "",
                                      "Min. erase count=1",
                                      "",
                                      "Temperature: Current=37  Min=20  Max=45",
                                      "Power on count=65535",  // W0 only: raw byte 2 is not part of it
                                      "SATA phy error count=2",
                                      "Bad cluster table count=4",
                                      "Unexpected power loss count=265"};
  EXPECT_EQ(view.memo, memo);
}

TEST(SmartText, EveryKnownAttributeHasItsNameAndFixedThreshold) {
  const struct {
    std::uint8_t id;
    const char* name;
    int threshold;
  } known[] = {{0x01, "Read Error Rate", 0},           {0x02, "Throughput Performance", 50},
               {0x03, "Spin Up Time", 50},             {0x05, "Reallocated Sector Count", 50},
               {0x07, "Seek Error Rate", 50},          {0x08, "Seek Time Performance", 50},
               {0x09, "Power-on Hours Count", 0},      {0x0A, "Spin Retry Count", 50},
               {0x0C, "Drive Power Cycle Count", 0},   {0xA7, "SSD Protect Mode", 0},
               {0xA8, "SATA PHY Error Count", 0},      {0xAA, "Total Bad Block Count", 10},
               {0xAD, "Erase Count", 0},               {0xAF, "Bad Cluster Count", 10},
               {0xC0, "Unexpected Power Loss Count", 0}, {0xC2, "Temperature", 30},
               {0xC5, "Current Pending Sector Count", 0}, {0xF0, "Write Head", 50}};
  int listed = 0;
  // Every ID from 1 to 255 is tried, and exactly as many are known as the table below lists.
  for (int id = 1; id <= 0xFF; ++id) {
    if (FindSmartAttribute(static_cast<std::uint8_t>(id))) ++listed;
  }
  EXPECT_EQ(listed, 18) << "no other ID gets a row";
  for (const auto& k : known) {
    const auto found = FindSmartAttribute(k.id);
    ASSERT_TRUE(found) << int{k.id};
    EXPECT_EQ(found->name, k.name);
    EXPECT_EQ(found->threshold, k.threshold);
  }
}

TEST(SmartText, ThirtyKnownEntriesGiveThirtyRowsAndThirtySavedLines) {
  SmartSector sector;
  // Thirty entries, all with ID 9, fit in the sector: they end at byte 2 + 12·30 = 362. The last
  // entry's raw byte is 29, which shows as 1D.
  for (int k = 0; k < 30; ++k) sector.add(0x09, 0x0032, 100, 100, {static_cast<std::uint8_t>(k), 0, 0, 0, 0, 0});
  const SmartView view = ViewOf(sector);
  ASSERT_EQ(view.rows.size(), 30u);
  EXPECT_EQ(view.rows[29][6], "00 00 00 00 00 1D");
  // 33 lines = the three head lines plus one line per row.
  EXPECT_EQ(SmartSaveLines(view.rows).size(), 33u);
}

TEST(SmartText, ShortDataIsNoData) {
  // One byte short of the full S.M.A.R.T. data is refused outright. A sector that holds only the
  // version parses, but with no entries.
  const std::vector<std::uint8_t> shortData(511, 0);
  EXPECT_FALSE(ParseSmartData(shortData));
  const auto empty = ParseSmartData(SmartSector().bytes());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

// --- the saved table -----------------------------------------------------------------

const std::string kSaveHead =
    "--------------------------------------------------------------------------------\r\n"
    "ID  S.M.A.R.T Attribute           Flags   Value  Worst  Threshold  Raw Value\r\n"
    "--------------------------------------------------------------------------------\r\n";

TEST(SmartSave, FixedWidthLinesWithCrLfAndRowsWithoutIdLeftOut) {
  const std::vector<SmartRow> rows{
      {"09", "Power-on Hours Count", "0032", "100", "100", "0", "00 00 00 00 27 10"},
      {"", "", "", "", "", "", ""},
      {"C2", "Temperature", "0022", "05", "40", "30", "00 2D 00 14 00 25"},
  };
  // Each line is padded to fixed column widths and ends with CR LF. The row with an empty ID is
  // dropped.
  EXPECT_EQ(MemoFileText(SmartSaveLines(rows)),
            kSaveHead +
                "09  Power-on Hours Count           0032    100    100     0       00 00 00 00 27 10             \r\n"
                "C2  Temperature                    0022    05     40      30      00 2D 00 14 00 25             \r\n");
  EXPECT_EQ(MemoFileText(SmartSaveLines({})), kSaveHead) << "an empty grid saves the head only";
}

// --- the read on each path -----------------------------------------------------------

const char* const kOwnUsbPath = "\\\\?\\usbstor#disk&ven_tolvane&prod_kwfa4x&rev_1.00#0001#{53f56307}";
const char* const kBridgePath = "\\\\?\\usbstor#disk&ven_usb&prod_sata_bridge&rev_0100#0002#{53f56307}";
const char* const kSataPath = "/dev/sdc";

enum class Path { OwnUsb, Bridge, Sata };

// Runs each read test once for the own USB interface, the bridge and plain SATA. Every test gets a
// fresh line and a 64 KiB buffer filled with 0x5A rather than zeros.
class SmartRead : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    devlib::InitPortIoTable(devlib::ProgramKind::Blockprobe);
    drivesim::installLine(line_);
  }
  void TearDown() override { drivesim::installLine(nullptr); }

  // The drive on slot 0 with the given S.M.A.R.T. data.
  drivesim::Drive& Add(const Sector& sector, bool supported = true) {
    // Builds the configuration for the test's path, adds the drive, and sets slot 0's transport.
    // usbPath is 1 only for the own USB interface, and nativeAta is 1 only for SATA.
    drivesim::DriveConfig config;
    switch (GetParam()) {
      case Path::OwnUsb: config = drivesim::DriveConfig::ownUsb(kOwnUsbPath); break;
      case Path::Bridge: config = drivesim::DriveConfig::bridge(kBridgePath, 7, drivesim::DriveConfig::keyOfChipType(7)); break;
      case Path::Sata: config = drivesim::DriveConfig::sataPort(kSataPath); break;
    }
    config.smartSector = sector;
    config.smartSupported = supported;
    drivesim::Drive& drive = line_->addDrive(config);
    EXPECT_TRUE(devlib::SetPortTransport(0, config.path, GetParam() == Path::OwnUsb ? 1 : 0,
                                         GetParam() == Path::Sata ? 1 : 0));
    return drive;
  }

  // The ATA commands (feature, command) that reached the drive, and the sub-ops of
  // the vendor blocks (FF, marker, sub-op, ...).
  static std::vector<std::pair<int, int>> AtaCommands(drivesim::Drive& drive) {
    std::vector<std::pair<int, int>> seen;
    // Byte 0 of each ATA-layer command is taken as the feature and byte 6 as the command.
    for (const auto& e : drive.wire().entries(drivesim::Layer::Ata)) seen.emplace_back(e.command[0], e.command[6]);
    return seen;
  }
  static std::vector<int> SubOps(drivesim::Drive& drive) {
    std::vector<int> seen;
    for (const auto& e : drive.wire().entries(drivesim::Layer::Controller)) seen.push_back(e.command[2]);
    return seen;
  }

  platform::clock::ScopedFastClock clock_;
  std::shared_ptr<drivesim::Line> line_ = std::make_shared<drivesim::Line>();
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536, 0x5A);
};

TEST_P(SmartRead, ReadsTheDrivesDataByThePathsCommands) {
  SmartSector sector;
  sector.add(0x09, 0x0032, 100, 100, {0x10, 0x27, 0, 0, 0, 0}).add(0xC2, 0x0022, 100, 100, {41, 0, 20, 0, 50, 0});
  drivesim::Drive& drive = Add(sector.bytes());
  // The read through slot 0 must give the same view as parsing the drive's sector directly.
  const auto view = GetSMARTInfo(0, buffer_);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, ViewOf(sector));
  if (GetParam() == Path::OwnUsb) {
    // On the own USB interface the read is a single vendor block with sub-op 0x05.
    EXPECT_EQ(SubOps(drive), std::vector<int>{0x05});
    EXPECT_TRUE(AtaCommands(drive).empty()) << "no SMART ENABLE on the own USB interface";
  } else {
    // On the ATA paths the read is SMART ENABLE OPERATIONS (feature D8) followed by SMART READ
    // DATA (feature D0), both with command B0.
    EXPECT_EQ(AtaCommands(drive), (std::vector<std::pair<int, int>>{{0xD8, 0xB0}, {0xD0, 0xB0}}));
  }
}

TEST_P(SmartRead, RefusedReadGivesNothing) {
  // The drive refuses S.M.A.R.T., so nothing comes back. On the ATA paths the failed enable is the
  // only command sent.
  drivesim::Drive& drive = Add(SmartSector().add(0x09, 0x0032, 100, 100, {1, 0, 0, 0, 0, 0}).bytes(), false);
  EXPECT_FALSE(GetSMARTInfo(0, buffer_));
  if (GetParam() != Path::OwnUsb) {
    EXPECT_EQ(AtaCommands(drive), (std::vector<std::pair<int, int>>{{0xD8, 0xB0}})) << "no read after a refused enable";
  }
  // A 511-byte span of the same buffer is refused as well.
  EXPECT_FALSE(GetSMARTInfo(0, std::span(buffer_).first(511))) << "a buffer too small for the data";
}

// Gives each parameter its suffix in the test names. The final return covers values outside the
// three listed.
std::string PathName(const ::testing::TestParamInfo<Path>& path) {
  switch (path.param) {
    case Path::OwnUsb: return "ownUsb";
    case Path::Bridge: return "bridge";
    case Path::Sata: return "sata";
  }
  return "?";
}

INSTANTIATE_TEST_SUITE_P(Paths, SmartRead, ::testing::Values(Path::OwnUsb, Path::Bridge, Path::Sata), PathName);

TEST(SmartEnableTest, NothingIsSentOnAUsbPathOrAMissingSlot) {
  devlib::InitPortIoTable(devlib::ProgramKind::Blockprobe);
  // A slot outside the table and a slot on the own USB interface both return 2.
  EXPECT_EQ(SmartEnable(999), 2);
  ASSERT_TRUE(devlib::SetPortTransport(0, kOwnUsbPath, 1, 0));
  EXPECT_EQ(SmartEnable(0), 2);
}

}  // namespace
}  // namespace blockprobe
