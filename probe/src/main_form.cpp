/*
 * Builds the program's main window and runs it: six tab pages of read-only edits, memos and a
 * S.M.A.R.T. grid, filled for the drive chosen in the device list. FormShow, run once after the
 * first show, lists the drives and fills the pages through FillInfoPages; UpdateInfo first clears
 * every registered edit and memo, so nothing of another drive stays. Command-line keywords are
 * acted on inside each fill, after the erase counts, and can close the window; failures of such
 * runs go into exitCode_, the first one winning. Save buttons write memo or grid lines through the
 * shared file chooser.
 */
#include "main_form.h"

#include <QCoreApplication>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <set>

#include "devlib/drive_state.h"
#include "devlib/port_buffers.h"
#include "devlib/raw_dump.h"
#include "platform/debug.h"
#include "platform/jpeg_picture.h"
#include "platform/paths.h"
#include "platform/prompt.h"
#include "probe/bad_block_pages.h"
#include "probe/drive_list.h"
#include "probe/window_text.h"
#include "qt_file_chooser.h"
#include "splash_form.h"

// The pictures are compiled into this library; a static library's resources
// are registered by hand.
static void RegisterProbeResources() { Q_INIT_RESOURCE(probe); }

namespace blockprobe {
namespace {

// Fixed client size; the window cannot be resized.
constexpr int kClientWidth = 1043;
constexpr int kClientHeight = 577;
// Index of the S.M.A.R.T. tab, the fourth one the constructor adds.
constexpr int kSmartPage = 3;
const char* const kDiagramResource = ":/probe/erase_count_diagram.jpg";

// Each byte becomes the character of the same code, with no UTF-8 decoding.
QString Latin1(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

// An edit shows its text on one line; the text keeps its line ends for the reports.
QString OnOneLine(const std::string& text) {
  // Both \r and \n are removed, so "A\r\nB" shows as "AB".
  QString shown = Latin1(text);
  shown.remove(QLatin1Char('\r'));
  shown.remove(QLatin1Char('\n'));
  return shown;
}

// Appending follows the text to its end; a filled page opens at its first
// line and column.
void ShowLines(QPlainTextEdit* memo, const std::vector<std::string>& lines) {
  // Lines are appended to whatever the memo holds, so callers clear it first.
  for (const std::string& line : lines) memo->appendPlainText(Latin1(line));
  memo->moveCursor(QTextCursor::Start);
}

QPlainTextEdit* NewMemo(const char* name, QWidget* parent) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(name);
  memo->setReadOnly(true);
  // No wrapping and a monospace face keep tab-separated columns and hex rows aligned.
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont fixed("DejaVu Sans Mono");
  fixed.setStyleHint(QFont::Monospace);
  fixed.setPointSize(8);
  memo->setFont(fixed);
  return memo;
}

// The program's arguments as the command line's words (the program first).
CommandLine ProgramCommandLine() {
  std::vector<std::string> words;
  for (const QString& word : QCoreApplication::arguments()) words.push_back(word.toStdString());
  return CommandLine(std::move(words));
}

std::vector<std::string> MemoLines(const QPlainTextEdit* memo) {
  std::vector<std::string> lines;
  // An empty memo gives no lines; splitting its empty text would give one empty line.
  if (memo->toPlainText().isEmpty()) return lines;
  for (const QString& line : memo->toPlainText().split(QLatin1Char('\n'))) lines.push_back(line.toLatin1().toStdString());
  return lines;
}

QPixmap DiagramPicture() {
  RegisterProbeResources();
  QFile file(kDiagramResource);
  // A missing resource or an undecodable picture logs a warning and leaves the label without a
  // picture.
  if (!file.open(QIODevice::ReadOnly)) {
    platform::debug::output("erase count diagram: no picture in the program", platform::debug::Level::Warning);
    return {};
  }
  const QByteArray bytes = file.readAll();
  const platform::jpeg::Decoded decoded = platform::jpeg::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
  if (!decoded.image) {
    platform::debug::output("erase count diagram: " + decoded.error, platform::debug::Level::Warning);
    return {};
  }
  const platform::jpeg::RgbImage& image = *decoded.image;
  // The QImage only points at the decoded pixels, 3 bytes each with rows width × 3 long; copy()
  // gives the pixmap its own bytes before decoded is destroyed.
  const QImage view(image.pixels.data(), image.width, image.height, image.width * 3, QImage::Format_RGB888);
  return QPixmap::fromImage(view.copy());
}

}  // namespace

TipShape::TipShape(QWidget* parent) : QWidget(parent) { setFixedSize(23, 22); }

void TipShape::mousePressEvent(QMouseEvent* event) {
  // The modifiers go with the signal, so the form can tell a Ctrl-press from a plain one.
  emit pressed(event->modifiers());
  QWidget::mousePressEvent(event);
}

// Window flags give a title, system menu and close button only, with no minimize or maximize
// button.
TMainForm::TMainForm(const std::string& oemBrand, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      splash_(nullptr),
      commandLine_(ProgramCommandLine()),
      fileChooser_(std::make_shared<QtFileChooser>(this)),
      memoSave_(platform::paths::programDirectory()) {
  setObjectName("MainForm");
  setWindowTitle(Latin1(MainWindowCaption(oemBrand)));
  // A slot whose buffers cannot be mapped now tries again when first used.
  devlib::AllocPortBuffers();
  setFixedSize(kClientWidth, kClientHeight);
  QFont font = this->font();
  font.setPointSize(8);
  setFont(font);

  DeviceList = new QComboBox(this);
  DeviceList->setObjectName("DeviceList");
  ScanBn = new QPushButton("Scan", this);
  ScanBn->setObjectName("ScanBn");
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");

  auto* top = new QHBoxLayout;
  top->addWidget(DeviceList, 1);
  top->addWidget(ScanBn);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->addLayout(top);
  layout->addWidget(PageControl1, 1);

  // The builders create the widgets the connects below use; SpecialTipShape exists only once
  // buildSsdInfoPage has run.
  TabSheet1 = buildSsdInfoPage();
  TabSheet2 = buildEraseCountPage();
  // The bad-block and S.M.A.R.T. pages.
  TabSheet3 = buildBadBlockPage();
  TabSheet4 = buildSmartPage();
  TabSheet5 = buildDeviceInfoPage();
  TabSheet6 = buildReadWritePage();
  const std::pair<QWidget*, const char*> pages[] = {{TabSheet1, "SSD Info"},       {TabSheet2, "erase count"},
                                                    {TabSheet3, "bad block info"}, {TabSheet4, "S.M.A.R.T info"},
                                                    {TabSheet5, "Device Info"},    {TabSheet6, "Random read/write"}};
  int index = 0;
  for (const auto& [page, caption] : pages) {
    // Pages are named TabSheet1 to TabSheet6 in the order of this table, which also fixes
    // kSmartPage.
    page->setObjectName(QString("TabSheet%1").arg(++index));
    PageControl1->addTab(page, caption);
  }

  connect(ScanBn, &QPushButton::clicked, this, &TMainForm::ScanBnClick);
  // Only a user's choice refills the pages, not the list's own selection.
  connect(DeviceList, &QComboBox::activated, this, &TMainForm::DeviceListChange);
  connect(SpecialTipShape, &TipShape::pressed, this, &TMainForm::SpecialTipShapeMouseDown);

  // The splash must exist before any fill, as the fill steps call it.
  splash_ = new TSplashForm(this);
  FormCreate(IsBrandWord(oemBrand));
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centred on the primary screen's free area; without a screen the window stays where placed.
    move(screen->availableGeometry().center() - rect().center());
  }
}

TMainForm::~TMainForm() = default;

QLineEdit* TMainForm::addEdit(const char* name) {
  // Made without a parent: the layout it joins takes it over. Listing it in edits_ lets
  // clearFields empty it.
  auto* edit = new QLineEdit;
  edit->setObjectName(name);
  edit->setReadOnly(true);
  edits_.push_back(edit);
  return edit;
}

QWidget* TMainForm::buildSsdInfoPage() {
  auto* page = new QWidget;
  auto* setting = new QGroupBox("Setting", page);
  auto* settingLayout = new QVBoxLayout(setting);
  const std::pair<QLineEdit**, const char*> settingEdits[] = {
      {&FlashmodelEdit, "FlashmodelEdit"}, {&ChannelEdit, "ChannelEdit"},       {&CapacityEdit, "CapacityEdit"},
      {&DriverEdit, "DriverEdit"},         {&ResPerEdit, "ResPerEdit"},         {&EccReadEdit, "EccReadEdit"},
      {&EccCopyEdit, "EccCopyEdit"},       {&WearLevelingEdit, "WearLevelingEdit"}, {&BankMapEdit, "BankMapEdit"},
      {&FwEdit, "FwEdit"},                 {&SupportEdit1, "SupportEdit1"},     {&SupportEdit2, "SupportEdit2"}};
  // Each pointer member is set and its edit added in display order.
  for (const auto& [member, name] : settingEdits) settingLayout->addWidget(*member = addEdit(name));
  SpecialTipShape = new TipShape(setting);
  SpecialTipShape->setObjectName("SpecialTipShape");
  settingLayout->addWidget(SpecialTipShape, 0, Qt::AlignLeft | Qt::AlignBottom);

  auto* flash = new QGroupBox("Flash", page);
  auto* flashLayout = new QVBoxLayout(flash);
  const std::pair<QLineEdit**, const char*> flashEdits[] = {{&FlashInfoEdit, "FlashInfoEdit"},
                                                            {&FlashTypeEdit, "FlashTypeEdit"},
                                                            {&BlockCeEdit, "BlockCeEdit"},
                                                            {&PageBlockEdit, "PageBlockEdit"},
                                                            {&CeEdit, "CeEdit"}};
  for (const auto& [member, name] : flashEdits) flashLayout->addWidget(*member = addEdit(name));
  SSDInfoMemo = NewMemo("SSDInfoMemo", flash);
  memos_.push_back(SSDInfoMemo);
  flashLayout->addWidget(SSDInfoMemo);

  auto* dump = new QGroupBox("Parameter block", page);
  auto* dumpLayout = new QVBoxLayout(dump);
  DpdFTLMemo = NewMemo("DpdFTLMemo", dump);
  memos_.push_back(DpdFTLMemo);
  dumpLayout->addWidget(DpdFTLMemo);
  DpdFTLSaveBn = new QPushButton("Save Info", dump);
  DpdFTLSaveBn->setObjectName("DpdFTLSaveBn");
  dumpLayout->addWidget(DpdFTLSaveBn, 0, Qt::AlignRight);
  connect(DpdFTLSaveBn, &QPushButton::clicked, this, &TMainForm::DpdFTLSaveBnClick);

  auto* layout = new QGridLayout(page);
  // The settings group spans both rows of the left column.
  layout->addWidget(setting, 0, 0, 2, 1);
  layout->addWidget(flash, 0, 1);
  layout->addWidget(dump, 1, 1);
  layout->setColumnStretch(0, 1);
  layout->setColumnStretch(1, 1);
  return page;
}

QWidget* TMainForm::buildEraseCountPage() {
  auto* page = new QWidget;
  auto* log = new QGroupBox("Log", page);
  auto* logLayout = new QVBoxLayout(log);
  EraseMemo = NewMemo("EraseMemo", log);
  memos_.push_back(EraseMemo);
  logLayout->addWidget(EraseMemo);

  auto* picture = new QGroupBox("schematic diagram", page);
  auto* pictureLayout = new QVBoxLayout(picture);
  DiagramImage = new QLabel(picture);
  DiagramImage->setObjectName("DiagramImage");
  DiagramImage->setPixmap(DiagramPicture());
  pictureLayout->addWidget(DiagramImage, 0, Qt::AlignHCenter);
  auto* unit = new QLabel("Block Unit = 2 Block", picture);
  unit->setObjectName("BlockUnitLabel");
  pictureLayout->addWidget(unit, 0, Qt::AlignHCenter);
  pictureLayout->addStretch(1);
  DetailSaveBn = new QPushButton("Save detail Info", picture);
  DetailSaveBn->setObjectName("DetailSaveBn");
  pictureLayout->addWidget(DetailSaveBn, 0, Qt::AlignHCenter);
  connect(DetailSaveBn, &QPushButton::clicked, this, &TMainForm::DetailSaveBnClick);
  // The average and maximum edits are filled with the page but kept hidden; setParent gives them
  // an owner, as they join no layout.
  AeraseEdit = addEdit("AeraseEdit");
  MeraseEdit = addEdit("MeraseEdit");
  AeraseEdit->setParent(picture);
  MeraseEdit->setParent(picture);
  AeraseEdit->hide();
  MeraseEdit->hide();

  auto* layout = new QHBoxLayout(page);
  layout->addWidget(log, 5);
  layout->addWidget(picture, 2);
  return page;
}

QWidget* TMainForm::buildBadBlockPage() {
  auto* page = new QWidget;
  // Builds one group with a memo and a save button, stores both through the references and lists
  // the memo for clearing.
  const auto group = [page, this](const char* caption, QPlainTextEdit*& memo, const char* memoName,
                                  QPushButton*& button, const char* buttonName) {
    auto* box = new QGroupBox(caption, page);
    auto* boxLayout = new QVBoxLayout(box);
    memo = NewMemo(memoName, box);
    memos_.push_back(memo);
    boxLayout->addWidget(memo, 1);
    button = new QPushButton("Save to file", box);
    button->setObjectName(buttonName);
    boxLayout->addWidget(button, 0, Qt::AlignRight);
    return box;
  };
  auto* layout = new QHBoxLayout(page);
  // The summary takes 3 parts of the width, the detail 2.
  layout->addWidget(group("bad block info", BadBlockMemo, "BadBlockMemo", SavebadblockinfoBn, "SavebadblockinfoBn"), 3);
  layout->addWidget(group("detailed bad block Info", DetalBadInfoMemo, "DetalBadInfoMemo", SavebadblockDetailBn,
                          "SavebadblockDetailBn"),
                    2);
  connect(SavebadblockinfoBn, &QPushButton::clicked, this, &TMainForm::SavebadblockinfoBnClick);
  connect(SavebadblockDetailBn, &QPushButton::clicked, this, &TMainForm::SavebadblockDetailBnClick);
  return page;
}

QWidget* TMainForm::buildDeviceInfoPage() {
  auto* page = new QWidget;
  // Both groups are always built; a fill writes only the group of the drive's bus, and clearFields
  // leaves the other one empty.
  auto* sata = new QGroupBox("Tolvane Device Information(SATA) :", page);
  auto* sataLayout = new QVBoxLayout(sata);
  const std::pair<QLineEdit**, const char*> sataEdits[] = {
      {&ModelNameEdit, "ModelNameEdit"},       {&SNEdit, "SNEdit"},
      {&FwVersionEdit, "FwVersionEdit"},       {&DiskHeadEdit, "DiskHeadEdit"},
      {&ChsEdit, "ChsEdit"},                   {&TotalSectorEdit, "TotalSectorEdit"},
      {&MultiwordDMAmodeEdit, "MultiwordDMAmodeEdit"}, {&MultiwordDMAEdit, "MultiwordDMAEdit"},
      {&UltraDMAModeEdit, "UltraDMAModeEdit"}, {&UltraDMAEdit, "UltraDMAEdit"},
      {&SMARTfeatureEdit, "SMARTfeatureEdit"}, {&SecurityModeEdit, "SecurityModeEdit"},
      {&WWNEdit, "WWNEdit"}};
  for (const auto& [member, name] : sataEdits) sataLayout->addWidget(*member = addEdit(name));
  sataLayout->addStretch(1);

  auto* usb = new QGroupBox("Tolvane Device Information(USB) :", page);
  auto* usbLayout = new QGridLayout(usb);
  // Labelled edits: the caption stands above its edit.
  const std::tuple<QLineEdit**, const char*, const char*> usbEdits[] = {
      {&CapEdit, "CapEdit", "Capacity"},
      {&TotalLBAEdit, "TotalLBAEdit", "Total LBA"},
      {&VIDEdit, "VIDEdit", "VID"},
      {&PIDEdit, "PIDEdit", "PID"},
      {&VendorNameEdit, "VendorNameEdit", "Vendor name"},
      {&ProductNameEdit, "ProductNameEdit", "Product name"},
      {&ManufacturStringEdit, "ManufacturStringEdit", "Manufacturer string"},
      {&ProductStringEdit, "ProductStringEdit", "Product string"},
      {&SNUSBEdit, "SNUSBEdit", "Serial number string"}};
  int row = 0;
  // Each caption takes one grid row and its edit the next, so nine edits use rows 0 to 17 and row
  // 18 takes the spare height.
  for (const auto& [member, name, caption] : usbEdits) {
    *member = addEdit(name);
    auto* label = new QLabel(caption, usb);
    label->setBuddy(*member);
    usbLayout->addWidget(label, row, 0);
    usbLayout->addWidget(*member, row + 1, 0);
    row += 2;
  }
  usbLayout->setRowStretch(row, 1);

  auto* layout = new QHBoxLayout(page);
  layout->addWidget(sata, 3);
  layout->addWidget(usb, 2);
  return page;
}

QWidget* TMainForm::buildReadWritePage() {
  auto* page = new QWidget;
  RwTestBn = new QPushButton("R/W Test", page);
  RwTestBn->setObjectName("RwTestBn");
  RwTestBn->setFixedSize(120, 32);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(RwTestBn, 0, Qt::AlignLeft | Qt::AlignTop);
  layout->addStretch(1);
  connect(RwTestBn, &QPushButton::clicked, this, &TMainForm::RwTestBnClick);
  return page;
}

void TMainForm::FormCreate(bool brandOnly) {
  // A non-brand run keeps every tab and opens on the first.
  if (!brandOnly) {
    PageControl1->setCurrentIndex(0);
    return;
  }
  // A brand run shows only the S.M.A.R.T. tab.
  for (int page = 0; page < PageControl1->count(); ++page) PageControl1->setTabVisible(page, page == kSmartPage);
  PageControl1->setCurrentIndex(kSmartPage);
}

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // showEvent comes again after every hide; the first fill runs only once.
  if (shownOnce_) return;
  shownOnce_ = true;
  // The first fill runs once the event loop runs, so that it can close the window.
  QTimer::singleShot(0, this, &TMainForm::FormShow);
}

