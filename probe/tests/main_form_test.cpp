// Blockprobe's window, headless: the first fill after the event loop starts,
// the captions and pages of each brand, special mode, the scan, and every
// field of the pages against what the emulated drives hold.

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QScrollBar>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "devlib/raw_dump.h"
#include "drivesim/line.h"
#include "drivesim/scenario.h"
#include "main_form.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/instance_guard.h"
#include "platform/prompt.h"
#include "platform/storage.h"

// Under LeakSanitizer: the font library keeps its caches to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace blockprobe {
namespace {

// Builds the one process-wide QApplication on the first call and returns the same object on every
// later call. argc, argv and the name are static because Qt needs them to stay valid for as long
// as the application lives.
QApplication& Application() {
  static int argc = 1;
  static char name[] = "probe_window_tests";
  static char* argv[] = {name, nullptr};
  // The last argument is 0, so the offscreen platform is used only when the environment does not
  // already name a platform.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Never destroyed: Qt's input devices must not outlive it at exit.
  static QApplication* application = new QApplication(argc, argv);
  return *application;
}

// Pumps the Qt event loop for up to 200 rounds and stops early once done() holds. In each round,
// pending events run for at most 10 ms. The result is done()'s final value, so false means the
// condition never came true. A condition that is always false runs all 200 rounds, which gives any
// queued work its chance to happen.
bool ProcessEventsUntil(const std::function<bool()>& done) {
  for (int round = 0; round < 200 && !done(); ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return done();
}

// Gives every window test the shared application and a scripted prompt that records each message.
// It also sets up a port I/O table for this program kind. TearDown frees the port buffers and
// uninstalls the storage backend, the device tree and the prompt, so the next test starts with
// none of them installed. Until Load runs, no scenario line is installed.
class ProbeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    Application();
    // The prompt is installed before any form exists, so every message a form shows lands in
    // prompt_, where tests read it back with messages() or takeMessages().
    platform::prompt::installPrompt(prompt_);
    devlib::InitPortIoTable(devlib::ProgramKind::Blockprobe);
  }
  void TearDown() override {
    devlib::FreePortBuffers();
    platform::storage::installBackend(nullptr);
    platform::devices::installDeviceTree(nullptr);
    platform::prompt::installPrompt(nullptr);
  }

  // Loads a scenario file from the scenario directory, keeps the line in line_ so tests can reach
  // its drives, and installs it. If no line came back, the ASSERT fails the test with the loader's
  // error, but it returns only from this helper. The calling test then carries on with line_
  // unchanged.
  void Load(const char* scenario) {
    const drivesim::ScenarioLoad load =
        drivesim::loadScenario(std::filesystem::path(TOLVANE_SCENARIO_DIR) / scenario);
    ASSERT_TRUE(load.line) << load.error;
    line_ = load.line;
    drivesim::installLine(line_);
  }

  // Held for the whole test, so every form built inside the test runs under it.
  platform::clock::ScopedFastClock clock_;
  std::shared_ptr<platform::prompt::ScriptedPrompt> prompt_ = std::make_shared<platform::prompt::ScriptedPrompt>();
  std::shared_ptr<drivesim::Line> line_;
};

// Each brand decides the caption and which tabs are visible. An empty brand gives the base caption
// with all six pages. One brand replaces the caption, shows only page 3 (S.M.A.R.T.) and opens on
// it. Any other brand is appended to the base caption.
TEST_F(ProbeWindow, CaptionAndPagesFollowTheBrand) {
  Load("empty.ini");
  const struct {
    const char* brand;
    const char* caption;
    bool onlySmartPage;
  } cases[] = {{"", "Tolvane A4x Utility B.1.18", false},
               {"Marlowen", "Marlowen Quenfar Utility B.1.18", true},
               {"Acme", "Tolvane A4x Utility B.1.18 Acme", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand);
    // A fresh form is built for each brand, so one case's tab state cannot leak into the next.
    TMainForm form(c.brand);
    EXPECT_EQ(form.windowTitle(), c.caption);
    EXPECT_EQ(form.size(), QSize(1043, 577));
    ASSERT_EQ(form.PageControl1->count(), 6);
    const char* captions[] = {"SSD Info", "erase count", "bad block info", "S.M.A.R.T info", "Device Info",
                              "Random read/write"};
    for (int page = 0; page < 6; ++page) {
      EXPECT_EQ(form.PageControl1->tabText(page), captions[page]);
      // With onlySmartPage, only page 3 may be visible. Otherwise all six must be visible.
      EXPECT_EQ(form.PageControl1->isTabVisible(page), !c.onlySmartPage || page == 3) << page;
    }
    EXPECT_EQ(form.PageControl1->currentIndex(), c.onlySmartPage ? 3 : 0);
  }
}

