// The window's hidden features: special mode by Ctrl and a press on its
// shape with each of its effects, the DRAM group toggle, the key file, and
// the flash auto-detect on an emulated line reaching the result dialog.

#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "station/hidden_modes.h"
#include "station/port_record.h"
#include "station/table_mode.h"
#include "station_window.h"
#include "testsupport/flash_list_builder.h"
#include "ui/main_form.h"

namespace fleetburn::ui {
namespace {

using HiddenModes = StationWindow;

// True when any message holds the fragment anywhere in it; an empty list gives false.
bool Contains(const std::vector<std::string>& messages, std::string_view fragment) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(fragment) != std::string::npos; });
}

// Neither a plain left press nor a Shift right press counts as the gesture: no prompt appears,
// special mode stays off, its panel stays disabled and its button and tab stay hidden.
TEST_F(HiddenModes, APlainPressOnTheShapeDoesNothing) {
  auto form = Open("empty.ini");
  form->PageControl1->setCurrentWidget(form->TabSheet4);
  QTest::mousePress(form->SpecialTipShape, Qt::LeftButton);
  QTest::mousePress(form->SpecialTipShape, Qt::RightButton, Qt::ShiftModifier);
  EXPECT_TRUE(prompt->takeMessages().empty());
  EXPECT_FALSE(form->pages().SpecialMode());
  EXPECT_FALSE(form->RatioPanel->isEnabled());
  EXPECT_TRUE(form->DecodeNameBn->isHidden());
  EXPECT_FALSE(form->PageControl1->isTabVisible(form->PageControl1->indexOf(form->TabSheet5)));
}

// Ctrl with a press enters special mode and shows one message. It also sets EnableGetPutTable to
// 1, enables three panels and shows the TabSheet5 tab and the decoder's button and edit.
TEST_F(HiddenModes, CtrlAndAPressEnterSpecialMode) {
  auto form = Open("empty.ini");
  form->PageControl1->setCurrentWidget(form->TabSheet4);
  QTest::mousePress(form->SpecialTipShape, Qt::RightButton, Qt::ControlModifier);  // any button
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{kSpecialModeText});
  EXPECT_TRUE(form->pages().SpecialMode());
  EXPECT_EQ(form->settings().record().EnableGetPutTable, 1);
  for (QWidget* panel : {form->RatioPanel, form->FeaturePanel, form->SecurityErasePanel}) {
    EXPECT_TRUE(panel->isEnabled()) << panel->objectName().toStdString();
  }
  EXPECT_TRUE(form->FeaturePanel->isHidden()) << "enabled, still out of sight";
  EXPECT_TRUE(form->DefBlkRatioEdit->isEnabled());
  EXPECT_TRUE(form->PageControl1->isTabVisible(form->PageControl1->indexOf(form->TabSheet5)));
  EXPECT_TRUE(form->DecodeNameBn->isVisible());
  EXPECT_TRUE(form->DecodeNameEdit->isVisible());
  Screenshot(*form, "special_mode_fw_page");

  // The decoder it shows.
  form->DecodeNameEdit->setText("SYS_SIAA.bin");
  // The click gives a single prompt message with the geometry the decoder reports for the name in
  // the edit.
  QTest::mouseClick(form->DecodeNameBn, Qt::LeftButton);
  EXPECT_EQ(prompt->takeMessages(),
            std::vector<std::string>{
                "Block Unit:1024\nBlock Page:128\nPage Size: 4K\nDie: 1\nDieoffset?: 0\nChannel:   8\nBank:      1\n"});

  // The table paths are saved from now on.
  ASSERT_TRUE(form->settings().SaveSettingsToIni((dir / "saved.ini").string()));
  // Read back the whole file so the check below sees every key the save wrote.
  std::ifstream saved(dir / "saved.ini");
  const std::string text{std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("TableIn="), std::string::npos);
}