void TMainForm::GetTolvaneDevice() {
  const std::vector<std::string> entries = blockprobe::GetTolvaneDevice();
  // The list is rebuilt in full, and its positions are the slot numbers the rest of the form
  // passes to the drive calls.
  DeviceList->clear();
  for (const std::string& entry : entries) DeviceList->addItem(Latin1(entry));
}

void TMainForm::FormShow() {
  GetTolvaneDevice();
  if (DeviceList->count() == 0) {
    // An unattended run that finds nothing to act on ends rather than wait for nobody.
    if (commandLine_.Unattended()) {
      std::fprintf(stderr, "blockprobe: no drive found\n");
      failRun(kExitNoDrive);
      close();
    }
    return;
  }
  // Choosing the first drive in code does not emit activated, so the fill is called directly.
  DeviceList->setCurrentIndex(0);
  UpdateInfo();
  GetSmartInfoBnClick();
}

void TMainForm::ScanBnClick() {
  // A rescan, then the same list and fill as at start.
  RescanDevices();
  platform::prompt::showMessage(kScanFinishedMessage);
  FormShow();
}

void TMainForm::DeviceListChange() { UpdateInfo(); }

void TMainForm::clearFields() {
  // Only edits made through addEdit and memos listed in memos_ are cleared; the S.M.A.R.T. page
  // has its own reset.
  for (QLineEdit* edit : edits_) edit->clear();
  for (QPlainTextEdit* memo : memos_) memo->clear();
  clearSmartPage();
}