// No slot has mapped buffers before a form exists. Building the form maps every one of the
// kBlockprobeSlotCount slots, each with an extra buffer of kExtraBufferSize bytes.
TEST_F(ProbeWindow, TheWindowMapsTheBuffersOfEveryDeviceSlot) {
  Load("empty.ini");
  for (int slot = 0; slot < devlib::kBlockprobeSlotCount; ++slot) ASSERT_FALSE(devlib::MappedPortBuffers(slot));
  TMainForm form("");
  for (int slot = 0; slot < devlib::kBlockprobeSlotCount; ++slot) {
    const auto buffers = devlib::MappedPortBuffers(slot);
    ASSERT_TRUE(buffers) << slot;
    EXPECT_EQ(buffers->extraBuffer().size(), devlib::kExtraBufferSize);
  }
}

TEST_F(ProbeWindow, EmptyLineFillsNothingAndSaysNothing) {
  Load("empty.ini");
  TMainForm form("");
  form.show();
  // The condition is never true, so the loop runs its full 200 rounds and any first fill has had
  // time to run. With an empty line, the list, the flash model field and the prompt must still be
  // empty afterwards.
  ASSERT_TRUE(ProcessEventsUntil([] { return false; }) == false);
  EXPECT_EQ(form.DeviceList->count(), 0);
  EXPECT_TRUE(form.FlashmodelEdit->text().isEmpty());
  EXPECT_TRUE(prompt_->messages().empty());
}

// A plain press must show nothing and leave the raw-dump flag as it was. Each Control-press shows
// one "Enter Special mode" message, and after two such presses the flag is set.
TEST_F(ProbeWindow, SpecialModeWantsControl) {
  Load("empty.ini");
  TMainForm form("");
  form.show();
  const bool flagBefore = devlib::RawDumpFlag();
  QTest::mousePress(form.SpecialTipShape, Qt::LeftButton, Qt::NoModifier);
  EXPECT_TRUE(prompt_->takeMessages().empty());
  EXPECT_EQ(devlib::RawDumpFlag(), flagBefore);
  QTest::mousePress(form.SpecialTipShape, Qt::LeftButton, Qt::ControlModifier);
  QTest::mousePress(form.SpecialTipShape, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(prompt_->takeMessages(), (std::vector<std::string>{"Enter Special mode", "Enter Special mode"}));
  EXPECT_TRUE(devlib::RawDumpFlag());
}


// Converts the edit's text to Latin-1 bytes so it can be compared with std::string expectations.
std::string Shown(const QLineEdit* edit) { return edit->text().toLatin1().toStdString(); }

// Splits a memo into its lines. An empty memo gives no lines rather than the single empty line
// that split() would return for an empty string.
std::vector<std::string> Lines(const QPlainTextEdit* memo) {
  std::vector<std::string> lines;
  if (memo->toPlainText().isEmpty()) return lines;
  for (const QString& line : memo->toPlainText().split('\n')) lines.push_back(line.toLatin1().toStdString());
  return lines;
}

// Formats four upper-case, zero-padded hex digits, e.g. 0x1A2 becomes "01A2". A value with more
// than four digits prints in full up to the seven that the buffer holds.
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

// What the drive's erase-count table of (channel, bank index) holds.
std::vector<std::int32_t> EraseCounts(const drivesim::Drive& drive, int channel, int unit) {
  // As read here, the table holds a little-endian 16-bit entry count at bytes 4–5 and 32-bit
  // counts from byte 8 on. The counts are copied in host byte order. For example, bytes 4–5 of 00
  // 10 give 4096 entries, read from bytes 8 to 8 + 4·4096.
  const std::vector<std::uint8_t> table =
      drive.eraseCountTable(static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(unit));
  const std::size_t entries = table[4] | table[5] << 8;
  std::vector<std::int32_t> counts(entries);
  for (std::size_t k = 0; k < entries; ++k) std::memcpy(&counts[k], table.data() + 8 + 4 * k, 4);
  return counts;
}

// Adds the service scenario after the base setup, so every test in this suite starts with that
// scenario's drives on the line.
class ServiceBench : public ProbeWindow {
 protected:
  void SetUp() override {
    ProbeWindow::SetUp();
    Load("service.ini");
  }

  // Selects a list entry and calls DeviceListChange directly, so the pages are already filled when
  // Select returns and no event loop is needed.
  void Select(TMainForm& form, int entry) {
    form.DeviceList->setCurrentIndex(entry);
    form.DeviceListChange();
  }

  // Returns the first drive whose configured path begins with pathStart. If none matches, it
  // throws logic_error, and gtest reports that as a failed test.
  drivesim::Drive& DriveAt(const char* pathStart) {
    for (drivesim::Drive* drive : line_->drives()) {
      if (drive->config().path.starts_with(pathStart)) return *drive;
    }
    throw std::logic_error(pathStart);
  }

  // Switches to the page before grabbing, so the picture shows that page. The directory is created
  // first, and a failed save is a non-fatal expectation.
  void SaveScreenshot(TMainForm& form, int page, const std::string& name) {
    std::filesystem::create_directories(BLOCKPROBE_SCREENSHOT_DIR);
    form.PageControl1->setCurrentIndex(page);
    const QString file = QString::fromStdString(std::string(BLOCKPROBE_SCREENSHOT_DIR) + "/" + name + ".png");
    EXPECT_TRUE(form.grab().save(file)) << file.toStdString();
  }
};

// These are path prefixes of the scenario's drives. They are compared with starts_with, so only
// the beginning of a drive's path has to match.
constexpr const char* kOwnUsbPath = "\\\\?\\usbstor#disk&ven_tolvane&prod_kwfa4x_usb_ssd&rev_1.00#0001";
constexpr const char* kBridgePath = "\\\\?\\usbstor#disk&ven_usb&prod_sata_bridge";
constexpr const char* kSataPath = "/dev/sdc";

// Building and showing the form lists nothing. The first fill happens only once the event loop
// runs, and it ends with the first entry selected.
TEST_F(ServiceBench, FirstFillRunsOnceTheEventLoopRuns) {
  TMainForm form("");
  form.show();
  EXPECT_EQ(form.DeviceList->count(), 0) << "nothing is filled before the loop runs";
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form.FlashmodelEdit->text().isEmpty(); }));
  EXPECT_EQ(form.DeviceList->currentIndex(), 0);
}

