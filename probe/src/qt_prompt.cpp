/*
 * Carries out the platform prompts with modal Qt dialogs over the active window: a message box, a
 * yes/no question and a one-line text input. Text crosses between std::string and QString as
 * Latin-1, so characters typed outside that set come back as '?'.
 */
#include "qt_prompt.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>

namespace blockprobe {
namespace {

// Reads the view by its length, so the text needs no terminating null.
QString Text(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

// The icon of each MessageKind, in its order.
constexpr QMessageBox::Icon kIcons[] = {QMessageBox::Information, QMessageBox::Critical, QMessageBox::NoIcon};

}  // namespace

void QtPrompt::message(std::string_view text, const platform::prompt::MessageStyle& style) {
  // An empty caption falls back to the application's name.
  const QString caption = style.caption.empty() ? QApplication::applicationName() : Text(style.caption);
  // The kind indexes kIcons directly, so it must be one of its three entries.
  QMessageBox box(kIcons[static_cast<std::size_t>(style.kind)], caption, Text(text), QMessageBox::Ok,
                  QApplication::activeWindow());
  box.exec();
}

bool QtPrompt::confirm(std::string_view question) {
  // No is the default button, so pressing Enter without choosing declines.
  return QMessageBox::question(QApplication::activeWindow(), QApplication::applicationName(), Text(question),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

std::optional<std::string> QtPrompt::input(std::string_view caption, std::string_view label,
                                           std::string_view initial) {
  bool accepted = false;
  const QString answer = QInputDialog::getText(QApplication::activeWindow(), Text(caption), Text(label),
                                               QLineEdit::Normal, Text(initial), &accepted);
  // Cancelling returns nothing, which keeps it apart from an accepted empty answer.
  if (!accepted) return std::nullopt;
  return answer.toLatin1().toStdString();
}

}  // namespace blockprobe