void TMainForm::UpdateInfo() {
  const int slot = DeviceList->currentIndex();
  clearFields();
  // No selection leaves the pages cleared and sends nothing to a drive.
  if (slot < 0) return;
  // The command line and the slow bad-block walk come before the dump, all
  // under the waiting window.
  const auto afterEraseCounts = [this, slot](const InfoPages& pages) {
    // pages_ is set here so that command-line reports see this drive's pages before FillInfoPages
    // returns.
    pages_ = pages;
    showPages(pages_);
    PaserCmdLine();
    ProcessBadBlockInfo(slot);
  };
  // The returned pages replace pages_ again, now with the parameter dump.
  pages_ = FillInfoPages(slot, FillSteps{.showWaiting = [this] { splash_->showWaiting(); },
                                         .afterEraseCounts = afterEraseCounts,
                                         .closeWaiting = [this] { splash_->closeWaiting(); }});
  // The dump memo was cleared above, so it shows this drive's lines only.
  ShowLines(DpdFTLMemo, pages_.paramBlockDump);
}

void TMainForm::showPages(const InfoPages& pages) {
  const SsdInfoView& ssd = pages.ssd;
  const std::pair<QLineEdit*, const std::string*> ssdFields[] = {
      {FlashmodelEdit, &ssd.FlashmodelEdit}, {ChannelEdit, &ssd.ChannelEdit},     {CapacityEdit, &ssd.CapacityEdit},
      {DriverEdit, &ssd.DriverEdit},         {ResPerEdit, &ssd.ResPerEdit},       {EccReadEdit, &ssd.EccReadEdit},
      {EccCopyEdit, &ssd.EccCopyEdit},       {WearLevelingEdit, &ssd.WearLevelingEdit}, {BankMapEdit, &ssd.BankMapEdit},
      {FwEdit, &ssd.FwEdit},                 {SupportEdit1, &ssd.SupportEdit1},   {SupportEdit2, &ssd.SupportEdit2},
      {FlashInfoEdit, &ssd.FlashInfoEdit},   {FlashTypeEdit, &ssd.FlashTypeEdit}, {BlockCeEdit, &ssd.BlockCeEdit},
      {PageBlockEdit, &ssd.PageBlockEdit},   {CeEdit, &ssd.CeEdit}};
  // Edits show their text on one line; pages_ keeps the line ends.
  for (const auto& [edit, text] : ssdFields) edit->setText(OnOneLine(*text));
  ShowLines(SSDInfoMemo, ssd.SSDInfoMemo);

  // Only the group of the drive's bus is filled.
  if (pages.usbGroup) {
    const UsbInfoView& usb = pages.usb;
    const std::pair<QLineEdit*, const std::string*> usbFields[] = {
        {CapEdit, &usb.CapEdit},           {TotalLBAEdit, &usb.TotalLBAEdit},
        {VIDEdit, &usb.VIDEdit},           {PIDEdit, &usb.PIDEdit},
        {VendorNameEdit, &usb.VendorNameEdit}, {ProductNameEdit, &usb.ProductNameEdit},
        {ManufacturStringEdit, &usb.ManufacturStringEdit}, {ProductStringEdit, &usb.ProductStringEdit},
        {SNUSBEdit, &usb.SNUSBEdit}};
    for (const auto& [edit, text] : usbFields) edit->setText(OnOneLine(*text));
  } else {
    const SataInfoView& sata = pages.sata;
    const std::pair<QLineEdit*, const std::string*> sataFields[] = {
        {ModelNameEdit, &sata.ModelNameEdit},
        {SNEdit, &sata.SNEdit},
        {FwVersionEdit, &sata.FwVersionEdit},
        {DiskHeadEdit, &sata.DiskHeadEdit},
        {ChsEdit, &sata.ChsEdit},
        {TotalSectorEdit, &sata.TotalSectorEdit},
        {MultiwordDMAmodeEdit, &sata.MultiwordDMAmodeEdit},
        {MultiwordDMAEdit, &sata.MultiwordDMAEdit},
        {UltraDMAModeEdit, &sata.UltraDMAModeEdit},
        {UltraDMAEdit, &sata.UltraDMAEdit},
        {SMARTfeatureEdit, &sata.SMARTfeatureEdit},
        {SecurityModeEdit, &sata.SecurityModeEdit},
        {WWNEdit, &sata.WWNEdit}};
    for (const auto& [edit, text] : sataFields) edit->setText(OnOneLine(*text));
  }

  ShowLines(EraseMemo, pages.eraseCount.EraseMemo);
  AeraseEdit->setText(OnOneLine(pages.eraseCount.AeraseEdit));
  MeraseEdit->setText(OnOneLine(pages.eraseCount.MeraseEdit));
}