// The drives of the controller are listed, the other maker's drive is not,
// and every slot keeps its own path, flags and tunnel opcodes.
TEST_F(ServiceBench, ListsTheControllersDrivesEachOnItsSlot) {
  TMainForm form("");
  // Fills the device list directly, without the event loop.
  form.GetTolvaneDevice();
  std::vector<std::string> entries;
  for (int i = 0; i < form.DeviceList->count(); ++i) entries.push_back(form.DeviceList->itemText(i).toStdString());
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "<< USB >>  Tolvane KWFA4X USB SSD",
                         "<< USB / SATA >>  Tolvane KWFA4X SATA SSD TV0000000102",
                         "<< IDE / SATA >>  Tolvane KWFA4X SATA SSD TV0000000103 (E:)",
                         "<< USB >>  Tolvane Flash CR Loader",
                     }));
  const struct {
    const char* path;
    int usbPath, nativeAta;
  } expectedSlots[] = {{kOwnUsbPath, 1, 0}, {kBridgePath, 0, 0}, {kSataPath, 0, 1}};
  // Slots 0–2 hold the first three listed drives in list order. usbPath is 1 only for the
  // controller's own USB interface, nativeAta is 1 only for the plain SATA drive, and every slot's
  // opcode set is 2. Slot 4, past the drives that were found, must keep an empty path.
  for (int slot = 0; slot < 3; ++slot) {
    SCOPED_TRACE(slot);
    const devlib::PortIoRecord* record = devlib::PortIo(slot);
    const std::shared_ptr<const devlib::PortTransport> transport = record->Transport();
    EXPECT_TRUE(transport->devicePath.starts_with(expectedSlots[slot].path));
    EXPECT_EQ(transport->usbPath, expectedSlots[slot].usbPath);
    EXPECT_EQ(transport->nativeAta, expectedSlots[slot].nativeAta);
    EXPECT_EQ(record->opcodeSet.load(), 2);
  }
  EXPECT_TRUE(devlib::PortTransportOf(4)->devicePath.empty());
  EXPECT_TRUE(prompt_->messages().empty()) << "a drive left out says nothing";
}

