// The window's messages: the caption and icon of each box, through the
// window system's prompt and the scripted one; the flash auto-detect's
// edge cases (counts outside the combos, a settings file it cannot write);
// and the length limits of the device texts and the FAT32 label, which
// count characters.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <string>
#include <vector>

#include "devlib/ini_document.h"
#include "station/flash_auto_detect.h"
#include "station/port_record.h"
#include "station/result_log.h"
#include "station_run.h"
#include "testsupport/flash_list_builder.h"
#include "ui/main_form.h"
#include "ui/qt_prompt.h"

namespace fleetburn::ui {
namespace {

namespace fs = std::filesystem;
using platform::prompt::MessageKind;
using platform::prompt::ShownMessage;

// How a message box of the window system looked.
struct SeenBox {
  QString title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString text;
};

// Accepts each message box that opens while it lives, noting how it looked.
class BoxWatcher {
 public:
  BoxWatcher() {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      seen.push_back({box->windowTitle(), box->icon(), box->text()});
      box->accept();
    });
    timer_.start();
  }
  std::vector<SeenBox> seen;

 private:
  QTimer timer_;
};

using StationMessages = StationRun;

// The boxes the window system shows: the FAT32 label's plain "Message",
// the settings load's "Error" with the error icon.
TEST_F(StationMessages, TheWindowSystemsBoxesCarryTheirCaptionAndIcon) {
  Load("empty.ini");
  auto shown = std::make_shared<QtPrompt>();
  platform::prompt::installPrompt(shown);
  BoxWatcher boxes;  // from the start, so that no box can wait for a click
  TMainForm form(*shown, dialogs);
  ASSERT_EQ(form.Start(""), StartupStatus::Ready);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.scanner().scanning(); }, 30000));
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_TRUE(boxes.seen.empty());

  form.VolumeLabeledEdit->setText("LINE SEVEN 12");
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text, "FAT32 only support Volume label 11 characters!");
  EXPECT_EQ(boxes.seen[0].title, "Message");
  EXPECT_EQ(boxes.seen[0].icon, QMessageBox::NoIcon);

  testsupport::SettingsFileBuilder()
      .section("FlashSetting")
      .key("ExtFlashFile", "Broken.ini")
      .writeTo(dir / "lineb.ini");
  testsupport::SettingsFileBuilder::writeFile(dir / "Broken.ini", "[Vendor]\r\nName00=A\r\n\r\n[A]\r\nName00=X Y 1-2\r\n");
  dialogs.answer(dir / "lineb.ini");
  QTest::mouseClick(form.INILoadBtn, Qt::LeftButton);
  ASSERT_EQ(boxes.seen.size(), 2u);
  EXPECT_EQ(boxes.seen[1].text, "Please make sure the flash file Broken.ini format correct!\n");
  EXPECT_EQ(boxes.seen[1].title, "Error");
  EXPECT_EQ(boxes.seen[1].icon, QMessageBox::Critical);
  platform::prompt::installPrompt(prompt);
}

// A station started without its settings file says so in an error box.
TEST_F(StationMessages, AMissingSettingsFileIsToldInAnErrorBox) {
  fs::remove(dir / "DODEVUDU.ini");
  Load("empty.ini");
  TMainForm form(*prompt, dialogs);
  ASSERT_EQ(form.Start(""), StartupStatus::Ready);
  const std::string path = (dir / "DODEVUDU.ini").string();
  const ShownMessage missing{"The " + path + " file cann't be found, and MP will create the file!\n", "Error",
                             MessageKind::Error};
  EXPECT_EQ(prompt->shownMessages(), std::vector<ShownMessage>{missing});
}

// A result log that cannot be opened: the run's end says so in an error box.
TEST_F(StationMessages, AResultLogThatCannotBeOpenedIsToldInAnErrorBox) {
  WriteProductionStation();
  auto form = Open(ProductionLine(2, 1));
  // A folder where the day's log should be: no one opens it as a file.
  fs::create_directories(form->resultLog().LogPath);
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form));
  const ShownMessage failure{kLogOpenFailure, kLogOpenFailureCaption, MessageKind::Error};
  EXPECT_EQ(prompt->shownMessages(), std::vector<ShownMessage>{failure});
}