void TMainForm::SpecialTipShapeMouseDown(Qt::KeyboardModifiers modifiers) {
  // Only a Ctrl-click turns on raw dumping.
  if (!modifiers.testFlag(Qt::ControlModifier)) return;
  devlib::SetRawDumpFlag();
  platform::prompt::showMessage(kSpecialModeMessage);
}

void TMainForm::failRun(ExitCode code) {
  // The first failure's code is kept; later failures do not replace it.
  if (exitCode_ == kExitOk) exitCode_ = code;
}

void TMainForm::PaserCmdLine() {
  // close() closes the window and returns, so every keyword given is still acted on in this call.
  if (commandLine_.Has(kRwTestKeyword)) {
    runRwTest(true);
    close();
  }
  if (commandLine_.Has(kDumpSsdInfoKeyword)) {
    if (!commandLine_.ReportNameGiven()) {
      std::fprintf(stderr, "blockprobe: dumpssdinfo names no report; writing %s.txt\n", kReportFallbackName);
    }
    // Written from pages_, which at this point holds this fill's pages without the parameter dump.
    DumpSSDInfo(commandLine_.ReportBaseName());
    close();
  }
  if (commandLine_.Has(kDumpBadInfoKeyword)) {
    // Each drive's summary under its serial in the current folder; a drive
    // whose name an earlier drive of this pass took gets a name of its own.
    std::set<std::string> written;
    // Every listed drive, not only the selected one; each drive's memos replace the last, so the
    // page ends showing the last drive.
    for (int slot = 0; slot < DeviceList->count(); ++slot) {
      // Each drive in vendor mode, as the fill leaves the selected one: a
      // drive behind a bridge answers no table read before.
      devlib::SwitchVendorMode(slot, true);
      const BadBlockPages badBlocks = ProcessBadBlockInfo(slot);
      const std::string name = SerialFileName(ReportSerial(slot));
      // written holds the names taken in this pass, and a clash gets another name.
      const std::filesystem::path file = UniqueReportName(name, written);
      if (file != name) {
        std::fprintf(stderr, "blockprobe: %s holds an earlier drive's report; this drive's is %s\n", name.c_str(),
                     file.c_str());
      }
      // One outcome per drive: a write error first, else no counts, else partial counts; each sets
      // the exit code only if none was set before.
      const std::string error = WriteTextFile(file, MemoFileText(badBlocks.summary));
      if (!error.empty()) {
        std::fprintf(stderr, "blockprobe: cannot write %s: %s\n", file.c_str(), error.c_str());
        failRun(kExitReportNotWritten);
      } else if (!badBlocks.counted) {
        std::fprintf(stderr, "blockprobe: %s holds no bad-block counts: the drive's tables could not be read\n",
                     file.c_str());
        failRun(kExitDriveDataNotRead);
      } else if (!badBlocks.complete) {
        std::fprintf(stderr, "blockprobe: %s counts only some of the drive's bad blocks: it names what was not read\n",
                     file.c_str());
        failRun(kExitDriveDataNotRead);
      }
    }
    close();
  }
  if (commandLine_.Has(kDumpSsdRawKeyword)) devlib::SetRawDumpFlag();
}

