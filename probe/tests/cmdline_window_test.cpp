// The window's read/write page, its keywords acted on in every fill, and the
// saves of the erase-count and parameter block pages, on the emulated bench.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
#include "platform/paths.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "probe/window_text.h"

// Under LeakSanitizer: the font library keeps its caches to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace blockprobe {
namespace {

namespace fs = std::filesystem;

void Application() {
  static int argc = 1;
  static char name[] = "probe_cmdline_window_tests";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Never destroyed: Qt's input devices must not outlive it at exit.
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

bool ProcessEventsUntil(const std::function<bool()>& done) {
  for (int round = 0; round < 300 && !done(); ++round) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

std::string FileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServiceBenchWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    Application();
    platform::prompt::installPrompt(prompt_);
    devlib::InitPortIoTable(devlib::ProgramKind::Blockprobe);
    const drivesim::ScenarioLoad load = drivesim::loadScenario(fs::path(TOLVANE_SCENARIO_DIR) / "service.ini");
    ASSERT_TRUE(load.line) << load.error;
    line_ = load.line;
    drivesim::installLine(line_);
    folder_ = fs::temp_directory_path() / ("probe_cmdline_" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    platform::paths::setProgramDirectory(folder_);
    // Raw dumps, once switched on, stay on for the process and land in the
    // working folder: keep them in the scratch folder.
    workingFolder_ = fs::current_path();
    fs::current_path(folder_);
  }
  void TearDown() override {
    fs::current_path(workingFolder_);
    platform::paths::setProgramDirectory({});
    fs::remove_all(folder_);
    devlib::FreePortBuffers();
    platform::storage::installBackend(nullptr);
    platform::devices::installDeviceTree(nullptr);
    platform::prompt::installPrompt(nullptr);
  }

  fs::path workingFolder_;

  drivesim::Drive& DriveAt(const char* pathStart) {
    for (drivesim::Drive* drive : line_->drives()) {
      if (drive->config().path.starts_with(pathStart)) return *drive;
    }
    throw std::logic_error(pathStart);
  }

  void Select(TMainForm& form, int entry) {
    form.DeviceList->setCurrentIndex(entry);
    form.DeviceListChange();
  }

  platform::clock::ScopedFastClock clock_;
  std::shared_ptr<platform::prompt::ScriptedPrompt> prompt_ = std::make_shared<platform::prompt::ScriptedPrompt>();
  std::shared_ptr<drivesim::Line> line_;
  fs::path folder_;
};

// The LBA an ATA entry of the wire log addresses (48 bits when it has the
// high-order set).
std::uint64_t LbaOf(const drivesim::WireEntry& entry) {
  const auto& c = entry.command;
  std::uint64_t lba = c.at(2) | c.at(3) << 8 | std::uint64_t{c.at(4)} << 16;
  if (c.size() >= 14) return lba | std::uint64_t{c[9]} << 24 | std::uint64_t{c[10]} << 32 | std::uint64_t{c[11]} << 40;
  return lba | std::uint64_t{c.at(5) & 0x0Fu} << 24;
}

// The SATA drive of the bench holds 500 118 192 sectors (238 GiB): the probes
// past 128 GiB and the last sector go out as WRITE DMA EXT and land where
// they say, none at their LBA modulo 2^28.
TEST_F(ServiceBenchWindow, ReadWriteTestOfTheSelectedDriveOver128GiB) {
  drivesim::Drive& sata = DriveAt("/dev/sdc");
  drivesim::Drive& usb = DriveAt("\\\\?\\usbstor#disk&ven_tolvane&prod_kwfa4x_usb_ssd&rev_1.00#0001");
  const std::uint64_t last = sata.config().sectorCount - 1;
  ASSERT_GT(last, 0x0FFF'FFFFu);
  TMainForm form("");
  form.GetTolvaneDevice();
  Select(form, 2);
  prompt_->takeMessages();
  sata.wire().clear();
  usb.wire().clear();

  prompt_->answer("yes");
  QTest::mouseClick(form.RwTestBn, Qt::LeftButton);
  EXPECT_EQ(prompt_->takeMessages(), (std::vector<std::string>{kRwTestQuestion, kRwTestPassed}));

  std::vector<std::uint64_t> extWrites;
  for (const drivesim::WireEntry& entry : sata.wire().entries(drivesim::Layer::Ata)) {
    const std::uint8_t command = entry.command.at(6);
    if (command == 0xCA) {
      EXPECT_LE(LbaOf(entry) + entry.command.at(1), 0x0FFF'FFFFu) << "28-bit write above 128 GiB";
    }
    if (command == 0x35) extWrites.push_back(LbaOf(entry));
  }
  ASSERT_FALSE(extWrites.empty());
  EXPECT_EQ(extWrites.back(), last) << "the last sector is the real last one";
  // The pattern's first word is LBA x 256; the sector 2^28 lower was never written.
  const std::vector<std::uint8_t> lastSector = sata.userSectors(last, 1);
  EXPECT_EQ(lastSector[0] | lastSector[1] << 8, static_cast<int>((last * 256) & 0xFFFF));
  EXPECT_EQ(sata.userSectors(last & 0x0FFF'FFFF, 1), std::vector<std::uint8_t>(512, 0));
  EXPECT_TRUE(usb.wire().entries().empty()) << "only the selected drive is tested";
}

TEST_F(ServiceBenchWindow, ReadWriteTestAsksFirstAndDoesNothingWithoutADrive) {
  TMainForm form("");
  QTest::mouseClick(form.RwTestBn, Qt::LeftButton);
  EXPECT_TRUE(prompt_->takeMessages().empty()) << "an empty list does nothing";

  form.GetTolvaneDevice();
  Select(form, 2);
  prompt_->takeMessages();
  drivesim::Drive& sata = DriveAt("/dev/sdc");
  sata.wire().clear();
  prompt_->answer(std::nullopt);  // No
  QTest::mouseClick(form.RwTestBn, Qt::LeftButton);
  EXPECT_EQ(prompt_->takeMessages(), std::vector<std::string>{kRwTestQuestion});
  EXPECT_TRUE(sata.wire().entries().empty()) << "declined: nothing sent";
}

// Drives the button will not write: one that refuses every vendor command
// (its configuration is never read: "R/W Test Fail" at once), and a disk the
// system will not let be written, a mounted file system this program did
// not lay out (it says why nothing was written, in place of "R/W Test
// Fail"). Neither is asked about, and nothing reaches its medium.
TEST_F(ServiceBenchWindow, ReadWriteTestOfADriveItWillNotWriteAsksNothingAndWritesNothing) {
  const std::string path = "\\\\?\\usbstor#disk&ven_tolvane&prod_ssd#0001";
  const struct {
    const char* name;
    const char* keys;
    std::string result;
  } cases[] = {
      {"vendor commands refused", "vendormode = refuses\n", kRwTestFailed},
      {"foreign mounted file system", "volume = E\nforeignvolume = yes\n",
       "R/W Test not run, nothing was written: " + path +
           " holds a mounted file system that this program did not make; it is not written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const drivesim::ScenarioLoad load =
        drivesim::parseScenario("[drive]\npath = " + path + "\nfrontend = own-usb\n" + c.keys);
    ASSERT_TRUE(load.line) << load.error;
    line_ = load.line;
    drivesim::installLine(line_);
    TMainForm form("");
    form.GetTolvaneDevice();
    Select(form, 0);
    EXPECT_EQ(prompt_->takeMessages(), std::vector<std::string>{std::string(kNoCodeBlockMessage)});

    QTest::mouseClick(form.RwTestBn, Qt::LeftButton);
    EXPECT_EQ(prompt_->takeMessages(), std::vector<std::string>{c.result});
    EXPECT_EQ(line_->drives().front()->storedSectorCount(), 0u) << "nothing written";
  }
}

// A closing keyword acts in every fill, not only the first: the report
// follows the drive of each fill; "dumpssdraw" switches the raw dumps on and
// leaves the window open.
TEST_F(ServiceBenchWindow, KeywordsActInEveryFill) {
  TMainForm form("");
  form.setCommandLine(CommandLine({"blockprobe", "dumpssdinfo", "report", "dumpssdraw"}));
  form.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form.isVisible(); })) << "the report closes the window";
  const fs::path report = folder_ / "report.txt";
  const std::string first = FileText(report);
  EXPECT_EQ(first, SsdInfoReportText(form.shownPages()));
  EXPECT_TRUE(first.starts_with("Vendor Name:" + form.shownPages().usb.VendorNameEdit + "\r\n"));
  EXPECT_TRUE(devlib::RawDumpFlag());

  Select(form, 2);
  const std::string second = FileText(report);
  EXPECT_EQ(second, SsdInfoReportText(form.shownPages()));
  EXPECT_TRUE(second.starts_with("Vendor Name:\r\nProduct Name:\r\n")) << "the SATA drive has no USB identity";
  EXPECT_NE(first, second);
  EXPECT_EQ(form.exitCode(), kExitOk);

  TMainForm rawOnly("");
  rawOnly.setCommandLine(CommandLine({"blockprobe", "dumpssdraw"}));
  rawOnly.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return rawOnly.DeviceList->count() > 0; }));
  Select(rawOnly, 1);
  EXPECT_TRUE(rawOnly.isVisible());
  EXPECT_TRUE(devlib::RawDumpFlag());
}

// "dumpbadinfo" of a drive whose tables or lists do not answer: the report
// says what was not read (and, with no table read, has no sums that would
// read as no bad blocks), and the run exits 4. The other drives' reports
// are whole.
TEST_F(ServiceBenchWindow, BadBlockReportOfTablesThatDidNotAnswerSaysSoAndExitsFour) {
  const struct {
    const char* name;
    std::uint8_t subOp;  // the vendor command that fails: a list read, a page read
    int times;
    const char* lastLine;
    bool sums;
  } cases[] = {
      {"one bad-block list", 0x00, 1, "Bad-block list of channel 0 CE 0 did not answer; its blocks are not counted",
       true},
      {"the table pages", 0x04, -1,
       "Bad-block tables not read: no loader header was found, or a table page did not answer", false},
  };
  // The bench's drive that runs its loader has no tables to read at all.
  DriveAt("\\\\?\\usbstor#disk&ven_tolvane&prod_kwfa4x_usb_ssd&rev_1.00#0004").unplug();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drivesim::Drive& bridge = DriveAt("\\\\?\\usbstor#disk&ven_usb&prod_sata_bridge");
    bridge.clearFaults();
    drivesim::FaultRule refusal;
    refusal.kind = drivesim::FaultKind::CheckCondition;
    refusal.match.subOp = c.subOp;
    refusal.times = c.times;
    bridge.injectFault(refusal);
    TMainForm form("");
    form.setCommandLine(CommandLine({"blockprobe", "dumpbadinfo"}));
    form.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !form.isVisible(); }));
    EXPECT_EQ(form.exitCode(), kExitDriveDataNotRead);
    const std::string report = FileText(folder_ / "TV0000000102.txt");
    EXPECT_TRUE(report.ends_with(std::string(c.lastLine) + "\r\n")) << report;
    EXPECT_EQ(report.find("\r\nSUM ") != std::string::npos, c.sums) << report;
    EXPECT_EQ(FileText(folder_ / "TV0000000101.txt").find("not"), std::string::npos) << "a drive read whole";
    prompt_->takeMessages();
  }
}

