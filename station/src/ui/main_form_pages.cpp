// The main window's widgets, page by page, and what each control is bound
// to: the page state member it shows and the handler its signal runs.

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <map>
#include <string_view>

#include "key_filter.h"
#include "main_form.h"
#include "main_form_bindings.h"

namespace fleetburn::ui {
namespace {

// Builds a W from the forwarded arguments with the parent appended last, so it works only with
// constructors that take the parent last, such as QLabel(text, parent) or QCheckBox(text, parent).
// The object name it sets matches the member the widget is stored in, so a widget can also be
// found by that name.
template <class W, class... Args>
W* Make(QWidget* parent, const char* name, Args&&... args) {
  auto* widget = new W(std::forward<Args>(args)..., parent);
  widget->setObjectName(name);
  return widget;
}

// A maxLength of zero or less keeps Qt's own length limit. Read-only is always set explicitly, so
// false also leaves the edit editable.
QLineEdit* Edit(QWidget* parent, const char* name, int maxLength = 0, bool readOnly = false) {
  auto* edit = Make<QLineEdit>(parent, name);
  if (maxLength > 0) edit->setMaxLength(maxLength);
  edit->setReadOnly(readOnly);
  return edit;
}

// Installs the form on `parent`, so the widget must not already have a layout. Labels sit
// right-aligned beside fields that take the spare width.
QFormLayout* Form(QWidget* parent) {
  auto* form = new QFormLayout(parent);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  return form;
}

// The title is read as Latin-1, like every other literal caption built in this file.
QGroupBox* Group(QWidget* parent, const char* name, const char* title) {
  auto* group = Make<QGroupBox>(parent, name, QString::fromLatin1(title));
  return group;
}

}  // namespace

// The tool bar is neither movable nor floatable. Its buttons sit in one row widget, so the tool
// bar holds a single item and the buttons keep the order in which they are created.
void TMainForm::buildToolBar() {
  ToolBar1 = new QToolBar(this);
  ToolBar1->setObjectName("ToolBar1");
  ToolBar1->setMovable(false);
  ToolBar1->setFloatable(false);
  auto* buttons = new QWidget(ToolBar1);
  buttons->setObjectName("ToolBar1Buttons");
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  // Each button is a fixed 30×30 square with a 10-pixel font and is appended to the row. The call
  // order below is therefore the order on screen, hidden buttons included.
  const auto button = [&](const char* name, const char* text, const char* hint) {
    auto* tool = Make<QToolButton>(buttons, name);
    tool->setText(QString::fromLatin1(text));
    tool->setToolTip(QString::fromLatin1(hint));
    tool->setFixedSize(30, 30);
    QFont small = tool->font();
    small.setPixelSize(10);
    tool->setFont(small);
    row->addWidget(tool);
    return tool;
  };
  // The pin starts checked, so the board layout starts pinned; a resize re-lays out the board only
  // once this is unchecked.
  PinSBtn = button("PinSBtn", "Pin", "Pin the port board layout");
  PinSBtn->setCheckable(true);
  PinSBtn->setChecked(true);
  SpeedButton2 = button("SpeedButton2", "Grid", "Reset Layout");
  SpeedButton8 = button("SpeedButton8", "Lock", "Lock or unlock the settings");
  SpeedButton8->setCheckable(true);
  // The plug-in counter, the abort button and SpeedButton6 are built but hidden. SpeedButton6 is
  // still clickable by program and runs the flash auto-detect that bindHiddenModes connects to it.
  ResetPlugInCounter = button("ResetPlugInCounter", "0", "Reset the plug-in counter");
  ResetPlugInCounter->hide();
  SpeedButton9 = button("SpeedButton9", "Abort", "Abort the run");
  SpeedButton9->hide();
  SpeedButton6 = button("SpeedButton6", "", "");
  SpeedButton6->hide();
  // Five spare buttons named SpareSpeedButton1 to SpareSpeedButton5 are hidden and kept in no
  // member, so they can be reached only by object name.
  for (int spare = 1; spare <= 5; ++spare) {
    const QByteArray name = "SpareSpeedButton" + QByteArray::number(spare);
    button(name.constData(), "", "")->hide();
  }
  // The stretch after the buttons keeps them packed to the left of the bar.
  row->addStretch(1);
  ToolBar1->addWidget(buttons);
  addToolBar(Qt::TopToolBarArea, ToolBar1);
}

// Three columns: the check list at a fixed 200 pixels, the sub-page tabs taking the spare width
// (stretch 1), and a side column fixed at 250 pixels.
QWidget* TMainForm::buildTestItemsPage() {
  auto* page = new QWidget;
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(6, 6, 6, 6);

  FunCheckListBox = Make<QListWidget>(page, "FunCheckListBox");
  FunCheckListBox->setFixedWidth(200);
  row->addWidget(FunCheckListBox);

  // PageControl2 must exist before buildSubPages, which adds its tabs to it.
  PageControl2 = Make<QTabWidget>(page, "PageControl2");
  buildSubPages();
  row->addWidget(PageControl2, 1);

  auto* side = new QWidget(page);
  side->setFixedWidth(250);
  auto* column = new QVBoxLayout(side);
  column->setContentsMargins(0, 0, 0, 0);
  // This local named `connect` hides QObject::connect for the rest of this function, so no signal
  // is connected here.
  auto* connect = Group(side, "ConnectGroupBox", "Connect Check");
  auto* connectForm = Form(connect);
  ConnectionChkCmbox = Make<QComboBox>(connect, "ConnectionChkCmbox");
  connectForm->addRow("Drives", ConnectionChkCmbox);
  column->addWidget(connect);
  auto* file = Group(side, "SettingFileGroupBox", "Setting File");
  auto* fileGrid = new QGridLayout(file);
  // Read-only: the setting file's name is shown here but never typed. Loading and saving go
  // through the two buttons.
  INIFileEdit = Edit(file, "INIFileEdit", 0, true);
  INILoadBtn = Make<QPushButton>(file, "INILoadBtn", QStringLiteral("Load INI"));
  INISaveBtn = Make<QPushButton>(file, "INISaveBtn", QStringLiteral("Save INI"));
  fileGrid->addWidget(INIFileEdit, 0, 0, 1, 2);
  fileGrid->addWidget(INILoadBtn, 1, 0);
  fileGrid->addWidget(INISaveBtn, 1, 1);
  column->addWidget(file);
  // The caption reads "Keep previous S/N, Model". The settings state binds only its visibility,
  // not its checked state.
  UpdateFirmwareChk = Make<QCheckBox>(side, "UpdateFirmwareChk", QStringLiteral("Keep previous S/N, Model"));
  column->addWidget(UpdateFirmwareChk);
  column->addStretch(1);
  row->addWidget(side);

  // The binding lists are what ShowPages and ReadPages walk, so bindings_ must already be
  // allocated before any page builder runs. A control missing from these lists is neither filled
  // nor read back.
  Bindings& b = *bindings_;
  b.combos.push_back({ConnectionChkCmbox, &SettingsPageState::ConnectionChkCmbox});
  b.visible.push_back({UpdateFirmwareChk, &SettingsPageState::UpdateFirmwareChkVisible});
  b.enabled.push_back({INISaveBtn, &SettingsPageState::INISaveBtnEnabled});
  return page;
}

// Makes one empty tab per caption in kSubPageCaptions, with the caption as both object name and
// tab text. The map then finds each page by caption, so every caption used below must be one of
// them.
void TMainForm::buildSubPages() {
  Bindings& b = *bindings_;
  std::map<std::string_view, QWidget*> pages;
  for (const std::string_view caption : kSubPageCaptions) {
    auto* page = new QWidget;
    // The explicit length is passed because a string_view need not end in a null character.
    page->setObjectName(QString::fromLatin1(caption.data(), static_cast<qsizetype>(caption.size())));
    PageControl2->addTab(page, page->objectName());
    pages[caption] = page;
  }
  // Adds one labelled numeric field to a sub-page. When the page already has a form it reuses it,
  // so OP_RWTestPercentage's "Percentage" and "Cycles" fields end up in one form; calling
  // Form(page) a second time would give the page a second layout. Each field is capped at 160
  // pixels and bound as text.
  const auto numeric = [&](QWidget* page, const char* label, QLineEdit*& edit, const char* name,
                           std::string SettingsPageState::*member) {
    auto* form = qobject_cast<QFormLayout*>(page->layout());
    if (form == nullptr) form = Form(page);
    edit = Edit(page, name);
    edit->setMaximumWidth(160);
    form->addRow(QString::fromLatin1(label), edit);
    b.texts.push_back({edit, member});
  };

  {  // OP_Download
    // Grid rows: 0 holds the two firmware check boxes, 1 the two file group boxes side by side, 2
    // the serial number box spanning both columns, and row 3 takes the spare height.
    QWidget* page = pages["OP_Download"];
    auto* grid = new QGridLayout(page);
    SataBinChk = Make<QCheckBox>(page, "SataBinChk", QStringLiteral("SATA F/W"));
    UsbBinChk = Make<QCheckBox>(page, "UsbBinChk", QStringLiteral("USB F/W"));
    grid->addWidget(SataBinChk, 0, 0);
    grid->addWidget(UsbBinChk, 0, 1);
    SATAGroupBox = Group(page, "SATAGroupBox", "SATA firmware file");
    // The file labels are shown inside their group boxes. Only the group boxes' visibility is
    // bound here, not the labels' text.
    SataBinLabel = Make<QLabel>(SATAGroupBox, "SataBinLabel");
    (new QVBoxLayout(SATAGroupBox))->addWidget(SataBinLabel);
    USBGroupBox = Group(page, "USBGroupBox", "USB firmware file");
    UsbBinLabel = Make<QLabel>(USBGroupBox, "UsbBinLabel");
    (new QVBoxLayout(USBGroupBox))->addWidget(UsbBinLabel);
    grid->addWidget(SATAGroupBox, 1, 0);
    grid->addWidget(USBGroupBox, 1, 1);
    CommonGroupBox = Group(page, "CommonGroupBox", "Serial Number");
    auto* common = new QGridLayout(CommonGroupBox);
    SNMinLengthSpin = Make<QSpinBox>(CommonGroupBox, "SNMinLengthSpin");
    SNDecimal = Make<QRadioButton>(CommonGroupBox, "SNDecimal", QStringLiteral("Decimal"));
    SNHexadecimal = Make<QRadioButton>(CommonGroupBox, "SNHexadecimal", QStringLiteral("Hexadecimal"));
    common->addWidget(new QLabel("Minimum length", CommonGroupBox), 0, 0);
    common->addWidget(SNMinLengthSpin, 0, 1);
    common->addWidget(SNDecimal, 1, 0);
    common->addWidget(SNHexadecimal, 1, 1);
    grid->addWidget(CommonGroupBox, 2, 0, 1, 2);
    grid->setRowStretch(3, 1);
    b.checks.push_back({SataBinChk, &SettingsPageState::SataBinChk});
    b.checks.push_back({UsbBinChk, &SettingsPageState::UsbBinChk});
    b.checks.push_back({SNDecimal, &SettingsPageState::SNDecimal});
    // One state member drives both radio buttons. SNHexadecimal is shown checked when SNDecimal is
    // false, and vice versa.
    b.inverseRadios.push_back({SNHexadecimal, &SettingsPageState::SNDecimal});
    b.visible.push_back({UsbBinChk, &SettingsPageState::UsbBinChkVisible});
    b.visible.push_back({SATAGroupBox, &SettingsPageState::SATAGroupBoxVisible});
    b.visible.push_back({USBGroupBox, &SettingsPageState::USBGroupBoxVisible});
    b.visible.push_back({CommonGroupBox, &SettingsPageState::CommonGroupBoxVisible});
  }
  {  // OP_Format
    QWidget* page = pages["OP_Format"];
    auto* column = new QVBoxLayout(page);
    FormatGroupBox = Group(page, "FormatGroupBox", "Disk Format");
    auto* form = Form(FormatGroupBox);
    FmtTypeComboBox = Make<QComboBox>(FormatGroupBox, "FmtTypeComboBox");
    // The volume label accepts at most 39 characters.
    VolumeLabeledEdit = Edit(FormatGroupBox, "VolumeLabeledEdit", 39);
    form->addRow("File system", FmtTypeComboBox);
    form->addRow("Volume label", VolumeLabeledEdit);
    column->addWidget(FormatGroupBox);
    column->addStretch(1);
    b.combos.push_back({FmtTypeComboBox, &SettingsPageState::FmtTypeComboBox});
    b.texts.push_back({VolumeLabeledEdit, &SettingsPageState::VolumeLabeledEdit});
    b.visible.push_back({FormatGroupBox, &SettingsPageState::FormatGroupBoxVisible});
  }
  {  // OP_CopyImage
    QWidget* page = pages["OP_CopyImage"];
    auto* form = Form(page);
    CopyImageCheckBox = Make<QCheckBox>(page, "CopyImageCheckBox", QStringLiteral("Copy Image"));
    // The image path accepts at most 259 characters, the same limit used for the table paths on
    // the RD page.
    ImagePathEdit = Edit(page, "ImagePathEdit", 259);
    GenImageBn = Make<QPushButton>(page, "GenImageBn", QStringLiteral("GenImage"));
    form->addRow(CopyImageCheckBox);
    form->addRow("Image file", ImagePathEdit);
    form->addRow(GenImageBn);
    b.checks.push_back({CopyImageCheckBox, &SettingsPageState::CopyImageCheckBox});
    b.texts.push_back({ImagePathEdit, &SettingsPageState::ImagePathEdit});
    // Only the button's visibility is bound; its click runs GenImageBnClick.
    b.visible.push_back({GenImageBn, &SettingsPageState::GenImageBnVisible});
  }
  {  // OP_PFormat
    QWidget* page = pages["OP_PFormat"];
    auto* column = new QVBoxLayout(page);
    auto* bad = Group(page, "BadBlockGroupBox", "Bad Blocks");
    auto* radios = new QVBoxLayout(bad);
    // The three radio buttons share one parent, so Qt makes them exclusive. Each still reads and
    // writes its own bool in the state.
    LaterChk = Make<QRadioButton>(bad, "LaterChk", QStringLiteral("Factory + New BB"));
    EarlyChk = Make<QRadioButton>(bad, "EarlyChk", QStringLiteral("Factory Default BB"));
    EraseChk = Make<QRadioButton>(bad, "EraseChk", QStringLiteral("Erase Search"));
    radios->addWidget(LaterChk);
    radios->addWidget(EarlyChk);
    radios->addWidget(EraseChk);
    column->addWidget(bad);
    KeepPreviousEraseCountChk =
        Make<QCheckBox>(page, "KeepPreviousEraseCountChk", QStringLiteral("Keep previous erase counts"));
    SkipEraseGoodChkBox = Make<QCheckBox>(page, "SkipEraseGoodChkBox", QStringLiteral("Skip erasing good blocks"));
    column->addWidget(KeepPreviousEraseCountChk);
    column->addWidget(SkipEraseGoodChkBox);
    column->addStretch(1);
    b.checks.push_back({LaterChk, &SettingsPageState::LaterChk});
    b.checks.push_back({EarlyChk, &SettingsPageState::EarlyChk});
    b.checks.push_back({EraseChk, &SettingsPageState::EraseChk});
    b.checks.push_back({KeepPreviousEraseCountChk, &SettingsPageState::KeepPreviousEraseCountChk});
    b.checks.push_back({SkipEraseGoodChkBox, &SettingsPageState::SkipEraseGoodChkBox});
    // The skip-erase box has both its checked state and its visibility bound.
    b.visible.push_back({SkipEraseGoodChkBox, &SettingsPageState::SkipEraseGoodChkBoxVisible});
  }
  {  // OP_FlashModule
    QWidget* page = pages["OP_FlashModule"];
    auto* column = new QVBoxLayout(page);
    auto* ids = Group(page, "CheckIDGroupBox", "Flash ID bytes to compare");
    auto* grid = new QGridLayout(ids);
    // The five captions go to the boxes CheckID1 to CheckID5, stored in CheckID[0] to CheckID[4].
    const char* texts[] = {"Maker ID", "Device ID", "3rd ID", "4th ID", "5th ID"};
    // Three to a row: k/3 gives the row and k%3 the column. For example, k=3 ("4th ID") lands at
    // row 1, column 0, and k=4 at row 1, column 1.
    for (int k = 0; k < 5; ++k) {
      const QByteArray name = "CheckID" + QByteArray::number(k + 1);
      CheckID[static_cast<std::size_t>(k)] = Make<QCheckBox>(ids, name.constData(), QString::fromLatin1(texts[k]));
      grid->addWidget(CheckID[static_cast<std::size_t>(k)], k / 3, k % 3);
    }
    column->addWidget(ids);
    column->addStretch(1);
  }
  // The following single-field sub-pages each get their own form through `numeric`.
  // OP_RWTestPercentage is called twice and so shares one form.
  numeric(pages["OP_CheckIDEMACapacity"], "IDEMA capacity (GB)", IDEMA_Capacity, "IDEMA_Capacity",
          &SettingsPageState::IDEMA_Capacity);
  numeric(pages["OP_RWTestPercentage"], "Percentage", RWTestPercentageValue, "RWTestPercentageValue",
          &SettingsPageState::RWTestPercentageValue);
  numeric(pages["OP_RWTestPercentage"], "Cycles", RWTestPercentageCycle, "RWTestPercentageCycle",
          &SettingsPageState::RWTestPercentageCycle);
  numeric(pages["OP_CheckTemperature"], "Max temperature", CheckMaxTemperatureValue, "CheckMaxTemperatureValue",
          &SettingsPageState::CheckMaxTemperatureValue);
  numeric(pages["OP_CheckLBACapacity"], "LBA capacity (GB)", LBA_Capacity, "LBA_Capacity",
          &SettingsPageState::LBA_Capacity);
  {  // OP_CheckSN
    // The Pattern and Barcode radios sit in their own container widget, so they fill a single form
    // row and are exclusive only with each other.
    QWidget* page = pages["OP_CheckSN"];
    auto* form = Form(page);
    auto* source = new QWidget(page);
    auto* radios = new QHBoxLayout(source);
    radios->setContentsMargins(0, 0, 0, 0);
    SnCheckPatternRB = Make<QRadioButton>(source, "SnCheckPatternRB", QStringLiteral("Pattern"));
    SnCheckBarcodeRB = Make<QRadioButton>(source, "SnCheckBarcodeRB", QStringLiteral("Barcode"));
    radios->addWidget(SnCheckPatternRB);
    radios->addWidget(SnCheckBarcodeRB);
    radios->addStretch(1);
    // The value and mask limits come from edit_limits, like the Device Setting edits.
    SnCheckValueLd = Edit(page, "SnCheckValueLd", edit_limits::SnCheckValueLd);
    SnCheckMaskLd = Edit(page, "SnCheckMaskLd", edit_limits::SnCheckMaskLd);
    form->addRow("Check against", source);
    form->addRow("Value", SnCheckValueLd);
    form->addRow("Mask", SnCheckMaskLd);
    b.checks.push_back({SnCheckPatternRB, &SettingsPageState::SnCheckPatternRB});
    // One bool, SnCheckPatternRB, drives both buttons: Barcode shows checked whenever Pattern is
    // false.
    b.inverseRadios.push_back({SnCheckBarcodeRB, &SettingsPageState::SnCheckPatternRB});
    b.texts.push_back({SnCheckValueLd, &SettingsPageState::SnCheckValueLd});
    b.texts.push_back({SnCheckMaskLd, &SettingsPageState::SnCheckMaskLd});
  }
  numeric(pages["OP_QCCheckTemperature"], "Max temperature", QCCheckMaxTemperatureValue, "QCCheckMaxTemperatureValue",
          &SettingsPageState::QCCheckMaxTemperatureValue);
  // Full-write and full-read-write cycles, then the max LBA, each on its own sub-page.
  numeric(pages["OP_WTestFull"], "Cycles", WTestFullCycle, "WTestFullCycle", &SettingsPageState::WTestFullCycle);
  numeric(pages["OP_RWTestFull"], "Cycles", RWTestFullCycle, "RWTestFullCycle", &SettingsPageState::RWTestFullCycle);
  numeric(pages["OP_SetMaxLBA"], "Max LBA", MaxLBAValue, "MaxLBAValue", &SettingsPageState::MaxLBAValue);
}

// The flash part group and the detail group share the row in a 3:2 ratio.
QWidget* TMainForm::buildFlashPage() {
  auto* page = new QWidget;
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(6, 6, 6, 6);
  auto* part = Group(page, "FlashPartGroupBox", "Flash");
  auto* form = Form(part);
  FlashVendorCmbx = Make<QComboBox>(part, "FlashVendorCmbx");
  FlashCodeCmBx = Make<QComboBox>(part, "FlashCodeCmBx");
  // A minimum width of 300 keeps long flash type names readable.
  FlashCodeCmBx->setMinimumWidth(300);
  FlashChanCmBx = Make<QComboBox>(part, "FlashChanCmBx");
  FlashBankCmBx = Make<QComboBox>(part, "FlashBankCmBx");
  DrvCurrentCmBx = Make<QComboBox>(part, "DrvCurrentCmBx");
  // CapacityCmBx is hidden but still bound below, so its selection is copied to and from the state
  // though never seen.
  CapacityCmBx = Make<QComboBox>(part, "CapacityCmBx");
  CapacityCmBx->hide();
  form->addRow("Vendor", FlashVendorCmbx);
  form->addRow("Flash type", FlashCodeCmBx);
  form->addRow("Channel", FlashChanCmBx);
  form->addRow("Bank", FlashBankCmBx);
  form->addRow("Drive current", DrvCurrentCmBx);
  // An empty label keeps the Auto Detect button aligned with the field column.
  FlashAutoDetectBtn = Make<QPushButton>(part, "FlashAutoDetectBtn", QStringLiteral("Auto Detect"));
  form->addRow("", FlashAutoDetectBtn);
  row->addWidget(part, 3);

  auto* detail = Group(page, "FlashDetailGroupBox", "Flash Detail");
  auto* column = new QVBoxLayout(detail);
  FlashDetailMemo = Make<QPlainTextEdit>(detail, "FlashDetailMemo");
  // The detail memo is read-only, does not wrap lines, and gets no binding here.
  FlashDetailMemo->setReadOnly(true);
  FlashDetailMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
  column->addWidget(FlashDetailMemo);
  // The capacity form is created without a parent; addLayout below gives it to the column.
  auto* capacity = new QFormLayout;
  // Two read-only views of one capacity, counted with 1K=1000 and with 1K=1024. Both are bound as
  // texts, so ShowPages fills them from the state.
  CapacityEdit = Edit(detail, "CapacityEdit", 0, true);
  CapacityEdit2 = Edit(detail, "CapacityEdit2", 0, true);
  capacity->addRow("(1K=1000)", CapacityEdit);
  capacity->addRow("(1K=1024)", CapacityEdit2);
  column->addWidget(new QLabel("Capacity (GB)", detail));
  column->addLayout(capacity);
  row->addWidget(detail, 2);

  Bindings& b = *bindings_;
  b.combos.push_back({FlashVendorCmbx, &SettingsPageState::FlashVendorCmbx});
  b.combos.push_back({FlashCodeCmBx, &SettingsPageState::FlashCodeCmBx});
  b.combos.push_back({FlashChanCmBx, &SettingsPageState::FlashChanCmBx});
  b.combos.push_back({FlashBankCmBx, &SettingsPageState::FlashBankCmBx});
  b.combos.push_back({DrvCurrentCmBx, &SettingsPageState::DrvCurrentCmBx});
  b.combos.push_back({CapacityCmBx, &SettingsPageState::CapacityCmBx});
  b.texts.push_back({CapacityEdit, &SettingsPageState::CapacityEdit});
  b.texts.push_back({CapacityEdit2, &SettingsPageState::CapacityEdit2});
  return page;
}

// The DRAM page's controls have no bindings, so ShowPages and ReadPages do not touch them.
QWidget* TMainForm::buildDramPage() {
  auto* page = new QWidget;
  auto* form = Form(page);
  // A choice in these combos changes nothing: their change handlers
  // (UpdateDramList, DramInfoChange) have nothing to do, so none is bound.
  DramVendorCmbx = Make<QComboBox>(page, "DramVendorCmbx");
  DramCodeCmBx = Make<QComboBox>(page, "DramCodeCmBx");
  form->addRow("Vendor", DramVendorCmbx);
  // Label27's Ctrl+click, connected in bindHiddenModes, toggles DramGroupBox between hidden and
  // shown.
  Label27 = Make<TClickLabel>(page, "Label27", QStringLiteral("Type "));
  form->addRow(Label27, DramCodeCmBx);
  // The DRAM parameters stay out of sight unless Label27 is Ctrl+clicked.
  DramGroupBox = Group(page, "DramGroupBox", "DRAM Parameters");
  // The minimum height keeps the empty group visible as a block once it is toggled on.
  DramGroupBox->setMinimumHeight(80);
  DramGroupBox->hide();
  form->addRow(DramGroupBox);
  return page;
}

// USB identity on the left and drive identity on the right, with equal stretch.
QWidget* TMainForm::buildDevicePage() {
  auto* page = new QWidget;
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(6, 6, 6, 6);
  Bindings& b = *bindings_;
  // Creates the edit with its length limit, adds it to the given form and binds it as text,
  // assigning the member through the reference.
  const auto text = [&](QFormLayout* form, QWidget* parent, const char* label, QLineEdit*& edit, const char* name,
                        int maxLength, std::string SettingsPageState::*member) {
    edit = Edit(parent, name, maxLength);
    form->addRow(QString::fromLatin1(label), edit);
    b.texts.push_back({edit, member});
  };

  auto* usb = Group(page, "UsbIdentityGroupBox", "USB Identity");
  auto* usbForm = Form(usb);
  text(usbForm, usb, "VID", VendorIDEdit, "VendorIDEdit", edit_limits::VendorIDEdit, &SettingsPageState::VendorIDEdit);
  text(usbForm, usb, "PID", ProductIDEdit, "ProductIDEdit", edit_limits::ProductIDEdit,
       &SettingsPageState::ProductIDEdit);
  text(usbForm, usb, "Vendor Name", VendorNameEdit, "VendorNameEdit", edit_limits::VendorNameEdit,
       &SettingsPageState::VendorNameEdit);
  text(usbForm, usb, "Product Name", ProductNameEdit, "ProductNameEdit", edit_limits::ProductNameEdit,
       &SettingsPageState::ProductNameEdit);
  text(usbForm, usb, "Manufacturer String", ManufStrEdit, "ManufStrEdit", edit_limits::ManufStrEdit,
       &SettingsPageState::ManufStrEdit);
  text(usbForm, usb, "Product String", ProdStrEdit, "ProdStrEdit", edit_limits::ProdStrEdit,
       &SettingsPageState::ProdStrEdit);
  row->addWidget(usb, 1);

  auto* drive = Group(page, "DriveIdentityGroupBox", "Drive Identity");
  auto* driveForm = Form(drive);
  text(driveForm, drive, "Firmware Version", FirmwareVerEdit, "FirmwareVerEdit", edit_limits::FirmwareVerEdit,
       &SettingsPageState::FirmwareVerEdit);
  text(driveForm, drive, "Model Number", ModelNumEdit, "ModelNumEdit", edit_limits::ModelNumEdit,
       &SettingsPageState::ModelNumEdit);
  // The serial number label is built with no text and no binding; its caption is not set anywhere
  // in this file.
  SerialNumEditLabel = Make<QLabel>(drive, "SerialNumEditLabel");
  SerialNumEdit = Edit(drive, "SerialNumEdit", edit_limits::SerialNumEdit);
  // The label widget takes the place of a text label in the form row.
  driveForm->addRow(SerialNumEditLabel, SerialNumEdit);
  b.texts.push_back({SerialNumEdit, &SettingsPageState::SerialNumEdit});
  SNIncChk = Make<QCheckBox>(drive, "SNIncChk", QStringLiteral("Auto Increase"));
  driveForm->addRow("", SNIncChk);
  b.checks.push_back({SNIncChk, &SettingsPageState::SNIncChk});

  GroupBox7 = Group(drive, "GroupBox7", "Encryption");
  auto* encryption = new QHBoxLayout(GroupBox7);
  // The encryption string's limit comes from edit_limits; the label beside it names 24 characters.
  LeEncryption = Edit(GroupBox7, "LeEncryption", edit_limits::LeEncryption);
  BnKeyFile = Make<QPushButton>(GroupBox7, "BnKeyFile", QStringLiteral("KeyFiles"));
  encryption->addWidget(new QLabel("Encryption String(24)", GroupBox7));
  encryption->addWidget(LeEncryption, 1);
  encryption->addWidget(BnKeyFile);
  driveForm->addRow(GroupBox7);
  b.texts.push_back({LeEncryption, &SettingsPageState::LeEncryption});
  // The whole encryption group, key file button included, is shown or hidden by EncryptionVisible.
  b.visible.push_back({GroupBox7, &SettingsPageState::EncryptionVisible});
  row->addWidget(drive, 1);
  return page;
}

// The ratio group on the left (stretch 3) and a right column (stretch 2), with the special mode's
// shape in front of them.
QWidget* TMainForm::buildFirmwarePage() {
  auto* page = new QWidget;
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(6, 6, 6, 6);
  Bindings& b = *bindings_;

  // The group box itself is the RatioPanel whose enabled state is bound below.
  auto* ratioGroup = Group(page, "RatioPanel", "Block Ratios and Thresholds");
  RatioPanel = ratioGroup;
  auto* grid = new QGridLayout(ratioGroup);
  // `edit` is a reference to the member pointer, so assigning through it in the loop sets the
  // TMainForm member itself.
  struct Field {
    const char* label;
    QLineEdit*& edit;
    const char* name;
    std::string SettingsPageState::*member;
  };
  const Field fields[] = {
      {"Defect block ratio ", DefBlkRatioEdit, "DefBlkRatioEdit", &SettingsPageState::DefBlkRatioEdit},
      {"Reserved block ratio ", ResBlkRatioEdit, "ResBlkRatioEdit", &SettingsPageState::ResBlkRatioEdit},
      {"Wear level frequency ", WearLevFreqEdit, "WearLevFreqEdit", &SettingsPageState::WearLevFreqEdit},
      {"BCH16 read error threshold", Bch16RdErrThldEdit, "Bch16RdErrThldEdit", &SettingsPageState::Bch16RdErrThldEdit},
      {"BCH24 read error threshold", Bch24RdErrThldEdit, "Bch24RdErrThldEdit", &SettingsPageState::Bch24RdErrThldEdit},
      {"BCH16 ECC copy threshold", Bch16EccErrCpyThldEdit, "Bch16EccErrCpyThldEdit",
       &SettingsPageState::Bch16EccErrCpyThldEdit},
      {"BCH24 ECC copy threshold", Bch24EccErrCpyThldEdit, "Bch24EccErrCpyThldEdit",
       &SettingsPageState::Bch24EccErrCpyThldEdit},
  };
  int line = 0;
  for (const Field& field : fields) {
    field.edit = Edit(ratioGroup, field.name);
    field.edit->setMaximumWidth(90);
    grid->addWidget(new QLabel(QString::fromLatin1(field.label), ratioGroup), line % 4, (line / 4) * 2);
    grid->addWidget(field.edit, line % 4, (line / 4) * 2 + 1);
    b.texts.push_back({field.edit, field.member});
    ++line;
  }
  // Row 4, below the longest column of four fields, takes the spare height.
  grid->setRowStretch(4, 1);
  // The special mode's spot: an invisible shape at the bottom left, outside
  // the panels it enables (a disabled panel takes no clicks).
  SpecialTipShape = Make<TShape>(page, "SpecialTipShape");
  SpecialTipShape->setFixedSize(23, 22);
  row->addWidget(SpecialTipShape, 0, Qt::AlignLeft | Qt::AlignBottom);
  row->addWidget(ratioGroup, 3);

  auto* right = new QWidget(page);
  auto* column = new QVBoxLayout(right);
  column->setContentsMargins(0, 0, 0, 0);
  auto* idema = Group(right, "IDEMAGroupBox", "Reserved Ratio from IDEMA Capacity");
  auto* idemaGrid = new QGridLayout(idema);
  IDEMAEdit = Edit(idema, "IDEMAEdit");
  // IDEMARatio is read-only and bound as text, so the ratio that "Set" works out appears only
  // through ShowPages.
  IDEMARatio = Edit(idema, "IDEMARatio", 0, true);
  CalcIDEMAToRatioBn = Make<QPushButton>(idema, "CalcIDEMAToRatioBn", QStringLiteral("Set"));
  RestoreReservedRatio = Make<QPushButton>(idema, "RestoreReservedRatio", QStringLiteral("Restore default value"));
  idemaGrid->addWidget(new QLabel("IDEMA capacity (GB)", idema), 0, 0);
  idemaGrid->addWidget(IDEMAEdit, 0, 1);
  idemaGrid->addWidget(CalcIDEMAToRatioBn, 0, 2);
  idemaGrid->addWidget(new QLabel("Reserved ratio (per mille)", idema), 1, 0);
  idemaGrid->addWidget(IDEMARatio, 1, 1);
  idemaGrid->addWidget(RestoreReservedRatio, 2, 0, 1, 3);
  column->addWidget(idema);
  ThermalSensorCB = Make<QCheckBox>(right, "ThermalSensorCB", QStringLiteral("Thermal Sensor"));
  column->addWidget(ThermalSensorCB);

  // The feature panel and the security-erase panel stay hidden; the
  // special mode only enables them.
  FeaturePanel = Make<QWidget>(right, "FeaturePanel");
  auto* features = new QGridLayout(FeaturePanel);
  // As with Field, `box` refers to the member pointer so the loop fills the member itself.
  struct Box {
    QCheckBox*& box;
    const char* name;
    const char* text;
    bool SettingsPageState::*member;
  };
  const Box boxes[] = {{SMARTChk, "SMARTChk", "SMART", &SettingsPageState::SMARTChk},
                       {SecurityChk, "SecurityChk", "Security", &SettingsPageState::SecurityChk},
                       {SlumberChk, "SlumberChk", "Slumber", &SettingsPageState::SlumberChk},
                       {InterleaveChk, "InterleaveChk", "Interleave", &SettingsPageState::InterleaveChk},
                       {ScrambleChk, "ScrambleChk", "Scramble", &SettingsPageState::ScrambleChk},
                       {RemapChk, "RemapChk", "Remap", &SettingsPageState::RemapChk},
                       {ParalMemChk, "ParalMemChk", "Parallel Memory", &SettingsPageState::ParalMemChk}};
  // Seven boxes, four to a row: k/4 gives the row and k%4 the column, so boxes 4 to 6 fill row 1,
  // columns 0 to 2.
  int k = 0;
  for (const Box& box : boxes) {
    box.box = Make<QCheckBox>(FeaturePanel, box.name, QString::fromLatin1(box.text));
    features->addWidget(box.box, k / 4, k % 4);
    b.checks.push_back({box.box, box.member});
    ++k;
  }
  // Hidden from the start. Only their enabled state is bound, so ShowPages never makes them
  // visible.
  FeaturePanel->hide();
  SecurityErasePanel = Make<QWidget>(right, "SecurityErasePanel");
  SecurityEraseChk = Make<QCheckBox>(SecurityErasePanel, "SecurityEraseChk", QStringLiteral("Security Erase"));
  (new QHBoxLayout(SecurityErasePanel))->addWidget(SecurityEraseChk);
  SecurityErasePanel->hide();
  column->addWidget(FeaturePanel);
  column->addWidget(SecurityErasePanel);
  auto* decode = new QHBoxLayout;
  DecodeNameEdit = Edit(right, "DecodeNameEdit");
  DecodeNameBn = Make<QPushButton>(right, "DecodeNameBn", QStringLiteral("DecodeName"));
  decode->addWidget(DecodeNameEdit, 1);
  decode->addWidget(DecodeNameBn);
  column->addLayout(decode);
  column->addStretch(1);
  row->addWidget(right, 2);

  // The three panels share one flag, firmwarePanelsEnabled, and the decoder's edit and button
  // share DecodeNameVisible, so each pair changes together.
  b.checks.push_back({ThermalSensorCB, &SettingsPageState::ThermalSensorCB});
  b.checks.push_back({SecurityEraseChk, &SettingsPageState::SecurityEraseChk});
  b.texts.push_back({IDEMAEdit, &SettingsPageState::IDEMAEdit});
  b.texts.push_back({IDEMARatio, &SettingsPageState::IDEMARatio});
  b.texts.push_back({DecodeNameEdit, &SettingsPageState::DecodeNameEdit});
  b.visible.push_back({DecodeNameEdit, &SettingsPageState::DecodeNameVisible});
  b.visible.push_back({DecodeNameBn, &SettingsPageState::DecodeNameVisible});
  b.enabled.push_back({RatioPanel, &SettingsPageState::firmwarePanelsEnabled});
  b.enabled.push_back({FeaturePanel, &SettingsPageState::firmwarePanelsEnabled});
  b.enabled.push_back({SecurityErasePanel, &SettingsPageState::firmwarePanelsEnabled});
  return page;
}

// The identifier group has a fixed width of 420 and sits top left; the identify list takes the
// rest of the row.
QWidget* TMainForm::buildIdentifyPage() {
  auto* page = new QWidget;
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(6, 6, 6, 6);
  Bindings& b = *bindings_;
  auto* uid = Group(page, "UidGroupBox", "World Wide Name / Unique ID");
  auto* form = Form(uid);
  OUILEdit = Edit(uid, "OUILEdit", edit_limits::OUILEdit);
  UIDLEdit = Edit(uid, "UIDLEdit", edit_limits::UIDLEdit);
  UIDIncChk = Make<QCheckBox>(uid, "UIDIncChk", QStringLiteral("Auto Increase"));
  auto* radix = new QWidget(uid);
  auto* radios = new QHBoxLayout(radix);
  radios->setContentsMargins(0, 0, 0, 0);
  UIDDecimal = Make<QRadioButton>(radix, "UIDDecimal", QStringLiteral("Decimal"));
  UIDHexadecimal = Make<QRadioButton>(radix, "UIDHexadecimal", QStringLiteral("Hexadecimal"));
  radios->addWidget(UIDDecimal);
  radios->addWidget(UIDHexadecimal);
  radios->addStretch(1);
  form->addRow("OUI", OUILEdit);
  form->addRow("UID", UIDLEdit);
  form->addRow("", UIDIncChk);
  form->addRow("Counting", radix);
  uid->setFixedWidth(420);
  row->addWidget(uid, 0, Qt::AlignTop | Qt::AlignLeft);

  // Two columns, the first stretching. Only the list's visibility is bound, so its rows are not
  // filled from the bindings.
  IdentifyListView = Make<QTreeWidget>(page, "IdentifyListView");
  IdentifyListView->setColumnCount(2);
  IdentifyListView->setHeaderLabels({"Identify text", "Entry"});
  IdentifyListView->setRootIsDecorated(false);
  IdentifyListView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  row->addWidget(IdentifyListView, 1);

  b.texts.push_back({OUILEdit, &SettingsPageState::OUILEdit});
  b.texts.push_back({UIDLEdit, &SettingsPageState::UIDLEdit});
  b.checks.push_back({UIDIncChk, &SettingsPageState::UIDIncChk});
  b.checks.push_back({UIDDecimal, &SettingsPageState::UIDDecimal});
  // UIDHexadecimal shows the inverse of UIDDecimal, so one bool holds the choice of radix.
  b.inverseRadios.push_back({UIDHexadecimal, &SettingsPageState::UIDDecimal});
  b.visible.push_back({IdentifyListView, &SettingsPageState::IdentifyListViewVisible});
  return page;
}

// Four identical rows, each a check box, a path edit and a button, then a final row of two more
// check boxes.
QWidget* TMainForm::buildRdPage() {
  auto* page = new QWidget;
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(8, 8, 8, 8);
  Bindings& b = *bindings_;
  // The reference members let one table both describe a row and fill the form's member pointers.
  struct Line {
    QCheckBox*& box;
    const char* boxName;
    const char* boxText;
    bool SettingsPageState::*boxMember;
    QLineEdit*& edit;
    const char* editName;
    std::string SettingsPageState::*editMember;
    QPushButton*& button;
    const char* buttonName;
    const char* buttonText;
  };
  const Line lines[] = {
      {GetDefTabChk, "GetDefTabChk", "Get Def. Table", &SettingsPageState::GetDefTabChk, TableInEdit, "TableInEdit",
       &SettingsPageState::TableInEdit, GetDefTabBtn, "GetDefTabBtn", "Save To"},
      {PutDefTabChk, "PutDefTabChk", "Put Def. Table", &SettingsPageState::PutDefTabChk, TableOutEdit, "TableOutEdit",
       &SettingsPageState::TableOutEdit, PutDefTabBtn, "PutDefTabBtn", "Put From"},
      {GetLaterTabChk, "GetLaterTabChk", "Get Later Table", &SettingsPageState::GetLaterTabChk, LaterTableInEdit,
       "LaterTableInEdit", &SettingsPageState::LaterTableInEdit, GetLaterTabBtn, "GetLaterTabBtn", "Save To"},
      {PutLaterTabChk, "PutLaterTabChk", "Put Later Table", &SettingsPageState::PutLaterTabChk, LaterTableOutEdit,
       "LaterTableOutEdit", &SettingsPageState::LaterTableOutEdit, PutLaterTabBtn, "PutLaterTabBtn", "Put From"},
  };
  // Row k holds lines[k] in columns 0 to 2. After the loop `row` is 4, so Claim New and Rebuild
  // Close go on row 4 and row 5 takes the spare height.
  int row = 0;
  for (const Line& line : lines) {
    line.box = Make<QCheckBox>(page, line.boxName, QString::fromLatin1(line.boxText));
    line.edit = Edit(page, line.editName, 259);
    line.button = Make<QPushButton>(page, line.buttonName, QString::fromLatin1(line.buttonText));
    grid->addWidget(line.box, row, 0);
    grid->addWidget(line.edit, row, 1);
    grid->addWidget(line.button, row, 2);
    b.checks.push_back({line.box, line.boxMember});
    b.texts.push_back({line.edit, line.editMember});
    ++row;
  }
  ClaimNewChk = Make<QCheckBox>(page, "ClaimNewChk", QStringLiteral("Claim New"));
  RebuildCloseChk = Make<QCheckBox>(page, "RebuildCloseChk", QStringLiteral("Close AP after Rebuild "));
  grid->addWidget(ClaimNewChk, row, 0);
  grid->addWidget(RebuildCloseChk, row, 1);
  grid->setRowStretch(row + 1, 1);
  // Column 1 stretches, so the path edits take the width.
  grid->setColumnStretch(1, 1);
  b.checks.push_back({ClaimNewChk, &SettingsPageState::ClaimNewChk});
  b.checks.push_back({RebuildCloseChk, &SettingsPageState::RebuildCloseChk});
  // RebuildCloseChk has both its checked state and its enabled state bound. It is left out of the
  // RDPageClick group in bindHandlers.
  b.enabled.push_back({RebuildCloseChk, &SettingsPageState::RebuildCloseChkEnabled});
  return page;
}

// The panel is created without a parent; whoever calls this puts it into the window.
QWidget* TMainForm::buildBottomPanel() {
  BottomPanel = new QWidget;
  BottomPanel->setObjectName("BottomPanel");
  auto* row = new QHBoxLayout(BottomPanel);
  row->setContentsMargins(2, 4, 2, 4);
  RefreshBtn = Make<QPushButton>(BottomPanel, "RefreshBtn", QStringLiteral("Refresh"));
  ExecuteBtn = Make<QPushButton>(BottomPanel, "ExecuteBtn", QStringLiteral("START"));
  CloseBtn = Make<QPushButton>(BottomPanel, "CloseBtn", QStringLiteral("Close"));
  QFont strong = ExecuteBtn->font();
  strong.setBold(true);
  ExecuteBtn->setFont(strong);
  // The three buttons share a minimum size of 96×32 and appear in the order Refresh, START, Close.
  for (QPushButton* button : {RefreshBtn, ExecuteBtn, CloseBtn}) {
    button->setMinimumSize(96, 32);
    row->addWidget(button);
  }
  // The wait frame holding the paint box starts hidden.
  WaitPanel = Make<QFrame>(BottomPanel, "WaitPanel");
  WaitPanel->setFrameShape(QFrame::Panel);
  PaintBox1 = new WaitPaintBox(WaitPanel);
  auto* waitRow = new QHBoxLayout(WaitPanel);
  waitRow->setContentsMargins(2, 2, 2, 2);
  waitRow->addWidget(PaintBox1);
  WaitPanel->hide();
  row->addWidget(WaitPanel);
  row->addSpacing(16);
  // The yield and the elapsed time are read-only displays, each 110 pixels wide.
  YieldEdit = Edit(BottomPanel, "YieldEdit", 0, true);
  YieldEdit->setFixedWidth(110);
  ResetYieldBtn = Make<QPushButton>(BottomPanel, "ResetYieldBtn", QStringLiteral("Reset"));
  ElapsedTime = Edit(BottomPanel, "ElapsedTime", 0, true);
  ElapsedTime->setFixedWidth(110);
  row->addWidget(new QLabel("Pass/Total", BottomPanel));
  row->addWidget(YieldEdit);
  row->addWidget(ResetYieldBtn);
  row->addSpacing(16);
  row->addWidget(new QLabel("ElapsedTime", BottomPanel));
  row->addWidget(ElapsedTime);
  row->addStretch(1);
  // ProdModalPanel belongs to the tool bar group in the header but is placed at the right end of
  // this bottom bar. Only its visibility is bound.
  ProdModalPanel = Make<QLabel>(BottomPanel, "ProdModalPanel");
  ProdModalPanel->setFrameShape(QFrame::Panel);
  ProdModalPanel->setFrameShadow(QFrame::Sunken);
  ProdModalPanel->setMinimumWidth(160);
  QFont bold = ProdModalPanel->font();
  bold.setBold(true);
  ProdModalPanel->setFont(bold);
  ProdModalPanel->setAlignment(Qt::AlignCenter);
  row->addWidget(ProdModalPanel);
  bindings_->visible.push_back({ProdModalPanel, &SettingsPageState::ProdModalPanelVisible});
  return BottomPanel;
}

// Each filter is handed the address of showing_, the flag set while ShowPages fills the widgets,
// so the filter can tell a typed key from text set by the program.
void TMainForm::bindKeyFilters() {
  const KeyFilter hexadecimal = [](char32_t key) { return StringAEditKeyPress(key); };
  const KeyFilter numeral = [](char32_t key) { return NumeralKeyPress(key); };
  const KeyFilter model = [](char32_t key) { return ModelNumEditKeyPress(key); };
  // The serial filter reads settings_.record() on every key press, so it follows the settings as
  // they are then, not as they were when it was bound.
  const KeyFilter serial = [this](char32_t key) { return SerialNumEditKeyPress(key, settings_.record()); };
  // VID and PID take the StringAEditKeyPress filter; the names and the model number take the model
  // filter; the temperatures, max LBA and IDEMA capacity take digits only.
  for (QLineEdit* edit : {VendorIDEdit, ProductIDEdit}) AttachKeyFilter(edit, hexadecimal, &showing_);
  AttachKeyFilter(SerialNumEdit, serial, &showing_);
  for (QLineEdit* edit : {VendorNameEdit, ProductNameEdit, ModelNumEdit}) AttachKeyFilter(edit, model, &showing_);
  for (QLineEdit* edit : {CheckMaxTemperatureValue, QCCheckMaxTemperatureValue, MaxLBAValue, IDEMAEdit}) {
    AttachKeyFilter(edit, numeral, &showing_);
  }
}

// Nearly every page action runs inside Handle: widgets into the state, the action, then the state
// back into the widgets. The buttons bound straight to members call Handle themselves or act
// outside it.
void TMainForm::bindHandlers() {
  connect(SpeedButton2, &QToolButton::clicked, this, &TMainForm::SpeedButton2Click);
  connect(SpeedButton9, &QToolButton::clicked, this, &TMainForm::SpeedButton9Click);
  connect(RefreshBtn, &QPushButton::clicked, this, [this] { Handle([this] { scanner_->RefreshBtnClick(); }); });
  connect(ExecuteBtn, &QPushButton::clicked, this, &TMainForm::ExecuteBtnClick);
  connect(ResetYieldBtn, &QPushButton::clicked, this, &TMainForm::ResetYieldBtnClick);
  connect(GenImageBn, &QPushButton::clicked, this, &TMainForm::GenImageBnClick);
  // currentIndexChanged also fires for index changes made by program, unlike the `activated`
  // signal used by the other combos. It stays quiet during ShowPages only because the signals are
  // blocked there.
  connect(ConnectionChkCmbox, &QComboBox::currentIndexChanged, this,
          [this](int index) { Handle([this, index] { scanner_->ConnectionChkCmboxChange(index); }); });
  // itemChanged fires on any change to an entry, its check state included. A press and a key
  // release, bound next, show the chosen entry's sub-page.
  connect(FunCheckListBox, &QListWidget::itemChanged, this,
          [this] { Handle([this] { pages_.FunCheckListBoxClickCheck(); }); });
  connect(FunCheckListBox, &QListWidget::itemPressed, this, &TMainForm::FunCheckListBoxMouseDown);
  // The key filter is parented to the list box, so it is destroyed along with the list.
  FunCheckListBox->installEventFilter(new KeyReleaseCall([this] { FunCheckListBoxKeyUp(); }, FunCheckListBox));
  // `clicked` fires only when the user activates the box, not on setChecked, so state shown by
  // program does not rerun the handler.
  for (QCheckBox* box : {SataBinChk, UsbBinChk}) {
    connect(box, &QCheckBox::clicked, this, [this] { Handle([this] { pages_.BinFileChkClick(); }); });
  }
  connect(FlashVendorCmbx, &QComboBox::activated, this, [this] { Handle([this] { pages_.UpdateFlashList(true); }); });
  for (QComboBox* combo : {FlashCodeCmBx, FlashChanCmBx, FlashBankCmBx}) {
    connect(combo, &QComboBox::activated, this, [this] { Handle([this] { pages_.FlashInfoChange(); }); });
  }

  // These edits go through the length check. It returns the caret position to restore when the
  // text was changed.
  const std::pair<QLineEdit*, LengthLimitedEdit> limited[] = {
      {ModelNumEdit, LengthLimitedEdit::ModelNumEdit},     {FirmwareVerEdit, LengthLimitedEdit::FirmwareVerEdit},
      {SerialNumEdit, LengthLimitedEdit::SerialNumEdit},   {ManufStrEdit, LengthLimitedEdit::ManufStrEdit},
      {VendorNameEdit, LengthLimitedEdit::VendorNameEdit}, {ProdStrEdit, LengthLimitedEdit::ProdStrEdit}};
  for (const auto& [edit, which] : limited) {
    // Init-captures copy the structured bindings into the lambda. The pair array is local and is
    // gone once bindHandlers returns.
    connect(edit, &QLineEdit::textChanged, this, [this, edit = edit, which = which] {
      std::optional<int> caret;
      // `caret` is captured by reference, which works because Handle runs the action at once. If
      // the action throws, `caret` stays empty and the cursor is left as it is.
      Handle([&] { caret = pages_.StringEditChange(which); });
      // Handle's final ShowPages rewrites the text, which puts the cursor at the end. Setting the
      // caret afterwards puts it back where the user was typing.
      if (caret) edit->setCursorPosition(*caret);
    });
  }
  // The argument picks the field: 0 for the vendor ID, 1 for the product ID.
  connect(VendorIDEdit, &QLineEdit::textChanged, this, [this] { Handle([this] { pages_.VendorIDEditChange(0); }); });
  connect(ProductIDEdit, &QLineEdit::textChanged, this, [this] { Handle([this] { pages_.VendorIDEditChange(1); }); });
  // Picking a file system and editing the volume label run the same FFsFmtChange.
  connect(FmtTypeComboBox, &QComboBox::activated, this, [this] { Handle([this] { pages_.FFsFmtChange(); }); });
  connect(VolumeLabeledEdit, &QLineEdit::textChanged, this, [this] { Handle([this] { pages_.FFsFmtChange(); }); });

  // The five table and Claim New boxes share RDPageClick. The table buttons below take the file
  // dialogs they open.
  for (QCheckBox* box : {GetDefTabChk, PutDefTabChk, ClaimNewChk, GetLaterTabChk, PutLaterTabChk}) {
    connect(box, &QCheckBox::clicked, this, [this] { Handle([this] { pages_.RDPageClick(); }); });
  }
  connect(GetDefTabBtn, &QPushButton::clicked, this,
          [this] { Handle([this] { pages_.GetDefTabBtnClick(dialogs_); }); });
  connect(PutDefTabBtn, &QPushButton::clicked, this,
          [this] { Handle([this] { pages_.PutDefTabBtnClick(dialogs_); }); });
  connect(GetLaterTabBtn, &QPushButton::clicked, this,
          [this] { Handle([this] { pages_.GetLaterTabBtnClick(dialogs_); }); });
  connect(PutLaterTabBtn, &QPushButton::clicked, this,
          [this] { Handle([this] { pages_.PutLaterTabBtnClick(dialogs_); }); });
  connect(CalcIDEMAToRatioBn, &QPushButton::clicked, this,
          [this] { Handle([this] { pages_.CalcIDEMAToRatioBnClick(); }); });
  connect(RestoreReservedRatio, &QPushButton::clicked, this,
          [this] { Handle([this] { pages_.RestoreReservedRatioClick(); }); });

  // Each click on the lock passes true. Loading and saving the setting file go through settings_,
  // not pages_.
  connect(SpeedButton8, &QToolButton::clicked, this, [this] { Handle([this] { pages_.SpeedButton8Click(true); }); });
  connect(INILoadBtn, &QPushButton::clicked, this, [this] { Handle([this] { settings_.INILoadBtnClick(dialogs_); }); });
  connect(INISaveBtn, &QPushButton::clicked, this, [this] { Handle([this] { settings_.INISaveBtnClick(dialogs_); }); });
  connect(CloseBtn, &QPushButton::clicked, this, &TMainForm::CloseBtnClick);
}

// An entry chosen with the mouse or the keys shows its sub-page.
void TMainForm::FunCheckListBoxMouseDown() {
  // The press and the key release both run SubPageControl through Handle, so the state is read
  // before the sub-page is chosen.
  Handle([this] { pages_.SubPageControl(); });
}

void TMainForm::FunCheckListBoxKeyUp() {
  Handle([this] { pages_.SubPageControl(); });
}

}  // namespace fleetburn::ui