bool TMainForm::DumpSSDInfo(const std::string& name) {
  // The report goes next to the program, not into the current folder.
  const std::filesystem::path file = platform::paths::programDirectory() / (name + ".txt");
  // The file is written even without the drive's values; the exit code then tells the two cases
  // apart.
  const std::string error = WriteTextFile(file, SsdInfoReportText(pages_));
  if (!error.empty()) {
    std::fprintf(stderr, "blockprobe: cannot write %s: %s\n", file.c_str(), error.c_str());
    failRun(kExitReportNotWritten);
    return false;
  }
  if (!SsdInfoNotReadReasons(pages_).empty()) {
    std::fprintf(stderr, "blockprobe: %s holds no SSD Info: the drive's own values could not be read\n", file.c_str());
    failRun(kExitDriveDataNotRead);
  }
  return true;
}

void TMainForm::RwTestBnClick() {
  const int slot = DeviceList->currentIndex();
  if (slot < 0) return;
  // A drive the test will not write needs no warning.
  const bool writes = pages_.configRead && devlib::WriteRefusal(slot).empty();
  if (writes && !platform::prompt::currentPrompt()->confirm(kRwTestQuestion)) return;
  runRwTest(false);
}

void TMainForm::runRwTest(bool unattended) {
  const int slot = DeviceList->currentIndex();
  if (slot < 0) return;
  // A refusal of the system is no failure of the drive: nothing was written.
  if (const std::string refusal = devlib::WriteRefusal(slot); !refusal.empty()) {
    const std::string notRun = kRwTestNotRun + refusal;
    if (unattended) {
      std::printf("%s\n", notRun.c_str());
      std::fflush(stdout);
      failRun(kExitRwTestRefused);
    }
    platform::prompt::showMessage(notRun);
    return;
  }
  // The test overwrites LBA 0 and sectors across the disk: not of a drive
  // that did not answer the controller's configuration read, which may not
  // carry the controller at all.
  if (!pages_.configRead) {
    platform::debug::output(std::string("R/W test not run: the drive did not answer the controller's commands (") +
                                std::string(kNoCodeBlockMessage) + ")",
                            platform::debug::Level::Error);
  }
  // Without the configuration read the test is not run and the result is a failure.
  const bool passed = pages_.configRead && RunRwTest(slot);
  const char* result = passed ? kRwTestPassed : kRwTestFailed;
  if (unattended) {
    // Printed and flushed, so that a caller reading stdout gets the result before the window
    // closes.
    std::printf("%s\n", result);
    std::fflush(stdout);
    if (!passed) failRun(kExitRwTestFailed);
  }
  platform::prompt::showMessage(result);
}

