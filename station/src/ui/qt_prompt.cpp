/*
 * Implements the Prompt interface twice. QtPrompt opens modal Qt dialogs over the active window.
 * UnattendedPrompt writes messages to standard error and answers every input with an empty string.
 */
#include "qt_prompt.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <cstdio>

namespace fleetburn::ui {
namespace {

// Uses the view's size, so the text needs no terminating zero.
QString Text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The icon of each MessageKind, in its order.
constexpr QMessageBox::Icon kIcons[] = {QMessageBox::Information, QMessageBox::Critical, QMessageBox::NoIcon};

// A cancelled dialog gives nullopt, kept apart from an accepted empty answer.
std::optional<std::string> Ask(std::string_view caption, std::string_view label, std::string_view initial,
                               QLineEdit::EchoMode echo) {
  bool accepted = false;
  const QString answer =
      QInputDialog::getText(QApplication::activeWindow(), Text(caption), Text(label), echo, Text(initial), &accepted);
  if (!accepted) return std::nullopt;
  return answer.toStdString();
}

}  // namespace

void QtPrompt::message(std::string_view text, const platform::prompt::MessageStyle& style) {
  // An empty style caption falls back to the application's name.
  const QString caption = style.caption.empty() ? QApplication::applicationName() : Text(style.caption);
  QMessageBox box(kIcons[static_cast<std::size_t>(style.kind)], caption, Text(text), QMessageBox::Ok,
                  QApplication::activeWindow());
  box.exec();
}

std::optional<std::string> QtPrompt::input(std::string_view caption, std::string_view label, std::string_view initial) {
  return Ask(caption, label, initial, QLineEdit::Normal);
}

std::optional<std::string> QtPrompt::inputSecret(std::string_view caption, std::string_view label) {
  return Ask(caption, label, "", QLineEdit::Password);
}

void UnattendedPrompt::message(std::string_view text, const platform::prompt::MessageStyle&) {
  // %.*s prints exactly the view's characters, none past its end, and the flush makes each message
  // appear at once.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

std::optional<std::string> UnattendedPrompt::input(std::string_view, std::string_view, std::string_view) {
  // An empty string rather than nullopt, so the answer reads as an accepted empty input, not a
  // cancel.
  return std::string();
}

}  // namespace fleetburn::ui