// READ CAPACITY (10) cannot tell a size of 2^32 sectors or more; the pages
// show what READ CAPACITY (16) tells.
TEST_F(ServiceBench, AnOwnUsbDriveOfThreeTiBShowsItsWholeSize) {
  // This copies the own USB drive's configuration with 3·2^31 = 6442450944 sectors, more than
  // 2^32. With 2048 sectors per MB, that is 6442450944 >> 11 = 3145728 MB, and 3145728 / 1024 =
  // 3072.0 GB.
  drivesim::DriveConfig big = DriveAt(kOwnUsbPath).config();
  big.sectorCount = std::uint64_t{3} << 31;
  line_->addDrive(big);  // plugged in where the other was
  TMainForm form("");
  form.GetTolvaneDevice();
  Select(form, 0);
  EXPECT_EQ(Shown(form.CapEdit), "3145728 MB");
  EXPECT_EQ(Shown(form.TotalLBAEdit), "6442450944");
  EXPECT_TRUE(Shown(form.CapacityEdit).starts_with("Capacity : 3072.0 GBytes")) << Shown(form.CapacityEdit);
}

TEST_F(ServiceBench, OwnUsbDriveFillsTheSsdInfoUsbAndEraseCountPages) {
  const drivesim::Drive& drive = DriveAt(kOwnUsbPath);
  const drivesim::DriveConfig& c = drive.config();
  TMainForm form("");
  form.GetTolvaneDevice();
  Select(form, 0);
  EXPECT_TRUE(prompt_->messages().empty());

  // "SSD Info": the drive's configuration page and loader header.
  const std::pair<QLineEdit*, std::string> ssd[] = {
      {form.FlashmodelEdit, "Flash model : " + c.flashPartName + " (Toshiba)"},
      {form.ChannelEdit, "Channel number : 4      Total bank : 2"},
      {form.CapacityEdit, "Capacity : 111.8 GBytes     ECC mode : BCH 24"},
      {form.DriverEdit, "IO drive current : 6 mA"},
      {form.ResPerEdit, "Defect block percentage :  2.0%, Reserved block percentage :  6.8%"},
      {form.EccReadEdit, "ECC read error threshold : 20 bit(s)"},
      {form.EccCopyEdit, "ECC error copy threshold : 16 bit(s)"},
      {form.WearLevelingEdit, "Wearleveling frequency : 8"},
      {form.BankMapEdit, "Bank map : 00 01 00 00 00 00 00 00 "},
      {form.SupportEdit1, "Support : (V)Scramble"},
      {form.SupportEdit2, "          (X)Remap"},
      {form.FlashInfoEdit, "                  Flash Info (0x224a)"},
      {form.FlashTypeEdit, "Flash type : SLC"},
      {form.BlockCeEdit, "Blocks/CE = 4096(4G)      Blocks/Flash = 8192(8G)"},
      {form.PageBlockEdit, "Pages/Block = 128         Bytes/Page = 8192"},
      {form.CeEdit, "# of CE : 2       # of Die : 2 "},
  };
  // The object name is printed with each failure, so a mismatch shows which field went wrong.
  for (const auto& [edit, text] : ssd) EXPECT_EQ(Shown(edit), text) << edit->objectName().toStdString();
  // The firmware line must start with the fixed prefix and the date code, and it must contain the
  // revision somewhere after that.
  EXPECT_TRUE(Shown(form.FwEdit).starts_with("F/W version : KWSS  " + c.firmwareDateCode));
  EXPECT_NE(Shown(form.FwEdit).find(c.firmwareRevision), std::string::npos);
  EXPECT_EQ(Lines(form.SSDInfoMemo), (std::vector<std::string>{"TMC0 = 17", "TMC1 = 17"}));
  // The dump must have nine rows, and only the first and last row tags are checked: 0A00 and 0A80.
  const std::vector<std::string> dump = Lines(form.DpdFTLMemo);
  ASSERT_EQ(dump.size(), 9u);
  EXPECT_TRUE(dump[0].starts_with("<0A00>4A, 22, 00, 04, 02, ")) << dump[0];
  EXPECT_TRUE(dump[8].starts_with("<0A80>")) << dump[8];

  // "Device Info": the USB group only.
  const std::pair<QLineEdit*, std::string> usb[] = {
      {form.CapEdit, std::to_string(c.sectorCount >> 11) + " MB"},
      {form.TotalLBAEdit, std::to_string(c.sectorCount)},
      {form.VIDEdit, Hex4(c.usbVendorId)},
      {form.PIDEdit, Hex4(c.usbProductId)},
      {form.VendorNameEdit, "Tolvane "},
      {form.ProductNameEdit, "KWFA4X USB SSD  "},
      {form.ManufacturStringEdit, c.usbManufacturer},
      {form.ProductStringEdit, c.usbProduct},
      {form.SNUSBEdit, c.serial},
  };
  for (const auto& [edit, text] : usb) EXPECT_EQ(Shown(edit), text) << edit->objectName().toStdString();
  // The model name belongs to the SATA group, so it stays empty for a drive on the own USB
  // interface.
  EXPECT_TRUE(form.ModelNameEdit->text().isEmpty());

  // "erase count": one column per channel and bank, one row per block and
  // plane, each value the drive's own.
  const int channels = c.flashChannels, banks = c.flashBanks, planes = 2;
  // Tables are collected unit by unit, with every channel inside each unit, so table index =
  // unit·channels + channel. With 4 channels, 2 banks and 2 planes that gives 16 tables. Units 0–1
  // are plane 0 and units 2–3 are plane 1.
  std::vector<std::vector<std::int32_t>> tables;
  for (int unit = 0; unit < banks * planes; ++unit) {
    for (int channel = 0; channel < channels; ++channel) tables.push_back(EraseCounts(drive, channel, unit));
  }
  const std::size_t entries = tables[0].size();
  const std::vector<std::string> memo = Lines(form.EraseMemo);
  ASSERT_EQ(memo.size(), 1 + planes * entries);
  EXPECT_EQ(memo[0], "Ch/CE\t[0]/[0]\t[1]/[0]\t[2]/[0]\t[3]/[0]\t[0]/[1]\t[1]/[1]\t[2]/[1]\t[3]/[1]\t");
  // perRow = 16 / 2 = 8 columns per row, one for each channel and bank. Column k is channel k %
  // channels of bank k / channels, which gives the header order [0]/[0] … [3]/[1].
  const std::size_t perRow = tables.size() / planes;
  std::uint64_t sum = 0, counted = 0;
  std::int32_t largest = 0;
  for (int plane = 0; plane < planes; ++plane) {
    // Only every (entries / 7)-th row of each plane is checked, not every row.
    for (std::size_t p = 0; p < entries; p += entries / 7) {
      char number[8];
      std::snprintf(number, sizeof number, "%04zu\t", plane * entries + p);
      std::string row = number;
      for (std::size_t k = 0; k < perRow; ++k) {
        const std::int32_t value = tables[plane * perRow + k][p];
        char cell[16];
        // A count of -1 shows as "X". Any other count is printed at least two characters wide,
        // each cell followed by a tab.
        std::snprintf(cell, sizeof cell, value == -1 ? "X\t" : "%2d\t", value);
        row += cell;
      }
      EXPECT_EQ(memo[1 + plane * entries + p], row);
    }
  }
  // The maximum and the average cover every table. largest starts at 0, so tables holding only -1
  // give a maximum of 0. The average uses integer division, e.g. a sum of 10 over 4 entries shows
  // 2.
  for (const auto& table : tables) {
    for (const std::int32_t value : table) {
      if (value == -1) continue;
      sum += static_cast<std::uint64_t>(value);  // a block without a count counts in the divisor only
      largest = std::max(largest, value);
    }
    counted += table.size();
  }
  EXPECT_EQ(Shown(form.MeraseEdit), "Max. erase count = " + std::to_string(largest));
  EXPECT_EQ(Shown(form.AeraseEdit), "Average erase count = " + std::to_string(sum / counted));
  // The average field is filled even though it stays hidden.
  EXPECT_TRUE(form.AeraseEdit->isHidden());
  EXPECT_EQ(form.DiagramImage->pixmap().size(), QSize(360, 240)) << "the schematic diagram is shown";

  SaveScreenshot(form, 0, "ssd_info_own_usb");
  SaveScreenshot(form, 1, "erase_count_own_usb");
  SaveScreenshot(form, 4, "device_info_own_usb");
}