void TMainForm::SaveMemo(std::string_view defaultName, const QPlainTextEdit* memo) {
  // Saves the memo's lines as they are shown.
  memoSave_.save(*fileChooser_, defaultName, MemoLines(memo));
}

void TMainForm::DetailSaveBnClick() { SaveMemo("EraseCount", EraseMemo); }

void TMainForm::DpdFTLSaveBnClick() { SaveMemo("DPDFTL", DpdFTLMemo); }

QWidget* TMainForm::buildSmartPage() {
  auto* page = new QWidget;
  SmartGroupBox = new QGroupBox("S.M.A.R.T", page);
  SmartGroupBox->setObjectName("SmartGroupBox");
  // Columns come from kSmartHeadings; the widths table below needs one width per heading.
  StringGrid1 = new QTableWidget(static_cast<int>(kSmartGridRows), static_cast<int>(kSmartHeadings.size()));
  StringGrid1->setObjectName("StringGrid1");
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Row 0 holds the headings, as a data row.
  StringGrid1->horizontalHeader()->hide();
  StringGrid1->verticalHeader()->hide();
  // Rows are 15 pixels high.
  StringGrid1->verticalHeader()->setMinimumSectionSize(15);
  StringGrid1->verticalHeader()->setDefaultSectionSize(15);
  const int widths[] = {41, 168, 64, 64, 64, 64, 121};
  for (int column = 0; column < StringGrid1->columnCount(); ++column) {
    StringGrid1->setColumnWidth(column, widths[column]);
    StringGrid1->setItem(0, column, new QTableWidgetItem(Latin1(kSmartHeadings[static_cast<std::size_t>(column)])));
  }
  auto* gridLayout = new QVBoxLayout(SmartGroupBox);
  gridLayout->addWidget(StringGrid1);

  SMARTMemo = NewMemo("SMARTMemo", page);
  EccFailGroupBox = new QGroupBox("Ecc fail", page);
  EccFailGroupBox->setObjectName("EccFailGroupBox");
  // The ECC memo sits in a hidden group and is not in memos_; GetSMARTInfo empties it.
  SmartEccMemo = NewMemo("SmartEccMemo", EccFailGroupBox);
  (new QVBoxLayout(EccFailGroupBox))->addWidget(SmartEccMemo);
  EccFailGroupBox->hide();
  GetSmartInfoBn = new QPushButton("Get Smart Info", page);
  GetSmartInfoBn->setObjectName("GetSmartInfoBn");
  SaveSmartInfoBn = new QPushButton("Save Smart Info", page);
  SaveSmartInfoBn->setObjectName("SaveSmartInfoBn");
  connect(GetSmartInfoBn, &QPushButton::clicked, this, &TMainForm::GetSmartInfoBnClick);
  connect(SaveSmartInfoBn, &QPushButton::clicked, this, &TMainForm::SaveSmartInfoBnClick);

  auto* side = new QVBoxLayout;
  side->addWidget(SMARTMemo, 1);
  side->addWidget(EccFailGroupBox);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(GetSmartInfoBn);
  buttons->addWidget(SaveSmartInfoBn);
  side->addLayout(buttons);
  auto* layout = new QHBoxLayout(page);
  layout->addWidget(SmartGroupBox, 7);
  layout->addLayout(side, 3);
  return page;
}

