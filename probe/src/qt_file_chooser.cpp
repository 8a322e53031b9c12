/*
 * Shows a modal Qt save dialog set up from a SaveFileRequest and returns the picked path, or
 * nothing when the dialog is cancelled.
 */
#include "qt_file_chooser.h"

#include <QDir>
#include <QFileDialog>

namespace blockprobe {

std::optional<std::filesystem::path> QtFileChooser::saveFile(const SaveFileRequest& request) {
  QFileDialog dialog(parent_);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDirectory(QString::fromStdString(request.initialDirectory.string()));
  dialog.setDefaultSuffix(QString::fromStdString(request.defaultExtension));
  dialog.setNameFilter(QString::fromStdString(request.filter));
  dialog.selectFile(QString::fromStdString(request.fileName));
  // A rejected dialog, or one with no selected file, counts as cancelled. Otherwise only the first
  // selection is returned.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

}  // namespace blockprobe
