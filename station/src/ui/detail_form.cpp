/*
 * Builds the "Manual Setting" dialog. It has a top row holding the F/W info edit and a hidden bold
 * red label, a "Device Info." group of ten captioned edits, and a hidden memo. FormShow reads the
 * details of a port and passes them to fillFromDetails. That method copies each DriveDetails
 * string into its edit. When the drive is in loader mode, it swaps the F/W info edit and its
 * caption for the loader label.
 */
#include "detail_form.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "labeled_edit.h"

namespace fleetburn::ui {
TDetailForm::TDetailForm(QWidget* parent) : QDialog(parent) {
  setObjectName("DetailForm");
  setWindowTitle("Manual Setting");
  auto* column = new QVBoxLayout(this);

  // "Loader Mode! " stands where the firmware information would.
  auto* top = new QWidget(this);
  auto* topGrid = new QGridLayout(top);
  topGrid->setContentsMargins(0, 0, 0, 0);
  FWInfoEdit = AddLabeledEdit(*topGrid, 0, "FWInfoEdit", "F/W Info . ");
  Label1 = new QLabel(top);
  Label1->setObjectName("Label1");
  QFont loaderFont = Label1->font();
  loaderFont.setBold(true);
  Label1->setFont(loaderFont);
  Label1->setStyleSheet("color: red");
  // Label1 shares row 0 with the F/W info edit, so hiding that edit leaves the loader text in its
  // place.
  topGrid->addWidget(Label1, 0, 1);
  Label1->hide();
  column->addWidget(top);

  GroupBox1 = new QGroupBox(" Device Info. ", this);
  GroupBox1->setObjectName("GroupBox1");
  auto* grid = new QGridLayout(GroupBox1);
  // Each Row holds a reference to a member pointer, so the loop below assigns the members
  // themselves; a copied pointer would leave them null.
  struct Row {
    QLineEdit*& edit;
    const char* name;
    const char* caption;
  };
  const Row rows[] = {{ModNumEdit, "ModNumEdit", "Model Num. "},
                      {SNEdit, "SNEdit", "Serial Num. "},
                      {FWVerEdit, "FWVerEdit", "F/W Ver. "},
                      {CapEdit, "CapEdit", "Capacity "},
                      {VendorNameEdit, "VendorNameEdit", "Vendor Name"},
                      {ProductNameEdit, "ProductNameEdit", "Product Name"},
                      {ManufacturStringEdit, "ManufacturStringEdit", "Manufactur String"},
                      {ProductStringEdit, "ProductStringEdit", "Product String"},
                      {VIDEdit, "VIDEdit", "VID"},
                      {PIDEdit, "PIDEdit", "PID"}};
  int at = 0;
  // Grid rows are numbered in table order, 0 through 9.
  for (const Row& row : rows) row.edit = AddLabeledEdit(*grid, at++, row.name, row.caption);
  column->addWidget(GroupBox1);

  BadBlockMemo = new QPlainTextEdit(this);
  BadBlockMemo->setObjectName("BadBlockMemo");
  BadBlockMemo->hide();
  column->addWidget(BadBlockMemo);
  // A height of 0 is raised to the layout's minimum, so the dialog opens as short as its contents
  // allow.
  resize(460, 0);
}

void TDetailForm::FormShow(int port) { fillFromDetails(ReadDriveDetails(port)); }

void TDetailForm::fillFromDetails(const DriveDetails& details) {
  // The string pointers point into details and are used only within this call.
  const std::pair<QLineEdit*, const std::string*> fields[] = {
      {FWInfoEdit, &details.FWInfoEdit},
      {ModNumEdit, &details.ModNumEdit},
      {SNEdit, &details.SNEdit},
      {FWVerEdit, &details.FWVerEdit},
      {CapEdit, &details.CapEdit},
      {VendorNameEdit, &details.VendorNameEdit},
      {ProductNameEdit, &details.ProductNameEdit},
      {ManufacturStringEdit, &details.ManufacturStringEdit},
      {ProductStringEdit, &details.ProductStringEdit},
      {VIDEdit, &details.VIDEdit},
      {PIDEdit, &details.PIDEdit}};
  for (const auto& [edit, text] : fields) edit->setText(Latin1Text(*text));
  // Outside loader mode the label text is cleared as well as hidden.
  Label1->setText(details.loader ? Latin1Text(std::string(kLoaderModeText)) : QString());
  Label1->setVisible(details.loader);
  FWInfoEdit->setVisible(!details.loader);
  // The caption returned by EditLabel is hidden together with the edit, so no empty caption
  // remains.
  EditLabel(*FWInfoEdit)->setVisible(!details.loader);
}

}  // namespace fleetburn::ui
