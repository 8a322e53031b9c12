#pragma once
// The drive details of a port ("Manual Setting"): what the drive on the port
// says it is, read when the dialog is shown. The texts are the station
// core's DriveDetails.

#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "station/dialog_texts.h"

namespace fleetburn::ui {

class TDetailForm : public QDialog {
  Q_OBJECT

 public:
  explicit TDetailForm(QWidget* parent = nullptr);

  // Reads the drive on port `port` (an index) and shows what it answered.
  void FormShow(int port);
  // Shows details read before; a field the read left empty shows empty.
  void fillFromDetails(const DriveDetails& details);

  QLineEdit* FWInfoEdit = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QLineEdit* ModNumEdit = nullptr;
  QLineEdit* SNEdit = nullptr;
  QLineEdit* FWVerEdit = nullptr;
  QLineEdit* CapEdit = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* VendorNameEdit = nullptr;
  QLineEdit* ProductNameEdit = nullptr;
  QLineEdit* ManufacturStringEdit = nullptr;
  QLineEdit* ProductStringEdit = nullptr;
  QLineEdit* VIDEdit = nullptr;
  QLineEdit* PIDEdit = nullptr;
  QPlainTextEdit* BadBlockMemo = nullptr;  // kept hidden: nothing fills it
};

}  // namespace fleetburn::ui