TEST_F(ServiceBench, BridgeAndSataDrivesFillTheSataGroup) {
  TMainForm form("");
  form.GetTolvaneDevice();
  // Entry 1 is the bridge drive and entry 2 the plain SATA drive. Both must fill the same SATA
  // group from their own configuration.
  for (const auto& [entry, path] : {std::pair{1, kBridgePath}, std::pair{2, kSataPath}}) {
    SCOPED_TRACE(path);
    const drivesim::DriveConfig& c = DriveAt(path).config();
    Select(form, entry);
    // The world wide name is 16 upper-case, zero-padded hex digits. The buffer has 17 bytes to
    // hold them and the terminating NUL.
    char wwn[17];
    std::snprintf(wwn, sizeof wwn, "%016llX", static_cast<unsigned long long>(c.worldWideName));
    const std::pair<QLineEdit*, std::string> sata[] = {
        {form.ModelNameEdit, "Model Name: " + c.model},
        {form.SNEdit, "Serial Number: " + c.serial},
        {form.FwVersionEdit, "Firmware Revision: " + c.firmwareRevision},
        {form.DiskHeadEdit, "Heads: 16   Cylinders: 16383   Sectors per Track: 63"},
        {form.TotalSectorEdit, "Total number of user addressable sectors: (LBA mode) " + std::to_string(c.sectorCount)},
        {form.MultiwordDMAmodeEdit, "Multiword DMA mode 2 and below are supported"},
        {form.UltraDMAModeEdit, "Ultra DMA mode 6 and below are supported"},
        {form.UltraDMAEdit, "Ultra DMA is selected : mode 6"},
        {form.SMARTfeatureEdit, "SMART feature set supported, enabled"},
        {form.SecurityModeEdit, "Security Mode feature set not supported, not enabled"},
        {form.WWNEdit, std::string("World Wide Name: ") + wwn},
    };
    for (const auto& [edit, text] : sata) EXPECT_EQ(Shown(edit), text) << edit->objectName().toStdString();
    EXPECT_TRUE(form.CapEdit->text().isEmpty()) << "the USB group stays empty";
    // The flash model and the erase counts are filled on these paths too, not only on the own USB
    // interface.
    EXPECT_EQ(Shown(form.FlashmodelEdit), "Flash model : " + c.flashPartName + " (Toshiba)");
    EXPECT_FALSE(Lines(form.EraseMemo).empty());
  }
  EXPECT_TRUE(prompt_->messages().empty());
  SaveScreenshot(form, 4, "device_info_sata");
}

