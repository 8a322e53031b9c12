#pragma once
// Blockprobe's main window: the drive list, the Scan button and the pages of
// the selected drive.

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "probe/bad_block_pages.h"
#include "probe/command_line.h"
#include "probe/info_pages.h"
#include "probe/memo_save.h"
#include "probe/smart_page.h"

namespace blockprobe {

class TSplashForm;

// An invisible spot that reports presses with the keys held.
class TipShape : public QWidget {
  Q_OBJECT

 public:
  explicit TipShape(QWidget* parent);

 signals:
  void pressed(Qt::KeyboardModifiers modifiers);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  // `oemBrand` is the build's brand text (empty in the plain build).
  explicit TMainForm(const std::string& oemBrand, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Rebuilds the drive list and fills the pages of its first drive.
  void FormShow();
  void ScanBnClick();
  void DeviceListChange();
  void UpdateInfo();
  void GetTolvaneDevice();

  // What the last fill showed, as the texts were built.
  const InfoPages& shownPages() const { return pages_; }

  // The keywords acted on in every fill (the program's arguments unless set).
  void setCommandLine(CommandLine commandLine) { commandLine_ = std::move(commandLine); }
  void PaserCmdLine();
  // Writes the "dumpssdinfo" report beside the program; false (the reason on
  // standard error) when it cannot be written.
  bool DumpSSDInfo(const std::string& name);
  // How the program ends: the first failure of an unattended run.
  int exitCode() const { return exitCode_; }

  // The read/write test of the selected drive; asks first, as it overwrites data.
  void RwTestBnClick();
  // Saves of the text pages, through the window's one save dialog.
  void setFileChooser(std::shared_ptr<FileChooser> chooser) { fileChooser_ = std::move(chooser); }
  void SaveMemo(std::string_view defaultName, const QPlainTextEdit* memo);
  void DetailSaveBnClick();
  void DpdFTLSaveBnClick();
  // The S.M.A.R.T. page: a read of the selected drive, and the save of its grid.
  void GetSmartInfoBnClick();
  void SaveSmartInfoBnClick();

  // The bad-block pages of the drive in `slot`, read afresh and shown.
  BadBlockPages ProcessBadBlockInfo(int slot);
  void SavebadblockinfoBnClick();
  void SavebadblockDetailBnClick();

  QComboBox* DeviceList;
  QPushButton* ScanBn;
  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QWidget* TabSheet3;
  QWidget* TabSheet4;
  QWidget* TabSheet5;
  QWidget* TabSheet6;

  // "SSD Info"
  QLineEdit *FlashmodelEdit, *ChannelEdit, *CapacityEdit, *DriverEdit, *ResPerEdit, *EccReadEdit, *EccCopyEdit,
      *WearLevelingEdit, *BankMapEdit, *FwEdit, *SupportEdit1, *SupportEdit2;
  QLineEdit *FlashInfoEdit, *FlashTypeEdit, *BlockCeEdit, *PageBlockEdit, *CeEdit;
  QPlainTextEdit* SSDInfoMemo;
  QPlainTextEdit* DpdFTLMemo;
  QPushButton* DpdFTLSaveBn;
  TipShape* SpecialTipShape;

  // "erase count"
  QPlainTextEdit* EraseMemo;
  QLabel* DiagramImage;
  QLineEdit *AeraseEdit, *MeraseEdit;
  QPushButton* DetailSaveBn;

  // "bad block info"
  QPlainTextEdit *BadBlockMemo, *DetalBadInfoMemo;
  QPushButton *SavebadblockinfoBn, *SavebadblockDetailBn;

  // "Random read/write"
  QPushButton* RwTestBn;

  // "S.M.A.R.T info"
  QGroupBox* SmartGroupBox;  // "S.M.A.R.T": its caption carries the data's version
  QTableWidget* StringGrid1;
  QPlainTextEdit* SMARTMemo;
  QGroupBox* EccFailGroupBox;  // "Ecc fail", hidden
  QPlainTextEdit* SmartEccMemo;
  QPushButton *GetSmartInfoBn, *SaveSmartInfoBn;

  // "Device Info"
  QLineEdit *ModelNameEdit, *SNEdit, *FwVersionEdit, *DiskHeadEdit, *ChsEdit, *TotalSectorEdit, *MultiwordDMAmodeEdit,
      *MultiwordDMAEdit, *UltraDMAModeEdit, *UltraDMAEdit, *SMARTfeatureEdit, *SecurityModeEdit, *WWNEdit;
  QLineEdit *CapEdit, *TotalLBAEdit, *VIDEdit, *PIDEdit, *VendorNameEdit, *ProductNameEdit, *ManufacturStringEdit,
      *ProductStringEdit, *SNUSBEdit;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate(bool brandOnly);
  void SpecialTipShapeMouseDown(Qt::KeyboardModifiers modifiers);
  QWidget* buildSsdInfoPage();
  QWidget* buildEraseCountPage();
  QWidget* buildDeviceInfoPage();
  QWidget* buildBadBlockPage();
  QWidget* buildReadWritePage();
  QWidget* buildSmartPage();
  void GetSMARTInfo(int slot, std::span<std::uint8_t> buffer);
  void clearSmartPage();
  void runRwTest(bool unattended);
  void failRun(ExitCode code);
  QLineEdit* addEdit(const char* name);
  void clearFields();
  void showPages(const InfoPages& pages);

  TSplashForm* splash_;
  std::vector<QLineEdit*> edits_;  // every edit a fill clears, named explicitly
  std::vector<QPlainTextEdit*> memos_;
  InfoPages pages_;
  bool shownOnce_ = false;
  CommandLine commandLine_;
  int exitCode_ = kExitOk;
  std::shared_ptr<FileChooser> fileChooser_;
  MemoSaveDialog memoSave_;
};

}  // namespace blockprobe
