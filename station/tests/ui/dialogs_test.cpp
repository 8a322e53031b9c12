// The port and flash dialogs in the window: the "?" button opening the error
// report of a failed port and the details of a good one, the layout
// pictures, and the flash detect result's Close; a screenshot of each.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devlib/flash_params.h"
#include "devlib/port_buffers.h"
#include "drivesim/config.h"
#include "drivesim/faults.h"
#include "platform/private_profile.h"
#include "station/detect_candidates.h"
#include "station/jpeg_writer.h"
#include "station/port_record.h"
#include "station_run.h"
#include "ui/labeled_edit.h"
#include "ui/main_form.h"

namespace fleetburn::ui {
namespace {

// A picture of `width` x `height` pixels in one colour, with a darker band.
void WritePicture(const std::filesystem::path& file, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  // The picture is 96 by 64 pixels at three bytes per pixel, in red, green, blue order; the tests
  // below expect QSize(96, 64) from the loaded layout images, so these numbers and those checks
  // change together.
  constexpr int kWidth = 96, kHeight = 64;
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Rows 25 to 39 (15 rows) get each channel halved by integer division, e.g. red 40 becomes
      // 20 and blue 170 becomes 85.
      const bool band = y > 24 && y < 40;
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(band ? red / 2 : red),
                             static_cast<std::uint8_t>(band ? green / 2 : green),
                             static_cast<std::uint8_t>(band ? blue / 2 : blue)});
    }
  }
  std::string error;
  // A failed ASSERT in this void helper returns from the helper only; the failure is still
  // recorded on the calling test, with the writer's error text attached.
  ASSERT_TRUE(WriteJpegFile(file, rgb, kWidth, kHeight, error)) << error;
}

std::vector<char> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& file, const std::vector<char>& bytes) {
  // The temporary stream truncates the file first, so afterwards it holds exactly these bytes and
  // nothing of what was there before.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class StationDialogs : public StationWindow {
 protected:
  void TearDown() override {
    // One test moves the working directory into the test directory where it wrote the layout
    // pictures; it is put back before the base tear down runs.
    std::filesystem::current_path(previousDirectory_);
    StationWindow::TearDown();
  }

  // A window with its dialogs, whose modal shows are recorded, not run.
  std::unique_ptr<TMainForm> OpenWithDialogs(std::shared_ptr<drivesim::Line> built) {
    auto form = Open(std::move(built));
    form->CreateDialogs();
    // The runner stands in for the modal loop: each show appends the dialog to `shown` and returns
    // Accepted at once, so a click returns without waiting and the tests can check which dialogs
    // opened and in what order.
    form->setModalRunner([this](QDialog& dialog) {
      shown.push_back(&dialog);
      return static_cast<int>(QDialog::Accepted);
    });
    return form;
  }

  // The dialog shown as the operator sees it, for its screenshot.
  void Look(QDialog& dialog, const std::string& name) {
    // The dialog must be exposed before the screenshot, or the capture could be taken before it is
    // drawn.
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    Screenshot(dialog, name);
    dialog.hide();
  }

  static std::vector<std::string> MemoLines(const TErrorForm& form) {
    std::vector<std::string> lines;
    // Splits on newlines only, so a trailing newline in the memo yields an empty last line.
    for (const QString& line : form.Memo1->toPlainText().split('\n')) lines.push_back(line.toStdString());
    return lines;
  }

  std::vector<QDialog*> shown;
  // Captured when the fixture is constructed, before any test body changes the working directory.
  std::filesystem::path previousDirectory_ = std::filesystem::current_path();
};

