#pragma once
// A read-only edit with its caption beside it, one row of a dialog's grid:
// the station's labelled edits. The label is the edit's buddy and is named
// after it ("<edit>Label"), so that both can be found and hidden together.

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <string>

namespace fleetburn::ui {

QLineEdit* AddLabeledEdit(QGridLayout& grid, int row, const char* name, const char* caption);

// A station text (Latin-1 bytes) as Qt shows it.
inline QString Latin1Text(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The edit's caption label.
QLabel* EditLabel(const QLineEdit& edit);

}  // namespace fleetburn::ui
