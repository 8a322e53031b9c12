// The S.M.A.R.T. page in the window, headless: the fill when the window is
// first shown, a read on each path, a drive with fewer attributes after one
// with more, a refused read, the save, and a screenshot of the page.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "drivesim/line.h"
#include "main_form.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/paths.h"
#include "platform/prompt.h"
#include "platform/storage.h"

// Under LeakSanitizer: the font library keeps its caches to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace blockprobe {
namespace {

using Sector = std::array<std::uint8_t, kSmartDataBytes>;

void Application() {
  static int argc = 1;
  static char name[] = "probe_smart_window_tests";
  static char* argv[] = {name, nullptr};
  // The overwrite flag of 0 keeps a QT_QPA_PLATFORM already set in the environment; otherwise the
  // offscreen platform lets the window run headless. It has to be set before the QApplication is
  // built, and argc and argv are static because QApplication keeps referring to them for its whole
  // life.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Never destroyed: Qt's input devices must not outlive it at exit.
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

// One attribute as SmartData lays it out: its ID and the six raw bytes, which the page shows last
// byte first.
struct Entry {
  std::uint8_t id;
  std::array<std::uint8_t, 6> raw;
};

// Version 0x10 0x00, flags 0x0032, value 100, worst 99.
Sector SmartData(const std::vector<Entry>& entries) {
  // Byte 0 is the version and each entry takes 12 bytes from offset 2. Those bytes are the ID,
  // flags 0x32 at +1 with +2 left 0, value at +3, worst at +4 and raw at +5..+10. For example, the
  // second entry starts at 14 and its raw bytes fill 19..24.
  Sector data{};
  data[0] = 0x10;
  std::size_t at = 2;
  for (const Entry& e : entries) {
    data[at] = e.id;
    data[at + 1] = 0x32;
    data[at + 3] = 100;
    data[at + 4] = 99;
    std::copy(e.raw.begin(), e.raw.end(), data.begin() + static_cast<std::ptrdiff_t>(at + 5));
    at += 12;
  }
  return data;
}

// Every known attribute once, A9 (memo only), an unknown ID, then known ones
// again up to all 30 entries.
Sector FullData() {
  std::vector<Entry> entries;
  // These are 20 IDs, 18 of them known plus A9 and E8. Each raw value starts with its own ID, so
  // every row differs from the others.
  for (std::uint8_t id : {0x01, 0x02, 0x03, 0x05, 0x07, 0x08, 0x09, 0x0A, 0x0C, 0xA7, 0xA8, 0xAA, 0xAD, 0xAF, 0xC0,
                          0xC2, 0xC5, 0xF0, 0xA9, 0xE8}) {
    entries.push_back({id, {id, 0, 0, 0, 0, 0}});
  }
  // The repeats are ID 05 with raw bytes k, 1, so each differs from the first 05 entry and from
  // the other repeats. With 20 entries already, k runs 0..9 to reach 30 entries.
  for (std::uint8_t k = 0; entries.size() < kSmartEntries; ++k) entries.push_back({0x05, {k, 1, 0, 0, 0, 0}});
  return SmartData(entries);
}

// 09's raw 0x10, 0x27 is 0x2710 = 10000 hours. C2's raw 37, 0, 20, 0, 45, 0 gives current 37, min
// 20 and max 45, as the bridge's memo lines expect.
const Sector kTwoAttributes = SmartData({{0x09, {0x10, 0x27, 0, 0, 0, 0}}, {0xC2, {37, 0, 20, 0, 45, 0}}});

// Show and DriveAt match these strings exactly against the listed transport's devicePath and the
// drive's config path.
const char* const kOwnUsbPath = "\\\\?\\usbstor#disk&ven_tolvane&prod_kwfa4x&rev_1.00#0001#{53f56307}";
const char* const kBridgePath = "\\\\?\\usbstor#disk&ven_usb&prod_sata_bridge&rev_0100#0002#{53f56307}";
const char* const kSataPath = "\\\\?\\ide#disktolvane_kwfa4x_sata_ssd#5&1a2b&0&0.0.0#{53f56307}";

std::vector<std::string> Lines(const QPlainTextEdit* memo) {
  std::vector<std::string> lines;
  // QString::split on empty text yields one empty string, so empty text is returned as no lines at
  // all.
  if (memo->toPlainText().isEmpty()) return lines;
  for (const QString& line : memo->toPlainText().split('\n')) lines.push_back(line.toLatin1().toStdString());
  return lines;
}

// Grid rows 1 and on, as SmartRow cells; rows left empty give empty cells.
std::vector<SmartRow> GridRows(const QTableWidget* grid) {
  std::vector<SmartRow> rows;
  // Row 0 is the header row, so only rows from 1 on are compared.
  for (int row = 1; row < grid->rowCount(); ++row) {
    SmartRow& cells = rows.emplace_back();
    // The seven columns are ID, attribute, flags, value, worst, threshold and raw value, in the
    // order of SmartRow.
    for (int column = 0; column < 7; ++column) {
      if (const QTableWidgetItem* item = grid->item(row, column)) {
        cells[static_cast<std::size_t>(column)] = item->text().toLatin1().toStdString();
      }
    }
  }
  return rows;
}

// The view's rows followed by empty ones up to the grid's size.
std::vector<SmartRow> Padded(std::vector<SmartRow> rows, std::size_t gridRows) {
  // One row fewer than the grid, because of the header. A view longer than that keeps all its
  // rows, as the grid grows to fit them.
  rows.resize(std::max(rows.size(), gridRows - 1));
  return rows;
}

std::string FileText(const std::filesystem::path& file) {
  // Binary mode keeps the saved "\r\n" line ends as written, so the text can be compared byte for
  // byte.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A bench of three drives, on the own USB interface, behind a bridge and on a
// SATA port, each with its own S.M.A.R.T. data.
class SmartPage : public ::testing::Test {
 protected:
  // The prompt, port table and drives are in place before the form exists. The line is installed
  // before GetTolvaneDevice lists the drives, which the count of 3 checks.
  void SetUp() override {
    Application();
    platform::prompt::installPrompt(prompt_);
    devlib::InitPortIoTable(devlib::ProgramKind::Blockprobe);
    Add(drivesim::DriveConfig::ownUsb(kOwnUsbPath), FullData(), "TV0000000201");
    // The bridge drive is chip type 7 with the key that keyOfChipType gives for that type.
    Add(drivesim::DriveConfig::bridge(kBridgePath, 7, drivesim::DriveConfig::keyOfChipType(7)), kTwoAttributes,
        "TV0000000202");
    Add(drivesim::DriveConfig::sataPort(kSataPath), FullData(), "TV0000000203");
    drivesim::installLine(line_);
    form_ = std::make_unique<TMainForm>("");
    form_->setFileChooser(chooser_);
    form_->GetTolvaneDevice();
    ASSERT_EQ(form_->DeviceList->count(), 3);
  }
  void TearDown() override {
    // The form goes first, while the port buffers and the installed line and backends still exist.
    // The hooks are then cleared so the next test starts with none.
    form_.reset();
    devlib::FreePortBuffers();
    drivesim::installLine(nullptr);
    platform::storage::installBackend(nullptr);
    platform::devices::installDeviceTree(nullptr);
    platform::prompt::installPrompt(nullptr);
  }

  drivesim::Drive& Add(drivesim::DriveConfig config, const Sector& smart, const char* serial) {
    // The S.M.A.R.T. sector and serial are set on the config before the line takes it over.
    config.smartSector = smart;
    config.serial = serial;
    return line_->addDrive(std::move(config));
  }

  // Selects the listed entry of the drive at `path` as a user does, then reads its S.M.A.R.T. data.
  void Show(const char* path) {
    for (int entry = 0; entry < form_->DeviceList->count(); ++entry) {
      if (devlib::PortTransportOf(entry)->devicePath == path) {
        // The current index is set and DeviceListChange is called directly, then the read button
        // is clicked as a user would.
        form_->DeviceList->setCurrentIndex(entry);
        form_->DeviceListChange();
        QTest::mouseClick(form_->GetSmartInfoBn, Qt::LeftButton);
        return;
      }
    }
    // FAIL only ends Show; the calling test goes on, with its failure recorded.
    FAIL() << "not listed: " << path;
  }

  drivesim::Drive& DriveAt(const char* path) {
    for (drivesim::Drive* drive : line_->drives()) {
      if (drive->config().path == path) return *drive;
    }
    // No drive on the line has that path; the exception ends the test.
    throw std::logic_error(path);
  }

  platform::clock::ScopedFastClock clock_;
  std::shared_ptr<platform::prompt::ScriptedPrompt> prompt_ = std::make_shared<platform::prompt::ScriptedPrompt>();
  std::shared_ptr<ScriptedFileChooser> chooser_ = std::make_shared<ScriptedFileChooser>();
  std::shared_ptr<drivesim::Line> line_ = std::make_shared<drivesim::Line>();
  std::unique_ptr<TMainForm> form_;
};

TEST_F(SmartPage, TheFirstShowingFillsThePageOfTheFirstDrive) {
  form_->show();
  // The first fill comes through the event loop after show, so events are pumped for at most 200
  // rounds of 10 ms each until row 1 has an item.
  for (int round = 0; round < 200 && form_->StringGrid1->item(1, 0) == nullptr; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ASSERT_NE(form_->StringGrid1->item(1, 0), nullptr);
  // The expected rows come from the same parse and format on the sector of the drive listed first,
  // entry 0.
  const auto view = FormatSmartView(*ParseSmartData(DriveAt(devlib::PortTransportOf(0)->devicePath.c_str())
                                                        .config()
                                                        .smartSector.value()));
  EXPECT_EQ(GridRows(form_->StringGrid1), Padded(view.rows, kSmartGridRows));
}

TEST_F(SmartPage, EachPathShowsItsDrivesGridMemoAndCaption) {
  const SmartView full = FormatSmartView(*ParseSmartData(FullData()));
  const SmartView two = FormatSmartView(*ParseSmartData(kTwoAttributes));
  const struct {
    const char* path;
    const SmartView& view;
  } cases[] = {{kOwnUsbPath, full}, {kBridgePath, two}, {kSataPath, full}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Show(c.path);
    const QTableWidget* grid = form_->StringGrid1;
    // The grid has one header row plus the view's rows, but never fewer than kSmartGridRows. The
    // full data gives 28 + 1 = 29.
    ASSERT_EQ(grid->rowCount(), static_cast<int>(std::max<std::size_t>(c.view.rows.size() + 1, kSmartGridRows)));
    EXPECT_EQ(GridRows(grid), Padded(c.view.rows, kSmartGridRows));
    EXPECT_EQ(grid->item(0, 1)->text(), "S.M.A.R.T. Attribute");
    EXPECT_EQ(Lines(form_->SMARTMemo), c.view.memo);
    EXPECT_EQ(form_->SmartGroupBox->title(), "SMART (v16.0) information report :");
  }
  // What the bridge drive shows, as the formats have it.
  Show(kBridgePath);
  // Threshold is 0 here, and raw 10 27 00 00 00 00 reads most significant byte first.
  EXPECT_EQ(GridRows(form_->StringGrid1)[0],
            (SmartRow{"09", "Power-on Hours Count", "0032", "100", "99", "0", "00 00 00 00 27 10"}));
  EXPECT_EQ(Lines(form_->SMARTMemo),
            (std::vector<std::string>{"Power on hour=10000", "Temperature: Current=37  Min=20  Max=45"}));
  // The full data: 18 known IDs and 10 repeats, not A9 nor the unknown ID.
  Show(kSataPath);
  // 29 = header + 18 known IDs + 10 repeats.
  EXPECT_EQ(form_->StringGrid1->rowCount(), 29);
  EXPECT_TRUE(prompt_->messages().empty());
}

TEST_F(SmartPage, FewerAttributesAfterMoreLeaveNoRowOfTheFirstDriveAndTheSaveIsExact) {
  Show(kSataPath);
  ASSERT_EQ(form_->StringGrid1->rowCount(), 29);
  // The same drive read again: the rows do not pile up.
  QTest::mouseClick(form_->GetSmartInfoBn, Qt::LeftButton);
  EXPECT_EQ(form_->StringGrid1->rowCount(), 29);
  Show(kBridgePath);
  EXPECT_EQ(form_->StringGrid1->rowCount(), static_cast<int>(kSmartGridRows));
  const std::vector<SmartRow> rows = GridRows(form_->StringGrid1);
  // Rows from the third on must have an empty ID, so none of the SATA drive's 28 rows are left
  // under the bridge's two.
  EXPECT_TRUE(std::all_of(rows.begin() + 2, rows.end(), [](const SmartRow& r) { return r[0].empty(); }));

  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / "smart_page_save.txt";
  // The file is removed first, so the text compared can only come from this save.
  std::filesystem::remove(file);
  chooser_->answer(file);
  QTest::mouseClick(form_->SaveSmartInfoBn, Qt::LeftButton);
  // The save reverses raw bytes as the grid does: C2's 25 00 14 00 2D 00 becomes "00 2D 00 14 00
  // 25". Its threshold reads 30 where the grid showed 0.
  EXPECT_EQ(FileText(file),
            "--------------------------------------------------------------------------------\r\n"
            "ID  S.M.A.R.T Attribute           Flags   Value  Worst  Threshold  Raw Value\r\n"
            "--------------------------------------------------------------------------------\r\n"
            "09  Power-on Hours Count           0032    100    99      0       00 00 00 00 27 10             \r\n"
            "C2  Temperature                    0032    100    99      30      00 2D 00 14 00 25             \r\n");
  // Exactly one file request is made, for "smart" with the txt extension and filter, starting in
  // the program's directory.
  ASSERT_EQ(chooser_->asked.size(), 1u);
  EXPECT_EQ(chooser_->asked[0].fileName, "smart");
  EXPECT_EQ(chooser_->asked[0].defaultExtension, "txt");
  EXPECT_EQ(chooser_->asked[0].filter, "*.txt");
  EXPECT_EQ(chooser_->asked[0].initialDirectory, platform::paths::programDirectory());

  // Cancel writes nothing.
  std::filesystem::remove(file);
  // With its one scripted answer used, the chooser cancels this second save, and no file may
  // appear.
  QTest::mouseClick(form_->SaveSmartInfoBn, Qt::LeftButton);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SmartPage, ARefusedReadLeavesThePageAsItWas) {
  Show(kBridgePath);
  const std::vector<SmartRow> before = GridRows(form_->StringGrid1);
  const std::vector<std::string> memoBefore = Lines(form_->SMARTMemo);
  drivesim::FaultRule refusal;
  refusal.kind = drivesim::FaultKind::AtaError;
  // 0xB0 is the ATA SMART command, so only the S.M.A.R.T. read of the bridge drive is refused.
  refusal.match.ataCommand = 0xB0;
  DriveAt(kBridgePath).injectFault(refusal);
  QTest::mouseClick(form_->GetSmartInfoBn, Qt::LeftButton);
  // After the refusal the grid, memo and caption stay as the bridge's earlier read left them, and
  // no message is shown.
  EXPECT_EQ(GridRows(form_->StringGrid1), before);
  EXPECT_EQ(Lines(form_->SMARTMemo), memoBefore);
  EXPECT_EQ(form_->SmartGroupBox->title(), "SMART (v16.0) information report :");
  EXPECT_TRUE(prompt_->messages().empty()) << "no message";
}

TEST_F(SmartPage, ADriveChangeClearsThePageEvenWhenTheNewDriveRefuses) {
  Show(kSataPath);
  drivesim::FaultRule refusal;
  refusal.kind = drivesim::FaultKind::CheckCondition;
  refusal.match.subOp = 0x05;
  refusal.times = -1;
  // The fault is set on the own-USB drive before it is selected, so the SATA drive's full page is
  // on screen when the switch happens.
  DriveAt(kOwnUsbPath).injectFault(refusal);
  Show(kOwnUsbPath);
  // Even though the read fails, the page is reset: an empty grid of kSmartGridRows rows, an empty
  // memo and the bare "S.M.A.R.T" caption.
  EXPECT_EQ(form_->StringGrid1->rowCount(), static_cast<int>(kSmartGridRows));
  EXPECT_EQ(GridRows(form_->StringGrid1), Padded({}, kSmartGridRows));
  EXPECT_TRUE(Lines(form_->SMARTMemo).empty());
  EXPECT_EQ(form_->SmartGroupBox->title(), "S.M.A.R.T");
}

TEST_F(SmartPage, Screenshot) {
  Show(kSataPath);
  // Tab index 3 of PageControl1 is brought forward before the window is grabbed.
  form_->PageControl1->setCurrentIndex(3);
  std::filesystem::create_directories(BLOCKPROBE_SCREENSHOT_DIR);
  const QString file = QString(BLOCKPROBE_SCREENSHOT_DIR) + "/smart_page.png";
  // save returns false when the PNG cannot be written; the message then gives the path.
  EXPECT_TRUE(form_->grab().save(file)) << file.toStdString();
}

}  // namespace
}  // namespace blockprobe
