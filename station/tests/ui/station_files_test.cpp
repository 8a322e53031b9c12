// The files the window's actions write and read: the key file replaced
// whole, the log directory a loaded settings file names (a prefix too) for
// every file of the run, the download files found whatever the case of
// their names, the free-block counts of the result rows, the volume Disk
// Format finds, and GenImage's dump size on volumes other than FAT32.

#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/block_io.h"
#include "platform/private_profile.h"
#include "station/hidden_modes.h"
#include "station/port_record.h"
#include "station_run.h"
#include "ui/main_form.h"

namespace fleetburn::ui {
namespace {

using StationFiles = StationRun;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The names of the files in `folder`.
std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool AnyStartsWith(const std::vector<std::string>& names, std::string_view start) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(start); });
}

// The key file is replaced, not written over: a link to the earlier file
// keeps the earlier bytes.
TEST_F(StationFiles, KeyFilesReplacesTheKeyFileWhole) {
  auto form = Open("empty.ini");
  const fs::path key = dir / kKeyFileName;
  testsupport::SettingsFileBuilder::writeFile(key, std::string(kKeyFileBytes, 'x'));
  fs::create_hard_link(key, dir / "earlier.dat");
  form->LeEncryption->setText("Secret");
  QTest::mouseClick(form->BnKeyFile, Qt::LeftButton);
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{"Generate the key file (" + key.string() + ") successfully"});
  EXPECT_EQ(testsupport::SettingsFileBuilder::readFile(dir / "earlier.dat"), std::string(kKeyFileBytes, 'x'));
  const std::string written = testsupport::SettingsFileBuilder::readFile(key);
  EXPECT_EQ(written.size(), kKeyFileBytes);
  EXPECT_NE(written, std::string(kKeyFileBytes, 'x'));
}

// After "Load INI" of a file with another LogPath, every file of the run
// goes there: the counters, the error report, the defect report,
// SingleExecuteResult.log and the capture, each name after the LogPath's
// prefix. Only the day's result log keeps the name it took at start-up.
TEST_F(StationFiles, ARunAfterLoadIniWritesItsFilesWhereTheLoadedLogPathSays) {
  WriteProductionStation();
  fs::copy_file(dir / "DODEVUDU.ini", dir / "lineb.ini");
  const auto set = [&](const char* section, const char* key, const std::string& value) {
    ASSERT_TRUE(platform::profile::writeString(section, key, value, dir / "lineb.ini"));
  };
  set("Setting", "LogPath", "other\\line7_");
  set("Setting", "EnSaveDefectTable", "1");
  set("TestItems", "EnFlashTest", "1");
  fs::create_directories(dir / "other");
  // Drive 2 fails the Flash Interface Test: it gets an error report.
  line = ProductionLine(3, 2, 0, [](drivesim::DriveConfig& config) {
    if (config.path == UsbDrivePath(2)) config.flashTestFaults = {{1, 0, 1, 0, 3}};
  });
  drivesim::installLine(line);
  auto form = OpenInstalled("SingleExecuteResult CaptureAppImage");
  const std::string dayLog = form->resultLog().LogPath;
  dialogs.answer(dir / "lineb.ini");
  QTest::mouseClick(form->INILoadBtn, Qt::LeftButton);
  ASSERT_EQ(form->settings().LogDir(), "other\\line7_");

  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form)) << Messages();
  EXPECT_EQ(form->board()->panel(0).caption, "Pass");
  EXPECT_EQ(form->board()->panel(1).caption.rfind("Fail", 0), 0u) << form->board()->panel(1).caption;

  EXPECT_EQ(form->resultLog().LogPath, dayLog);
  EXPECT_TRUE(fs::is_regular_file(dayLog));
  const std::vector<std::string> moved = FilesIn(dir / "other");
  EXPECT_TRUE(AnyStartsWith(moved, "line7_VADID.log")) << ::testing::PrintToString(moved);
  EXPECT_TRUE(AnyStartsWith(moved, "line7_Error_")) << ::testing::PrintToString(moved);
  EXPECT_TRUE(AnyStartsWith(moved, "line7_000000000101_EB.txt")) << ::testing::PrintToString(moved);
  EXPECT_TRUE(AnyStartsWith(moved, "line7_SingleExecuteResult.log")) << ::testing::PrintToString(moved);
  EXPECT_TRUE(AnyStartsWith(moved, "line7_Image_")) << ::testing::PrintToString(moved);
  const std::vector<std::string> startUp = FilesIn(dir / "log");
  EXPECT_EQ(startUp, std::vector<std::string>{fs::path(dayLog).filename().string()});
}