// How far the drive's wire log had got when the waiting window was shown
// and when it was closed.
class WaitingWindowMarks : public QObject {
 public:
  // Watches the waiting window through an event filter. The size of the drive's wire log is
  // recorded at every Show and every Hide, so a recorded size is the index of the first entry sent
  // after that event.
  WaitingWindowMarks(QWidget* splash, drivesim::Drive& drive) : drive_(drive) { splash->installEventFilter(this); }
  std::vector<std::size_t> shownAt, closedAt;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) shownAt.push_back(drive_.wire().entries().size());
    if (event->type() == QEvent::Hide) closedAt.push_back(drive_.wire().entries().size());
    // The base filter's result is returned, so the window still receives every event it is sent.
    return QObject::eventFilter(watched, event);
  }

 private:
  drivesim::Drive& drive_;
};

// Where in the wire log the controller got its last (or first) vendor block
// of `subOp`; the log's size when none.
std::size_t LastSubOpAt(const std::vector<drivesim::WireEntry>& wire, std::uint8_t subOp) {
  // The loop form `i-- > 0` visits size-1 down to 0 without the unsigned counter wrapping below
  // zero. Byte 2 of a controller-layer command is its sub-op.
  for (std::size_t i = wire.size(); i-- > 0;) {
    if (wire[i].layer == drivesim::Layer::Controller && wire[i].command.at(2) == subOp) return i;
  }
  return wire.size();
}
std::size_t FirstSubOpAt(const std::vector<drivesim::WireEntry>& wire, std::uint8_t subOp) {
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i].layer == drivesim::Layer::Controller && wire[i].command.at(2) == subOp) return i;
  }
  return wire.size();
}

