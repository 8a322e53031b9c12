#pragma once
// The flash auto-detect result ("Flash Auto Detect Result"): the part the
// detection applied and every candidate it found; Close applies the
// candidate the operator picked.

#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <functional>

#include "platform/prompt.h"
#include "station/dialog_texts.h"

namespace fleetburn::ui {

class TFlashInfoFrom : public QDialog {
  Q_OBJECT

 public:
  // `apply` makes candidate `line` the station's flash selection.
  using Apply = std::function<void(const DetectCandidates& candidates, int line)>;
  TFlashInfoFrom(platform::prompt::Prompt& prompt, Apply apply, QWidget* parent = nullptr);

  void FormShow(const DetectCandidates& candidates, const FlashDetectTexts& texts);
  // With several candidates and none chosen: asks for one and stays open.
  void FormCloseBtnClick();

  QLineEdit* TypeEdit = nullptr;
  QLineEdit* ChnnelBankEdit = nullptr;
  QLineEdit* VendorEdit = nullptr;
  QLineEdit* DrvCurrentEdit = nullptr;
  QPushButton* FormCloseBtn = nullptr;
  QListWidget* FlashTypeListBox = nullptr;

 private:
  platform::prompt::Prompt& prompt_;
  Apply apply_;
  DetectCandidates candidates_;
};

}  // namespace fleetburn::ui