// A folder copied from a station that ignores case: START finds the
// firmware files and Init.bin as the firmware file check does, and the
// download list holds the files as they are named here.
TEST_F(StationFiles, StartFindsTheDownloadFilesWhateverTheCaseOfTheirNames) {
  WriteProductionStation();
  for (const std::string& name : {std::string("Init.bin"), sataBin, usbBin}) {
    if (fs::exists(dir / name)) fs::rename(dir / name, dir / Lower(name));
  }
  auto form = Open(ProductionLine(2, 1));
  EXPECT_TRUE(form->StatusBarPanels[1]->text().contains("(")) << "the check read the version";
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form)) << Messages();
  EXPECT_TRUE(prompt->messages().empty()) << Messages();
  EXPECT_EQ(form->board()->panel(0).caption, "Pass");
  const std::shared_ptr<const devlib::DownloadFileList> list = devlib::CurrentDownloadFileList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->files.size(), 2u);
  EXPECT_EQ(list->files[0].name, dir / "init.bin");
  EXPECT_EQ(list->files[1].name, dir / Lower(usbBin));
}

// With Download and EnDumpFreeBlockInfo, a drive on the SATA path ends its
// row with the free blocks of each channel that its S.M.A.R.T. data gives;
// one on its own USB interface has none.
TEST_F(StationFiles, SataPathRowsEndWithTheDrivesFreeBlockCounts) {
  WriteProductionStation();
  const fs::path settings = dir / "DODEVUDU.ini";
  ASSERT_TRUE(platform::profile::writeString("Setting", "EnDumpFreeBlockInfo", "1", settings));
  // Both firmware files, so that each path boots its own.
  ASSERT_TRUE(platform::profile::writeString("TestItems", "DownloadType", "3", settings));
  ASSERT_TRUE(platform::profile::writeString("DeviceSetting", "SNMinLength", "12", settings));
  auto form = Open(ProductionLine(3, 2, 0, [](drivesim::DriveConfig& config) {
    if (config.path != UsbDrivePath(2)) return;
    BehindABridge(config);
    config.spareBlocksPerChannel = 120;
    config.factoryBadBlocks = {{1, 0, 300, 0}, {1, 1, 301, 0}, {3, 0, 302, 0}};
  }));
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form)) << Messages();
  ASSERT_EQ(form->board()->panel(1).caption, "Pass") << Messages();

  const std::string log = testsupport::SettingsFileBuilder::readFile(form->resultLog().LogPath);
  EXPECT_NE(log.find("\tPass\t\r\n"), std::string::npos) << "the USB-path row has no counts:\n" << log;
  EXPECT_NE(log.find("\tPass\t\t000120\t000118\t000120\t000119\r\n"), std::string::npos) << log;
}

// Disk Format keeps the volume it found in the port's record.
TEST_F(StationFiles, DiskFormatKeepsTheVolumeInThePortsRecord) {
  WriteProductionStation();
  ASSERT_TRUE(platform::profile::writeString("TestItems", "EnFormat", "1", dir / "DODEVUDU.ini"));
  auto form = Open(ProductionLine(2, 1));
  ASSERT_EQ(PortTable[0].driveLetter, devlib::VolumeRef{});
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form)) << Messages();
  ASSERT_EQ(form->board()->panel(0).caption, "Pass") << Messages();
  EXPECT_EQ(PortTable[0].formatDone, 1u);
  const std::optional<devlib::VolumeRef> volume = platform::block::findVolume(UsbDrivePath(1));
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(PortTable[0].driveLetter, *volume);
}

// GenImage sizes its dump by the FAT size field: 32 bits on FAT32 only, the
// 16-bit value elsewhere, so an NTFS or FAT16 boot sector does not make the
// dump the whole drive.
TEST_F(StationFiles, GenImageSizesNonFat32VolumesByTheSixteenBitField) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::string>> bytes;  // at offset
    std::uintmax_t dumpedMB;
  };
  const Case cases[] = {
      {"ntfs", {{0, "\xEB\x52\x90NTFS    "}, {36, std::string("\x80\x00\x80\x00", 4)}}, 1},
      {"fat16", {{0, "\xEB\x3C\x90MSDOS5.0"}, {36, std::string("\x80\x00\x29\x78", 4)}, {54, "FAT16   "}}, 1},
      {"exfat", {{0, "\xEB\x76\x90" "EXFAT   "}, {88, std::string("\x00\x08\x01\x00", 4)}}, 3},
  };
  auto form = Open(RootHubLine(1, 1, [](drivesim::DriveConfig& config) { config.sectorCount = 128 * 2048; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> boot(512, 0);
    for (const auto& [at, text] : c.bytes) std::copy(text.begin(), text.end(), boot.begin() + static_cast<long>(at));
    boot[510] = 0x55;
    boot[511] = 0xAA;
    {
      auto opened = platform::block::openBlockDevice(UsbDrivePath(1));
      ASSERT_TRUE(opened.device) << opened.error;
      ASSERT_TRUE(opened.device->write(0, boot));
    }
    const fs::path image = dir / (std::string(c.name) + ".img");
    prompt->answer(image.string());
    form->GenImageBn->click();
    EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{"Dump " + std::to_string(c.dumpedMB) + "MB image to " +
                                                               image.string() + " successfully"});
    EXPECT_EQ(fs::file_size(image), c.dumpedMB << 20);
  }
}

}  // namespace
}  // namespace fleetburn::ui