// The slow part of a fill runs under the waiting window, in this order: the
// erase counts, the command line's step (here the read/write test), the
// bad-block walk, the parameter block dump; the window closes after the
// dump, with nothing sent after it.
TEST_F(ServiceBench, TheSlowReadsOfAFillRunInTheirOrderUnderTheWaitingWindow) {
  // 0x2A, checked below, is the SCSI WRITE (10) opcode. Its first appearance marks the start of
  // the read/write test.
  constexpr std::uint8_t kEraseCountRead = 0x01, kBadBlockListRead = 0x00, kMemoryRead = 0x86;
  drivesim::Drive& drive = DriveAt(kOwnUsbPath);
  TMainForm form("");
  // The "rwtest" argument makes the fill run the read/write test. Its success message is checked
  // at the end.
  form.setCommandLine(CommandLine({"blockprobe", "rwtest"}));
  form.GetTolvaneDevice();
  auto* splash = form.findChild<QWidget*>("SplashForm");
  ASSERT_NE(splash, nullptr);
  // The filter is installed and the log is cleared after the device list is filled, so every
  // recorded index counts only the traffic of the Select below.
  const WaitingWindowMarks marks(splash, drive);
  drive.wire().clear();
  Select(form, 0);

  const std::vector<drivesim::WireEntry> wire = drive.wire().entries();
  ASSERT_EQ(marks.shownAt.size(), 1u);
  ASSERT_EQ(marks.closedAt.size(), 1u);
  const std::size_t firstEraseCount = FirstSubOpAt(wire, kEraseCountRead);
  std::size_t firstWrite = wire.size();
  for (std::size_t i = 0; i < wire.size() && firstWrite == wire.size(); ++i) {
    if (wire[i].layer == drivesim::Layer::Scsi && wire[i].command.at(0) == 0x2A) firstWrite = i;
  }
  const std::size_t lastList = LastSubOpAt(wire, kBadBlockListRead);
  const std::size_t lastMemoryRead = LastSubOpAt(wire, kMemoryRead);
  // This makes sure a dump was read at all. Without it, the order checks below would compare
  // against the log's size.
  ASSERT_LT(lastMemoryRead, wire.size());
  EXPECT_LE(marks.shownAt[0], firstEraseCount) << "shown before the erase counts";
  EXPECT_LT(LastSubOpAt(wire, kEraseCountRead), firstWrite) << "the erase counts, then the command line";
  EXPECT_LT(firstWrite, FirstSubOpAt(wire, kBadBlockListRead)) << "the command line, then the bad-block walk";
  EXPECT_LT(lastList, lastMemoryRead) << "the bad-block walk, then the dump";
  // The window must close exactly at the log's final size, so nothing is sent after it closes.
  EXPECT_EQ(marks.closedAt[0], wire.size()) << "closed once the dump is read";
  // The dump memo holds nine blocks, matching the nine dump rows of the earlier test.
  EXPECT_EQ(form.DpdFTLMemo->document()->blockCount(), 9);
  EXPECT_EQ(prompt_->takeMessages(), std::vector<std::string>{"R/W Test successfully"});
}

// Filled pages open at their first line and column, however far their text
// reaches: the parameter block's first row and the erase-count log's first
// columns are in view.
TEST_F(ServiceBench, FilledPagesShowTheirFirstLineAndColumn) {
  TMainForm form("");
  form.show();
  // Waits for the first fill, then shows pages 0–3 in turn, processing events after each one so
  // every memo is laid out before its scroll bars are read.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form.EraseMemo->toPlainText().isEmpty(); }));
  for (const int page : {0, 1, 2, 3}) {
    form.PageControl1->setCurrentIndex(page);
    QCoreApplication::processEvents();
  }
  const QPlainTextEdit* memos[] = {form.EraseMemo,    form.DpdFTLMemo, form.SSDInfoMemo,
                                   form.BadBlockMemo, form.DetalBadInfoMemo, form.SMARTMemo};
  bool someReachFurther = false;
  for (const QPlainTextEdit* memo : memos) {
    SCOPED_TRACE(memo->objectName().toStdString());
    ASSERT_FALSE(memo->toPlainText().isEmpty());
    // This guards against a test that passes without checking anything: at least one memo must be
    // long enough to scroll, or a scroll value of 0 would prove nothing.
    someReachFurther = someReachFurther || memo->verticalScrollBar()->maximum() > 0;
    EXPECT_EQ(memo->verticalScrollBar()->value(), 0);
    EXPECT_EQ(memo->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(memo->textCursor().position(), 0);
  }
  EXPECT_TRUE(someReachFurther) << "a page whose text is longer than its view";
  EXPECT_GT(form.EraseMemo->verticalScrollBar()->maximum(), 0);
}

TEST_F(ServiceBench, LoaderDriveSaysSoAndShowsOnlyItsSize) {
  TMainForm form("");
  form.GetTolvaneDevice();
  // Entry 3 is the loader drive. It shows the system-mode failure message and fills only the total
  // LBA count, leaving the VID and USB serial fields empty.
  Select(form, 3);
  EXPECT_EQ(prompt_->takeMessages(), (std::vector<std::string>{"FAIL!!!. The SSD doesn't run on system mode now."}));
  const drivesim::DriveConfig& c = line_->drives()[3]->config();
  EXPECT_EQ(Shown(form.TotalLBAEdit), std::to_string(c.sectorCount));
  EXPECT_TRUE(form.VIDEdit->text().isEmpty());
  EXPECT_TRUE(form.SNUSBEdit->text().isEmpty());
}

// A drive list change refills every page for the new drive, leaving nothing
// of the one before.
TEST_F(ServiceBench, ChangingTheDriveClearsWhatTheOtherShowed) {
  TMainForm form("");
  form.GetTolvaneDevice();
  // The bridge drive fills the SATA group. Selecting the own USB drive afterwards must empty that
  // group and fill the USB group.
  Select(form, 1);
  ASSERT_FALSE(form.ModelNameEdit->text().isEmpty());
  Select(form, 0);
  EXPECT_TRUE(form.ModelNameEdit->text().isEmpty());
  EXPECT_FALSE(form.CapEdit->text().isEmpty());
}

TEST_F(ServiceBench, ScanSaysItIsFinishedAndListsWhatIsThereNow) {
  TMainForm form("");
  form.show();
  // Waits until all four drives are listed, then unplugs the own USB drive before scanning. The
  // bridge drive moves up to entry 0 and slot 0 with usbPath 0. Slot 3 empties, and the new first
  // drive is shown.
  ASSERT_TRUE(ProcessEventsUntil([&] { return form.DeviceList->count() == 4; }));
  DriveAt(kOwnUsbPath).unplug();
  QTest::mouseClick(form.ScanBn, Qt::LeftButton);
  EXPECT_EQ(prompt_->takeMessages(), (std::vector<std::string>{"Device scan is finished"}));
  ASSERT_EQ(form.DeviceList->count(), 3);
  EXPECT_EQ(form.DeviceList->itemText(0).toStdString(), "<< USB / SATA >>  Tolvane KWFA4X SATA SSD TV0000000102");
  EXPECT_TRUE(devlib::PortTransportOf(0)->devicePath.starts_with(kBridgePath));
  EXPECT_EQ(devlib::PortTransportOf(0)->usbPath, 0);
  EXPECT_TRUE(devlib::PortTransportOf(3)->devicePath.empty());
  EXPECT_FALSE(form.ModelNameEdit->text().isEmpty()) << "the new first drive is shown";
}

// Every scenario of the tree starts the window and fills it without a hang:
// the bench's SATA drive runs its loader and has no firmware signature, and a
// whole line fills the twelve slots only.
TEST_F(ProbeWindow, EveryScenarioStartsAndListsItsControllerDrives) {
  // Each pair is a scenario and the number of entries its list must reach.
  const std::pair<const char*, int> scenarios[] = {{"bench.ini", 2}, {"service.ini", 4}, {"line50.ini", 12}};
  for (const auto& [scenario, listed] : scenarios) {
    SCOPED_TRACE(scenario);
    // Each round loads and installs its own line, replacing the previous one.
    Load(scenario);
    TMainForm form("");
    form.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return form.DeviceList->count() > 0; }));
    EXPECT_EQ(form.DeviceList->count(), listed);
    EXPECT_FALSE(form.FlashmodelEdit->text().isEmpty());
    // Clears the messages of this scenario so they do not carry over into the next one.
    prompt_->takeMessages();
  }
}

