#pragma once
// A line edit's key filter: each typed character goes through the station's
// filter (kept, changed or dropped), and pasted or dropped-in text goes
// through the same filter character by character. Text the edit holds
// already stays as it is, whatever later keys do around it (Backspace,
// Delete, a key typed beside it), and text the window shows itself is not
// filtered.

#include <QLineEdit>
#include <QValidator>
#include <functional>
#include <optional>

namespace fleetburn::ui {

using KeyFilter = std::function<std::optional<char32_t>(char32_t)>;

// The text with every character passed through `filter`.
QString FilterText(const QString& text, const KeyFilter& filter);

class KeyFilterValidator final : public QValidator {
 public:
  // Of a change, only what it brought in is filtered and then cut to the
  // room `maxLength` leaves beside the text already there. While `*bypass`
  // is true (the window is showing its state) text passes unchanged.
  // `shown` is the edit's text as the validator starts watching it.
  KeyFilterValidator(KeyFilter filter, int maxLength, const bool* bypass, QString shown, QObject* parent);
  State validate(QString& input, int& position) const override;

 private:
  KeyFilter filter_;
  int maxLength_;
  const bool* bypass_;
  // The edit's text after the last change: what the next change is told
  // apart from. Qt validates on a const object.
  mutable QString accepted_;
};

class KeyPressFilter final : public QObject {
 public:
  KeyPressFilter(KeyFilter filter, QObject* parent) : QObject(parent), filter_(std::move(filter)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  KeyFilter filter_;
};

// Calls back after each key release on the object it watches, which
// handles the key as ever.
class KeyReleaseCall final : public QObject {
 public:
  KeyReleaseCall(std::function<void()> call, QObject* parent) : QObject(parent), call_(std::move(call)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> call_;
};

// Both on `edit`. Its maximum length moves into the validator, so that a
// paste is filtered first and cut to the length afterwards.
void AttachKeyFilter(QLineEdit* edit, const KeyFilter& filter, const bool* bypass);

}  // namespace fleetburn::ui
