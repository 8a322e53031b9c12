/*
 * Builds the "Flash Auto Detect Result" dialog: four captioned edits, a single-selection list of
 * flash types and a Close button. FormShow keeps the detect candidates and fills the edits and the
 * list, optionally preselecting a row. FormCloseBtnClick hands the selected row and those
 * candidates to FormCloseAction. The outcome decides whether the user is asked to choose with the
 * dialog left open, whether the apply callback runs before closing, or whether the dialog simply
 * closes. FormShow must run before Close so that candidates_ matches the list.
 */
#include "flash_info_form.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "labeled_edit.h"

namespace fleetburn::ui {
// prompt_ keeps a reference, so the prompt must outlive the dialog.
TFlashInfoFrom::TFlashInfoFrom(platform::prompt::Prompt& prompt, Apply apply, QWidget* parent)
    : QDialog(parent), prompt_(prompt), apply_(std::move(apply)) {
  setObjectName("FlashInfoFrom");
  setWindowTitle("Flash Auto Detect Result");
  auto* column = new QVBoxLayout(this);
  auto* fields = new QWidget(this);
  auto* grid = new QGridLayout(fields);
  grid->setContentsMargins(0, 0, 0, 0);
  column->addWidget(fields);
  TypeEdit = AddLabeledEdit(*grid, 0, "TypeEdit", "Type ");
  ChnnelBankEdit = AddLabeledEdit(*grid, 1, "ChnnelBankEdit", "Channel / Bank ");
  VendorEdit = AddLabeledEdit(*grid, 2, "VendorEdit", "Vendor ");
  DrvCurrentEdit = AddLabeledEdit(*grid, 3, "DrvCurrentEdit", "Drive Current ");

  FlashTypeListBox = new QListWidget(this);
  FlashTypeListBox->setObjectName("FlashTypeListBox");
  FlashTypeListBox->setSelectionMode(QAbstractItemView::SingleSelection);
  column->addWidget(FlashTypeListBox, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  FormCloseBtn = new QPushButton("Close", this);
  FormCloseBtn->setObjectName("FormCloseBtn");
  buttons->addWidget(FormCloseBtn);
  column->addLayout(buttons);
  connect(FormCloseBtn, &QPushButton::clicked, this, &TFlashInfoFrom::FormCloseBtnClick);
  resize(420, 340);
}

void TFlashInfoFrom::FormShow(const DetectCandidates& candidates, const FlashDetectTexts& texts) {
  // The candidates are kept for Close, where they are matched to list rows only by position.
  candidates_ = candidates;
  VendorEdit->setText(Latin1Text(texts.VendorEdit));
  TypeEdit->setText(Latin1Text(texts.TypeEdit));
  ChnnelBankEdit->setText(Latin1Text(texts.ChnnelBankEdit));
  DrvCurrentEdit->setText(Latin1Text(texts.DrvCurrentEdit));
  // Clearing first drops the rows of an earlier FormShow.
  FlashTypeListBox->clear();
  for (const std::string& line : texts.FlashTypeListBox) FlashTypeListBox->addItem(Latin1Text(line));
  // A negative selected value leaves the fresh list with no row chosen.
  if (texts.selected >= 0) FlashTypeListBox->setCurrentRow(texts.selected);
}

void TFlashInfoFrom::FormCloseBtnClick() {
  const QList<QListWidgetItem*> chosen = FlashTypeListBox->selectedItems();
  // No selection, for example in an empty list, gives -1.
  const int line = chosen.isEmpty() ? -1 : FlashTypeListBox->row(chosen.front());
  switch (FormCloseAction(candidates_, line)) {
    // Returning without accept keeps the dialog open until a row is chosen.
    case FlashCloseAction::AskToChoose: prompt_.message(kChooseFlashMessage); return;
    case FlashCloseAction::Apply:
      // An empty apply_ is skipped, and the dialog still closes.
      if (apply_) apply_(candidates_, line);
      break;
    case FlashCloseAction::Close: break;
  }
  accept();
}

}  // namespace fleetburn::ui