TEST_F(StationDialogs, DetailButtonOfAFailedPortShowsItsErrorReportAndTheLayout) {
  auto form = OpenWithDialogs(RootHubLine(3, 2));
  ASSERT_NE(form->ErrorForm, nullptr);
  EXPECT_EQ(form->ErrorForm->windowTitle(), "Error");
  EXPECT_EQ(form->ErrorForm->PictureGBox->title(), "PCB Layout");
  WritePicture(dir / "Layout_Front.jpg", 40, 140, 60);
  WritePicture(dir / "Layout_Back.jpg", 30, 90, 170);
  std::filesystem::current_path(dir.path());

  // Bytes from index 2 on hold their own index, so the dump's values follow their offsets: offset
  // 0x7F8 (2040) shows detail[2042], whose low byte is 0xFA, and six bytes on that line mean the
  // dump ends at index 2047.
  PortTable[1].errorCode = 9;
  const auto detail = devlib::PortBuffersOf(1)->PortErrorBuffers(devlib::DetailTable::First, 9);
  detail[0] = 208;
  detail[1] = 2;
  for (std::size_t k = 2; k < detail.size(); ++k) detail[k] = static_cast<std::uint8_t>(k);

  form->portPanels()[1]->PortBitBtn->click();
  ASSERT_EQ(shown, std::vector<QDialog*>{form->ErrorForm});
  const std::vector<std::string> lines = MemoLines(*form->ErrorForm);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ch 2 defect table compare fail");
  EXPECT_EQ(lines[1], "0000 : 02, 03, 04, 05, 06, 07, 08, 09");
  EXPECT_EQ(lines.back(), "07F8 : FA, FB, FC, FD, FE, FF") << "the dump ends where the detail does";
  EXPECT_EQ(form->ErrorForm->Image1->pixmap().size(), QSize(96, 64));
  EXPECT_EQ(form->ErrorForm->Image2->pixmap().size(), QSize(96, 64));
  Look(*form->ErrorForm, "error_form");

  // A failed read/write test: its fail text and the record.
  PortTable[0].errorCode = 8;
  // Byte 7 set to 0xF0 gives the LBA 0xF0000000, which the memo prints in decimal as 4026531840;
  // bytes 8 and 12 come out as the expected and received values.
  const auto record = devlib::PortBuffersOf(0)->PortErrorBuffers(devlib::DetailTable::First, 8);
  record[0] = 3;
  record[7] = 0xF0;  // LBA 0xF0000000
  record[8] = 0x34;
  record[12] = 0x35;
  form->portPanels()[0]->PortBitBtn->click();
  EXPECT_EQ(MemoLines(*form->ErrorForm), (std::vector<std::string>{"R/W Test Fail",
                                                                   "Comapre fail on LBA(4026531840), offset(0)(WORD)",
                                                                   "expected(0x34)", "received(0x35)"}));
  // Both ports go back to no error code so the failures set here do not carry into what runs
  // afterwards.
  PortTable[0].errorCode = 0;
  PortTable[1].errorCode = 0;
}

TEST_F(StationDialogs, DamagedOrMissingLayoutPicturesLeaveTheirImagesEmpty) {
  TErrorForm errors;
  WritePicture(dir / "Layout_Front.jpg", 200, 40, 40);
  WritePicture(dir / "Layout_Back.jpg", 200, 40, 40);
  // A first load with two good pictures, so the next checks show that a failed load clears a
  // picture that was already there.
  errors.loadPictures(dir.path());
  ASSERT_FALSE(errors.Image1->pixmap().isNull());
  ASSERT_FALSE(errors.Image2->pixmap().isNull());

  // Cut in the middle of its data, and no picture at all.
  const std::vector<char> whole = ReadBytes(dir / "Layout_Front.jpg");
  // Half of a valid JPEG and 300 bytes of 'x' both fail to decode and leave their images null.
  WriteBytes(dir / "Layout_Front.jpg", std::vector<char>(whole.begin(), whole.begin() + whole.size() / 2));
  WriteBytes(dir / "Layout_Back.jpg", std::vector<char>(300, 'x'));
  errors.loadPictures(dir.path());
  EXPECT_TRUE(errors.Image1->pixmap().isNull());
  EXPECT_TRUE(errors.Image2->pixmap().isNull());

  WritePicture(dir / "Layout_Front.jpg", 200, 40, 40);
  // A missing file clears its image too, while the other picture still loads on the same call.
  std::filesystem::remove(dir / "Layout_Back.jpg");
  errors.loadPictures(dir.path());
  EXPECT_FALSE(errors.Image1->pixmap().isNull());
  EXPECT_TRUE(errors.Image2->pixmap().isNull());
}