// START's channel check, the firmware file check and the rebuild's flash
// module test, before and after the gesture.
TEST_F(HiddenModes, SpecialModeRelaxesItsThreeChecks) {
  auto form = Open(RootHubLine(1, 1));
  ASSERT_TRUE(form->ExecuteBtn->isEnabled());

  // A firmware file that fails its sum.
  form->SataBinChk->click();
  const std::string sataBin = form->pages().firmwareFiles().SataBinName;
  ASSERT_FALSE(sataBin.empty());
  {
    // The stream closes at the end of the scope, so the 1024 bytes of 0x01 are on disk before the
    // checkbox rechecks the file.
    std::ofstream corrupt(dir / sataBin, std::ios::binary);
    corrupt << std::string(1024, '\x01');
  }
  // Two clicks leave the checkbox as it was but run the file check again. Clearing the prompt
  // first means only this check's messages come back.
  const auto recheckFirmware = [&] {
    prompt->takeMessages();
    form->SataBinChk->click();
    form->SataBinChk->click();
    return prompt->takeMessages();
  };
  // setCurrentIndex alone does not emit activated, so the signal is emitted by hand to make the
  // form react as if the operator had picked three channels.
  const auto startWithThreeChannels = [&] {
    form->FlashChanCmBx->setCurrentIndex(2);  // 3 channels
    emit form->FlashChanCmBx->activated(2);
    prompt->takeMessages();
    form->ExecuteBtn->click();
    return prompt->takeMessages();
  };
  // The form's current SpecialMode flag goes into ChooseTableOperation, and the specialMode of the
  // chosen operation tells whether the flash module test is skipped.
  const auto skipsModuleTest = [&] {
    return ChooseTableOperation(form->pageState(), dir.path(), "", form->pages().SpecialMode()).specialMode;
  };

  // Before the gesture, all three checks still apply.
  EXPECT_TRUE(Contains(recheckFirmware(), "is a corrupt file"));
  EXPECT_TRUE(Contains(startWithThreeChannels(), "only support 1, 2, 4 and 8 channel"));
  EXPECT_FALSE(skipsModuleTest());

  // A Ctrl left press enters special mode; the same checks are then run again.
  QTest::mousePress(form->SpecialTipShape, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_FALSE(Contains(recheckFirmware(), "is a corrupt file"));
  // START passes the channel check and stops at the next one: a USB file that is not there.
  if (!form->UsbBinChk->isChecked()) form->UsbBinChk->click();
  const std::vector<std::string> started = startWithThreeChannels();
  EXPECT_FALSE(Contains(started, "only support 1, 2, 4 and 8 channel"));
  EXPECT_TRUE(Contains(started, "Can't find file")) << started.size();
  EXPECT_TRUE(skipsModuleTest());
}

// Each Ctrl click on Label27 flips the DRAM group's visibility; a click without Ctrl leaves it as
// it is.
TEST_F(HiddenModes, CtrlClickOnTypeTogglesTheDramGroup) {
  auto form = Open("empty.ini");
  EXPECT_TRUE(form->DramGroupBox->isHidden());
  QTest::mouseClick(form->Label27, Qt::LeftButton);
  EXPECT_TRUE(form->DramGroupBox->isHidden()) << "a plain click does nothing";
  QTest::mouseClick(form->Label27, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_FALSE(form->DramGroupBox->isHidden());
  QTest::mouseClick(form->Label27, Qt::LeftButton, Qt::ControlModifier);
  EXPECT_TRUE(form->DramGroupBox->isHidden());
}

TEST_F(HiddenModes, KeyFilesWritesTheKeyFileOfTheEncryptionText) {
  auto form = Open("empty.ini");
  form->LeEncryption->setText("Secret");
  QTest::mouseClick(form->BnKeyFile, Qt::LeftButton);
  // The key file is written into the test directory under kKeyFileName.
  const std::filesystem::path file = dir / kKeyFileName;
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{"Generate the key file (" + file.string() + ") successfully"});
  std::ifstream in(file, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(bytes.size(), kKeyFileBytes);
  // The text is read back out of the even positions 20 .. 66.
  std::string text;
  for (std::size_t j = 0; j < kKeyTextChars; ++j) {
    // Character j sits at byte 20 + 2j. Its stored value, XORed with 0xFF, minus j, gives the
    // character back; for example j = 1 reads byte 22 and subtracts 1. The loop stops at the first
    // NUL or after kKeyTextChars characters.
    const auto c = static_cast<char>((bytes[20 + 2 * j] ^ 0xFF) - j);
    if (c == '\0') break;
    text += c;
  }
  EXPECT_EQ(text, "Secret");
}

TEST_F(HiddenModes, AutoDetectOnTheLineReachesTheResultDialog) {
  // The line's drives carry this ID on two chip enables.
  testsupport::FlashListBuilder list;
  // Only the second part carries the line's flash ID, so detection should name the part at index 1
  // (TVD) and not WBG.
  list.vendor("Tolvane")
      .part({.uni = "WBG", .part = "TV64G2A", .sectorsPerPage = 8, .pagesPerBlock = 128, .blocks = 4096,
             .planes = 2, .mlc = true, .chipEnables = 2})
      .part({.uni = "TVD", .part = "TV64G2D", .sectorsPerPage = 16, .pagesPerBlock = 128, .blocks = 4096,
             .planes = 2, .chipEnables = 2, .flashId = {0x98, 0xd7, 0x94, 0x32, 0x76}});
  list.writeTo(dir / "Flash.ini");
  auto form = Open("line4.ini");
  // Without active ports, the detection would have no drive to read.
  ASSERT_GT(ActivePortCount, 0);

  std::vector<DetectCandidates> shown;
  bool buttonOffMeanwhile = false;
  // The hook stands in for the result dialog. It records each set of candidates and whether the
  // detect button was disabled while the dialog was up.
  form->setDetectResultDialog([&](const DetectCandidates& candidates) {
    shown.push_back(candidates);
    buttonOffMeanwhile = !form->FlashAutoDetectBtn->isEnabled();
  });
  form->PageControl1->setCurrentWidget(form->TabSheet2);
  QTest::mouseClick(form->FlashAutoDetectBtn, Qt::LeftButton);

  // If the dialog never appeared, the prompt's messages are printed to show why.
  ASSERT_EQ(shown.size(), 1u) << Messages();
  EXPECT_EQ(shown[0].count, 1);
  EXPECT_EQ(shown[0].partIdx[0], 1);
  EXPECT_TRUE(buttonOffMeanwhile);
  EXPECT_TRUE(form->FlashAutoDetectBtn->isEnabled());
  // Applying the detected part selects index 1 in the flash code box and stores TVD as the
  // settings record's FlashUniName.
  EXPECT_EQ(form->FlashCodeCmBx->currentIndex(), 1);
  EXPECT_EQ(form->settings().record().FlashUniName.view(), "TVD");

  // The hidden SpeedButton6 runs the same detection.
  EXPECT_TRUE(form->SpeedButton6->isHidden());
  // click() works on a hidden button as long as it is enabled, so a second detection adds a second
  // entry.
  form->SpeedButton6->click();
  EXPECT_EQ(shown.size(), 2u);
}

}  // namespace
}  // namespace fleetburn::ui
