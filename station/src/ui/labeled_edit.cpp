/*
 * Builds one caption-and-edit row in a grid, with both widgets parented to the grid's widget, and
 * finds the caption again through the edit's name.
 */
#include "labeled_edit.h"

namespace fleetburn::ui {

QLineEdit* AddLabeledEdit(QGridLayout& grid, int row, const char* name, const char* caption) {
  QWidget* parent = grid.parentWidget();
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setReadOnly(true);
  auto* label = new QLabel(caption, parent);
  label->setObjectName(QString(name) + "Label");
  label->setBuddy(edit);
  grid.addWidget(label, row, 0);
  grid.addWidget(edit, row, 1);
  return edit;
}

QLabel* EditLabel(const QLineEdit& edit) {
  // Searches only the edit's parent's direct children, which is where AddLabeledEdit puts the
  // label; returns null when no child has that name.
  return edit.parentWidget()->findChild<QLabel*>(edit.objectName() + "Label", Qt::FindDirectChildrenOnly);
}

}  // namespace fleetburn::ui