TEST_F(ServiceBenchWindow, ReportThatCannotBeWrittenEndsTheRunWithItsCode) {
  fs::create_directories(folder_ / "report.txt");  // in the way of the file
  TMainForm form("");
  form.setCommandLine(CommandLine({"blockprobe", "dumpssdinfo", "report"}));
  form.show();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form.isVisible(); }));
  EXPECT_EQ(form.exitCode(), kExitReportNotWritten);
}

// The erase-count and parameter block saves through the one dialog: the
// default names, the program's folder first and the folder chosen last after
// that, every memo line with CR LF; Cancel writes nothing; a file that cannot
// be written says so.
TEST_F(ServiceBenchWindow, EraseCountAndParameterBlockSaves) {
  auto chooser = std::make_shared<ScriptedFileChooser>();
  TMainForm form("");
  form.setFileChooser(chooser);
  form.GetTolvaneDevice();
  Select(form, 0);
  prompt_->takeMessages();
  ASSERT_FALSE(form.shownPages().eraseCount.EraseMemo.empty());
  ASSERT_EQ(form.shownPages().paramBlockDump.size(), 9u);

  const fs::path chosen = folder_ / "chosen";
  fs::create_directories(chosen);
  const struct {
    QPushButton* button;
    const char* defaultName;
    const std::vector<std::string>* lines;
  } saves[] = {{form.DetailSaveBn, "EraseCount", &form.shownPages().eraseCount.EraseMemo},
               {form.DpdFTLSaveBn, "DPDFTL", &form.shownPages().paramBlockDump}};
  for (const auto& save : saves) {
    SCOPED_TRACE(save.defaultName);
    const fs::path file = chosen / (std::string(save.defaultName) + ".txt");
    chooser->answer(file);
    QTest::mouseClick(save.button, Qt::LeftButton);
    ASSERT_FALSE(chooser->asked.empty());
    EXPECT_EQ(chooser->asked.back().fileName, save.defaultName);
    EXPECT_EQ(chooser->asked.back().defaultExtension, "txt");
    EXPECT_EQ(chooser->asked.back().filter, "*.txt");
    std::string expected;
    for (const std::string& line : *save.lines) expected += line + "\r\n";
    EXPECT_EQ(FileText(file), expected);
  }
  EXPECT_EQ(chooser->asked[0].initialDirectory, folder_) << "the program's folder first";
  EXPECT_EQ(chooser->asked[1].initialDirectory, chosen) << "then the folder chosen last";
  EXPECT_TRUE(FileText(chosen / "DPDFTL.txt").starts_with("<0A00>"));

  fs::remove_all(chosen);
  QTest::mouseClick(form.DetailSaveBn, Qt::LeftButton);  // no answer left: Cancel
  EXPECT_FALSE(fs::exists(chosen));
  EXPECT_TRUE(prompt_->takeMessages().empty());

  const fs::path unwritable = folder_ / "missing" / "EraseCount.txt";
  chooser->answer(unwritable);
  QTest::mouseClick(form.DetailSaveBn, Qt::LeftButton);
  EXPECT_EQ(prompt_->takeMessages(), std::vector<std::string>{"Cannot write " + unwritable.string()});
}

TEST_F(ServiceBenchWindow, ReadWritePageScreenshot) {
  TMainForm form("");
  form.GetTolvaneDevice();
  Select(form, 2);
  fs::create_directories(BLOCKPROBE_SCREENSHOT_DIR);
  form.PageControl1->setCurrentWidget(form.TabSheet6);
  EXPECT_EQ(form.RwTestBn->text(), "R/W Test");
  const QString file = QString(BLOCKPROBE_SCREENSHOT_DIR) + "/read_write_page.png";
  EXPECT_TRUE(form.grab().save(file)) << file.toStdString();
}

}  // namespace
}  // namespace blockprobe