TEST_F(StationDialogs, DetailButtonOfAGoodPortShowsTheDriveAndLeavesTheSelectedPart) {
  // Only the drive on path 2 runs its loader; it sits behind the second panel.
  auto form = OpenWithDialogs(RootHubLine(3, 3, [](drivesim::DriveConfig& config) {
    if (config.path == UsbDrivePath(2)) config.runState = drivesim::RunState::Loader;
  }));
  // A copy of the selected part taken before any click, compared at the end to show that opening
  // details leaves it as it was.
  const devlib::FlashParams selected = *devlib::CurrentFlashParams();
  TDetailForm& details = *form->DetailForm;
  EXPECT_EQ(details.windowTitle(), "Manual Setting");
  EXPECT_TRUE(details.BadBlockMemo->isHidden());

  form->portPanels()[0]->PortBitBtn->click();
  ASSERT_EQ(shown, std::vector<QDialog*>{&details});
  EXPECT_EQ(details.SNEdit->text(), "TV2001");
  EXPECT_EQ(details.VIDEdit->text(), "3A8E");
  EXPECT_EQ(details.PIDEdit->text(), "0A4F");
  EXPECT_TRUE(details.FWInfoEdit->text().startsWith("KWSS"));
  EXPECT_FALSE(details.FWInfoEdit->isHidden());
  EXPECT_TRUE(details.Label1->isHidden());
  EXPECT_TRUE(details.CapEdit->isReadOnly());
  EXPECT_EQ(EditLabel(*details.CapEdit)->text(), "Capacity ");
  Look(details, "detail_form");

  // The drive that runs its loader.
  form->portPanels()[1]->PortBitBtn->click();
  EXPECT_EQ(details.Label1->text(), "Loader Mode! ");
  EXPECT_FALSE(details.Label1->isHidden());
  EXPECT_TRUE(details.FWInfoEdit->isHidden());
  EXPECT_TRUE(EditLabel(*details.FWInfoEdit)->isHidden());
  // The second click must clear the fields the first click filled, not leave them for a drive that
  // reports none.
  EXPECT_EQ(details.SNEdit->text(), "") << "nothing of the earlier drive stays";
  EXPECT_EQ(details.VIDEdit->text(), "");
  Look(details, "detail_form_loader");

  // A drive that refuses its INQUIRY.
  drivesim::FaultRule refused;
  refused.kind = drivesim::FaultKind::CheckCondition;
  refused.match.scsiOpcode = 0x12;
  // The fault hits every INQUIRY the third drive gets, so each field filled from it reads "Fail".
  refused.times = -1;
  line->drive(UsbDrivePath(3))->injectFault(refused);
  form->portPanels()[2]->PortBitBtn->click();
  for (QLineEdit* edit : {details.SNEdit, details.FWVerEdit, details.ModNumEdit, details.CapEdit})
    EXPECT_EQ(edit->text(), "Fail") << edit->objectName().toStdString();
  EXPECT_TRUE(details.Label1->isHidden());
  EXPECT_FALSE(details.FWInfoEdit->isHidden());
  // One show per click: three clicks put the same details dialog in `shown` three times.
  EXPECT_EQ(shown.size(), 3u);

  EXPECT_EQ(*devlib::CurrentFlashParams(), selected) << "the part START checks is the one selected";
}

// After a run that downloaded its serial number, a drive on the SATA path
// waits in its loader: the details show the loader and the serial the
// drive now reports, the one the run gave it, not the one it came with.
class DetailsAfterARun : public StationRun {};

