// The "bad block info" page of the window: the fill of both memos for the
// selected drive, the two saves through a scripted save dialog, and a
// screenshot of the page.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "devlib/drive_state.h"
#include "devlib/port_buffers.h"
#include "devlib/port_io.h"
#include "drivesim/line.h"
#include "drivesim/scenario.h"
#include "main_form.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "probe/bad_block_pages.h"
#include "probe/memo_save.h"
#include "testsupport/settings_file_builder.h"

namespace blockprobe {
namespace {

// Creates at most one QApplication per process. argc and argv are static because QApplication
// keeps references to them. setenv with 0 keeps any QT_QPA_PLATFORM that is already set.
void EnsureApplication() {
  if (QApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "probe_window_tests";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  new QApplication(argc, argv);  // kept to the end, as Qt's input devices need it
}

std::vector<std::string> Lines(const QPlainTextEdit* memo) {
  std::vector<std::string> lines;
  // Splits on '\n', so text ending in a line break yields an empty last entry.
  for (const QString& line : memo->toPlainText().split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
  return lines;
}

std::string FileBytes(const std::filesystem::path& file) {
  // Opened in binary mode, so the CRLF line ends of the saves reach the comparison as written.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class BadBlockPage : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    platform::prompt::installPrompt(prompt_);
    devlib::InitPortIoTable(devlib::ProgramKind::Blockprobe);
    const drivesim::ScenarioLoad load =
        drivesim::loadScenario(std::filesystem::path(TOLVANE_SCENARIO_DIR) / "badblocks.ini");
    ASSERT_TRUE(load.line) << load.error;
    line_ = load.line;
    drivesim::installLine(line_);
  }
  void TearDown() override {
    devlib::FreePortBuffers();
    platform::storage::installBackend(nullptr);
    platform::devices::installDeviceTree(nullptr);
    platform::prompt::installPrompt(nullptr);
  }

  platform::clock::ScopedFastClock clock_;
  std::shared_ptr<platform::prompt::ScriptedPrompt> prompt_ = std::make_shared<platform::prompt::ScriptedPrompt>();
  std::shared_ptr<drivesim::Line> line_;
  // Each test gets its own scratch folder, so suites running at the same time do not share files.
  testsupport::ScratchDirectory scratch_;  // the tests of this suite run side by side
  std::filesystem::path dir_ = scratch_.path();
};

TEST_F(BadBlockPage, EachFillShowsTheSelectedDrivesPagesAndTheSavesWriteThem) {
  TMainForm form("");
  form.FormShow();
  ASSERT_EQ(form.DeviceList->count(), 3);
  // Slot 0 is filled last, so the saves below write slot 0's pages.
  for (int slot : {2, 0}) {
    SCOPED_TRACE(slot);
    form.DeviceList->setCurrentIndex(slot);
    form.UpdateInfo();
    // Vendor mode is switched on before the expected pages are read.
    devlib::SwitchVendorMode(slot, true);
    const BadBlockPages expected = ProcessBadBlockInfo(slot);
    EXPECT_EQ(Lines(form.BadBlockMemo), expected.summary);
    EXPECT_EQ(Lines(form.DetalBadInfoMemo), DetailLines(expected.detail));
    // The summary has one "CH=" row per channel and bank: 8 channels x 8 gives 64, and 1 x 8 gives
    // 8.
    EXPECT_EQ(form.BadBlockMemo->toPlainText().count(QLatin1String("CH=")), slot == 2 ? 64 : 8);
  }

  auto chooser = std::make_shared<ScriptedFileChooser>();
  form.setFileChooser(chooser);
  chooser->answer(dir_ / "summary.txt");
  QTest::mouseClick(form.SavebadblockinfoBn, Qt::LeftButton);
  chooser->answer(dir_ / "detail.txt");
  QTest::mouseClick(form.SavebadblockDetailBn, Qt::LeftButton);
  // No third answer is given here; the file count below checks that nothing was written.
  QTest::mouseClick(form.SavebadblockDetailBn, Qt::LeftButton);  // cancelled: nothing written
  ASSERT_EQ(chooser->asked.size(), 3u);
  EXPECT_EQ(chooser->asked[0].fileName, "BadBlock");
  EXPECT_EQ(chooser->asked[1].fileName, "BadBlockDetail");
  // The third ask starts in dir_, the folder of the last save.
  EXPECT_EQ(chooser->asked[2].initialDirectory, dir_);

  const BadBlockPages shown = ProcessBadBlockInfo(0);
  EXPECT_EQ(FileBytes(dir_ / "summary.txt"), MemoFileText(shown.summary));
  EXPECT_EQ(FileBytes(dir_ / "detail.txt"),
            "ErrType 1 (Ecc Over)\r\nErrType 3 (Prog Fail)\r\nErrType 4 (Erase Fail)\r\nErrType 5 (Ecc Fail)\r\n"
            "CH=0  CE=1  BlockU=0x012c  ErrType=4  RemapTo=0x0fff\r\n"
            "CH=0  CE=5  BlockU=0x012d  ErrType=3  RemapTo=0x0fff\r\n"
            "CH=0  CE=12  BlockU=0x052e  ErrType=1  RemapTo=0x0fff\r\n"
            "CH=0  CE=12  BlockU=0x052f  ErrType=5  RemapTo=0x0ffe\r\n");
  // Exactly the two saved files, so the third click wrote nothing.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator{}), 2);
}

TEST_F(BadBlockPage, Screenshot) {
  TMainForm form("");
  form.show();
  // Events are processed so that the form's first fill runs before the drive is selected.
  QCoreApplication::processEvents();  // the first fill
  form.DeviceList->setCurrentIndex(1);
  form.UpdateInfo();
  form.PageControl1->setCurrentWidget(form.TabSheet3);
  // The page change is processed before the grab, so the image shows the bad-block tab.
  QCoreApplication::processEvents();
  const QString dir = BLOCKPROBE_SCREENSHOT_DIR;
  QDir().mkpath(dir);
  EXPECT_TRUE(form.grab().save(dir + "/bad_block_info.png"));
  EXPECT_FALSE(form.BadBlockMemo->toPlainText().isEmpty());
}

}  // namespace
}  // namespace blockprobe
