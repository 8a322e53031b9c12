// The main window's hidden features: the flash auto-detect (also behind the
// hidden SpeedButton6), the firmware name decoder, the key file, the special
// mode and the DRAM group toggle.

#include "main_form.h"

namespace fleetburn::ui {

void TMainForm::bindHiddenModes() {
  connect(FlashAutoDetectBtn, &QPushButton::clicked, this, [this] { FlashAutoDetectBtnClick(); });
  connect(SpeedButton6, &QToolButton::clicked, this, [this] { FlashAutoDetectBtnClick(); });
  connect(DecodeNameBn, &QPushButton::clicked, this, [this] { DecodeNameBnClick(); });
  connect(BnKeyFile, &QPushButton::clicked, this, [this] { BnKeyFileClick(); });
  connect(SpecialTipShape, &TShape::mouseDown, this, &TMainForm::SpecialTipShapeMouseDown);
  connect(Label27, &TClickLabel::clicked, this, &TMainForm::Label27Click);

  // While a detection talks to its drive the button stays off and plug
  // notices wait for its end.
  autoDetect_.setBusyHook([this](bool busy) {
    FlashAutoDetectBtn->setEnabled(!busy);
    if (hotplug_ != nullptr) hotplug_->setHeld(busy);
  });
  autoDetect_.setResultDialog([this](const DetectCandidates& candidates) {
    ShowPages();  // the dialog reads the pages as the detection left them
    if (detectResultDialog_) detectResultDialog_(candidates);
  });
}

void TMainForm::FlashAutoDetectBtnClick() {
  Handle([this] { autoDetect_.FlashAutoDetectBtnClick(); });
}

void TMainForm::DecodeNameBnClick() {
  Handle([this] { autoDetect_.DecodeNameBnClick(state_.DecodeNameEdit); });
}

void TMainForm::BnKeyFileClick() {
  Handle([this] { fleetburn::BnKeyFileClick(state_.LeEncryption, keyRandom_, prompt_); });
}

void TMainForm::SpecialTipShapeMouseDown(Qt::KeyboardModifiers modifiers) {
  if (!modifiers.testFlag(Qt::ControlModifier)) return;
  Handle([this] { EnterSpecialMode(settings_, pages_, prompt_); });
}

void TMainForm::Label27Click(Qt::KeyboardModifiers modifiers) {
  if (modifiers.testFlag(Qt::ControlModifier)) DramGroupBox->setVisible(DramGroupBox->isHidden());
}

}  // namespace fleetburn::ui