// The FAT32 label and the device texts keep as many characters as their
// limits say, whatever bytes carry them.
TEST_F(StationMessages, TheLengthLimitsCountCharacters) {
  auto form = Open("empty.ini");
  const QString tenAccented = QString::fromUtf8("Équipe Ünï");  // 10 characters, 13 bytes
  form->VolumeLabeledEdit->setText(tenAccented);
  EXPECT_EQ(form->VolumeLabeledEdit->text(), tenAccented);
  EXPECT_TRUE(prompt->takeMessages().empty());
  form->VolumeLabeledEdit->setText(QString::fromUtf8("Équipe Ünïté"));  // 12 characters
  EXPECT_EQ(form->VolumeLabeledEdit->text(), QString::fromUtf8("Équipe Ünït"));
  const ShownMessage label{"FAT32 only support Volume label 11 characters!", "Message", MessageKind::Plain};
  EXPECT_EQ(prompt->shownMessages(), std::vector<ShownMessage>{label});

  // The firmware version takes 8 characters, the vendor name 16.
  form->FirmwareVerEdit->setText(QString::fromUtf8("Vér 1.0é"));
  EXPECT_EQ(form->FirmwareVerEdit->text(), QString::fromUtf8("Vér 1.0é"));
  form->FirmwareVerEdit->setText(QString::fromUtf8("Vér 1.0éé"));
  EXPECT_EQ(form->FirmwareVerEdit->text(), QString::fromUtf8("Vér 1.0é"));
  form->ManufStrEdit->setText(QString::fromUtf8("Ünïtéd Fläsh Cö."));
  EXPECT_EQ(form->ManufStrEdit->text(), QString::fromUtf8("Ünïtéd Fläsh Cö."));
}

class AutoDetect : public StationMessages {
 protected:
  // The station's part, and one of the line's flash ID on one chip enable.
  void WriteOneChipEnableList() {
    testsupport::FlashListBuilder list;
    testsupport::FlashPartSpec detected = testsupport::EmulatedDrivesPartSpec("TV1", "TV32G1D");
    detected.chipEnables = 1;
    list.vendor("Tolvane").part({.uni = "WBG", .part = "TV64G2A", .chipEnables = 2}).part(detected);
    list.writeTo(dir / "Flash.ini");
  }
  // One drive of `channels` channels and `banks` banks on one chip enable.
  std::unique_ptr<TMainForm> OpenWithDrive(std::uint8_t channels, std::uint8_t banks) {
    return Open(RootHubLine(1, 1, [&](drivesim::DriveConfig& config) {
      config.flashChannels = channels;
      config.flashBanks = banks;
      config.flashChipEnables = 1;
    }));
  }
  void Detect(TMainForm& form) {
    form.setDetectResultDialog([this](const DetectCandidates& candidates) { shown.push_back(candidates); });
    form.PageControl1->setCurrentWidget(form.TabSheet2);
    QTest::mouseClick(form.FlashAutoDetectBtn, Qt::LeftButton);
  }
  std::vector<DetectCandidates> shown;
};

// Counts outside the combos' 1 to 8 select their first item: the part is
// selected and applied with one channel and one bank, without a refusal,
// and the settings file receives 1 and 1.
TEST_F(AutoDetect, CountsOutsideTheCombosSelectTheFirstItemAndStoreOne) {
  WriteOneChipEnableList();
  auto form = OpenWithDrive(12, 9);
  Detect(*form);

  ASSERT_EQ(shown.size(), 1u) << Messages();
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{}) << "no refusal of the part it selects";
  EXPECT_EQ(form->settings().record().FlashUniName.view(), "TV1");
  EXPECT_EQ(form->FlashChanCmBx->currentIndex(), 0);
  EXPECT_EQ(form->FlashBankCmBx->currentIndex(), 0);
  EXPECT_EQ(form->settings().record().Channel, 1);
  EXPECT_EQ(form->settings().record().Bank, 1);
  EXPECT_EQ(devlib::CurrentFlashParams()->setting.channels, 1) << "the part is applied";
  devlib::IniDocument ini;
  ASSERT_TRUE(ini.LoadIniText(dir / "DODEVUDU.ini"));
  EXPECT_EQ(ini.GetIniString("FlashSetting", "FlashUniName", "", 32), "TV1");
  EXPECT_EQ(ini.GetIniInt("FlashSetting", "Channel", 0), 1);
  EXPECT_EQ(ini.GetIniInt("FlashSetting", "Bank", 0), 1);
}

// Four keys that cannot be written are said, with the file, before the result.
TEST_F(AutoDetect, FlashKeysThatCannotBeWrittenAreTold) {
  WriteOneChipEnableList();
  auto form = OpenWithDrive(4, 2);
  const fs::path settings = dir / "DODEVUDU.ini";
  const std::string before = testsupport::SettingsFileBuilder::readFile(settings);
  fs::permissions(settings, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Detect(*form);
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_EQ(shown.size(), 1u) << "the part is still offered";
  const ShownMessage unsaved{FlashKeysNotSavedText(settings.string()), "Error", MessageKind::Error};
  EXPECT_EQ(prompt->shownMessages(), std::vector<ShownMessage>{unsaved});
  EXPECT_EQ(testsupport::SettingsFileBuilder::readFile(settings), before);
}

}  // namespace
}  // namespace fleetburn::ui