// The grid back to its heading row and empty rows, the memo and caption empty.
void TMainForm::clearSmartPage() {
  SmartGroupBox->setTitle("S.M.A.R.T");
  SMARTMemo->clear();
  // Resetting the row count drops rows a longer read added; items of rows 1 onward are taken and
  // deleted, while row 0's headings stay.
  StringGrid1->setRowCount(static_cast<int>(kSmartGridRows));
  for (int row = 1; row < StringGrid1->rowCount(); ++row) {
    for (int column = 0; column < StringGrid1->columnCount(); ++column) delete StringGrid1->takeItem(row, column);
  }
}

void TMainForm::GetSmartInfoBnClick() {
  if (DeviceList->count() == 0) return;
  const std::shared_ptr<devlib::PortBuffers> buffers = devlib::PortBuffersOf(DeviceList->currentIndex());
  if (!buffers) return;
  // The read uses the selected drive's work buffer, like the page fill.
  GetSMARTInfo(DeviceList->currentIndex(), buffers->workBuffer1());
}

void TMainForm::GetSMARTInfo(int slot, std::span<std::uint8_t> buffer) {
  const std::optional<SmartView> view = blockprobe::GetSMARTInfo(slot, buffer);
  // A drive that refuses leaves the page as it was.
  if (!view) return;
  // Every read starts from an empty grid and memo: nothing of another drive stays.
  clearSmartPage();
  // Grows the grid to fit every row after the heading row, never below kSmartGridRows.
  StringGrid1->setRowCount(std::max(StringGrid1->rowCount(), static_cast<int>(view->rows.size()) + 1));
  for (std::size_t row = 0; row < view->rows.size(); ++row) {
    for (std::size_t column = 0; column < kSmartHeadings.size(); ++column) {
      StringGrid1->setItem(static_cast<int>(row) + 1, static_cast<int>(column),
                           new QTableWidgetItem(Latin1(view->rows[row][column])));
    }
  }
  // The widths are the least each column gets; a longer text widens its column.
  const int widths[] = {41, 168, 64, 64, 64, 64, 121};
  for (int column = 0; column < StringGrid1->columnCount(); ++column) {
    StringGrid1->resizeColumnToContents(column);
    StringGrid1->setColumnWidth(column, std::max(widths[column], StringGrid1->columnWidth(column)));
  }
  // The hidden ECC memo is emptied on every successful read.
  SmartEccMemo->clear();
  // A group caption is one line: the caption's own line breaks are left out.
  SmartGroupBox->setTitle(OnOneLine(view->caption));
  ShowLines(SMARTMemo, view->memo);
}