// A second start ends at once: it never reaches the line (a scenario that
// does not exist would make it fail) and never opens a window.
TEST(SecondInstance, EndsBeforeTouchingAnyDrive) {
  // Creates a private lock directory with mkdtemp and takes the name in this process. A child
  // started with the same lock directory must then exit at once with code 0 and an empty stderr.
  // Its scenario path does not exist, so if the child had reached the line it would have failed.
  Application();
  char pattern[] = "/tmp/blockprobe_lock_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  setenv("TOLVANE_LOCK_DIR", pattern, 1);
  const platform::InstanceGuard first("KWUtil");
  ASSERT_FALSE(first.alreadyRunning());

  QProcess second;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TOLVANE_LOCK_DIR", pattern);
  environment.insert("TOLVANE_SIM", "/nonexistent/scenario.ini");
  // The child gets the offscreen platform too, so it needs no display.
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  second.setProcessEnvironment(environment);
  second.start(BLOCKPROBE_EXECUTABLE, {});
  ASSERT_TRUE(second.waitForFinished(20000)) << "the second instance kept running";
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(second.readAllStandardError().isEmpty());

  // Without the first holding the name, the same start reaches the line and
  // says the scenario is missing.
  QProcess alone;
  // The first guard is still held, but the second child uses a fresh subdirectory where nothing
  // holds the name. It reaches the line and exits with code 1 and a message about the scenario,
  // which shows the guard applies per lock directory.
  environment.insert("TOLVANE_LOCK_DIR", std::string(pattern).append("/free").c_str());
  std::filesystem::create_directory(std::string(pattern) + "/free");
  alone.setProcessEnvironment(environment);
  alone.start(BLOCKPROBE_EXECUTABLE, {});
  ASSERT_TRUE(alone.waitForFinished(20000));
  EXPECT_EQ(alone.exitCode(), 1);
  EXPECT_TRUE(alone.readAllStandardError().contains("scenario"));
  // Removes the variable and the directory so the tests that follow see neither.
  unsetenv("TOLVANE_LOCK_DIR");
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace blockprobe