TEST_F(DetailsAfterARun, ShowTheSerialTheDownloadGaveTheDrive) {
  WriteProductionStation();
  const fs::path settings = dir / "DODEVUDU.ini";
  // The 12-character minimum matches the length of the serial expected below.
  ASSERT_TRUE(platform::profile::writeString("TestItems", "DownloadType", "3", settings));
  ASSERT_TRUE(platform::profile::writeString("DeviceSetting", "SNMinLength", "12", settings));
  auto form = Open(ProductionLine(2, 1, 0, BehindABridge));
  form->CreateDialogs();
  // This fixture keeps no list of shown dialogs; the runner only answers Accepted so the click
  // does not block.
  form->setModalRunner([](QDialog&) { return static_cast<int>(QDialog::Accepted); });
  QTest::mouseClick(form->ExecuteBtn, Qt::LeftButton);
  ASSERT_TRUE(RunEnds(*form)) << Messages();
  ASSERT_EQ(form->board()->panel(0).caption, "Pass");

  form->portPanels()[0]->PortBitBtn->click();
  const TDetailForm& details = *form->DetailForm;
  EXPECT_EQ(details.Label1->text(), "Loader Mode! ");
  // Compared after trimming whitespace from the edit's text.
  EXPECT_EQ(details.SNEdit->text().trimmed().toStdString(), "000000000101") << "the drive came as TV2001";
}

TEST_F(StationDialogs, FlashDetectResultAsksForAChoiceThenAppliesIt) {
  auto form = OpenWithDialogs(RootHubLine(2, 1));
  DetectCandidates candidates;
  candidates.count = 2;
  candidates.vendorIdx = {0, 0};
  // Two candidates from the first vendor: the first and second parts of its list.
  candidates.partIdx = {0, 1};
  form->ShowFlashInfoForm(candidates);
  TFlashInfoFrom& result = *form->FlashInfoFrom;
  ASSERT_EQ(shown, std::vector<QDialog*>{&result});
  EXPECT_EQ(result.windowTitle(), "Flash Auto Detect Result");
  EXPECT_EQ(result.VendorEdit->text(), "Tolvane");
  EXPECT_EQ(result.TypeEdit->text(), "WBG  /  TV64G2A (x2)");
  // The expected text is computed from the settings' DrvCurrent, e.g. a DrvCurrent of 10 gives
  // "22mA".
  EXPECT_EQ(result.DrvCurrentEdit->text().toStdString(),
            std::to_string(2 * form->settings().record().DrvCurrent + 2) + "mA");
  ASSERT_EQ(result.FlashTypeListBox->count(), 2);
  EXPECT_EQ(result.FlashTypeListBox->item(0)->text(), "WBG  /  TV64G2A (2CE)");
  EXPECT_EQ(result.FlashTypeListBox->item(1)->text(), "TVB  /  TV32G1B (1CE)");
  // With two candidates none is preselected, so the first Close must refuse.
  EXPECT_TRUE(result.FlashTypeListBox->selectedItems().isEmpty());

  result.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&result));
  Screenshot(result, "flash_info_form");
  result.FormCloseBtn->click();
  // The refused Close shows one message, keeps the window open and leaves FlashUniName at WBG.
  EXPECT_EQ(prompt->takeMessages(), std::vector<std::string>{"Please choose one flash type"});
  EXPECT_TRUE(result.isVisible()) << "stays open until a part is chosen";
  EXPECT_EQ(form->settings().record().FlashUniName.str(), "WBG");

  // Row 1 is the one-chip-enable part; Close applies it to the settings, the combo box and the
  // current flash parameters.
  result.FlashTypeListBox->setCurrentRow(1);
  result.FormCloseBtn->click();
  EXPECT_FALSE(result.isVisible());
  EXPECT_EQ(form->settings().record().FlashUniName.str(), "TVB");
  EXPECT_EQ(form->FlashCodeCmBx->currentIndex(), 1);
  EXPECT_EQ(devlib::CurrentFlashParams()->setting.chipEnables, 1) << "the chosen part is the one selected";

  // One candidate comes selected: Close applies it at once.
  candidates.count = 1;
  // With count 1 the same arrays list only the first candidate, and it comes preselected.
  form->ShowFlashInfoForm(candidates);
  EXPECT_EQ(result.FlashTypeListBox->currentRow(), 0);
  result.FormCloseBtn->click();
  // The earlier message was taken at the refused Close, so an empty list means this Close raised
  // none.
  EXPECT_TRUE(prompt->messages().empty());
  EXPECT_EQ(form->settings().record().FlashUniName.str(), "WBG");
}

}  // namespace
}  // namespace fleetburn::ui