void TMainForm::SaveSmartInfoBnClick() {
  std::vector<SmartRow> rows;
  // Every row after the heading, empty ones too; a cell without an item stays empty.
  for (int row = 1; row < StringGrid1->rowCount(); ++row) {
    SmartRow& cells = rows.emplace_back();
    for (std::size_t column = 0; column < cells.size(); ++column) {
      const QTableWidgetItem* item = StringGrid1->item(row, static_cast<int>(column));
      if (item != nullptr) cells[column] = item->text().toLatin1().toStdString();
    }
  }
  memoSave_.save(*fileChooser_, "smart", SmartSaveLines(rows));
}

BadBlockPages TMainForm::ProcessBadBlockInfo(int slot) {
  BadBlockPages shown = blockprobe::ProcessBadBlockInfo(slot);
  // Each memo is cleared first, since ShowLines appends.
  BadBlockMemo->clear();
  ShowLines(BadBlockMemo, shown.summary);
  DetalBadInfoMemo->clear();
  ShowLines(DetalBadInfoMemo, DetailLines(shown.detail));
  return shown;
}

void TMainForm::SavebadblockinfoBnClick() { SaveMemo(kBadBlockSaveName, BadBlockMemo); }

void TMainForm::SavebadblockDetailBnClick() { SaveMemo(kBadBlockDetailSaveName, DetalBadInfoMemo); }

}  // namespace blockprobe
