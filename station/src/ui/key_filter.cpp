#include "key_filter.h"

#include <QKeyEvent>
#include <algorithm>

namespace fleetburn::ui {
namespace {

// Where a change put new text into the edit: [start, end) of the changed
// text; what lies outside was in the edit before.
struct ChangedSpan {
  qsizetype start = 0;
  qsizetype end = 0;
};

// The caret stands behind what was typed or pasted, so the unchanged tail
// is looked for only behind it: "BA" pasted after the "A" of "AB" gives
// "ABAB", whose new part is the "BA" behind the first "A", not the "AB" at
// the end that a plain comparison would take.
ChangedSpan ChangedSpanOf(const QString& before, const QString& after, int caret) {
  const qsizetype common = std::min(before.size(), after.size());
  const qsizetype behindCaret = after.size() - std::clamp<qsizetype>(caret, 0, after.size());
  qsizetype tail = 0;
  while (tail < std::min(common, behindCaret) && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }
  qsizetype head = 0;
  while (head < common - tail && before[head] == after[head]) ++head;
  // A character outside the basic plane is never cut in two.
  if (head > 0 && after[head - 1].isHighSurrogate()) --head;
  if (tail > 0 && after[after.size() - tail].isLowSurrogate()) --tail;
  return {head, after.size() - tail};
}

}  // namespace

QString FilterText(const QString& text, const KeyFilter& filter) {
  QString filtered;
  for (const char32_t character : text.toUcs4()) {
    if (const std::optional<char32_t> kept = filter(character)) filtered += QString::fromUcs4(&*kept, 1);
  }
  return filtered;
}

KeyFilterValidator::KeyFilterValidator(KeyFilter filter, int maxLength, const bool* bypass, QString shown,
                                       QObject* parent)
    : QValidator(parent),
      filter_(std::move(filter)),
      maxLength_(maxLength),
      bypass_(bypass),
      accepted_(std::move(shown)) {}

QValidator::State KeyFilterValidator::validate(QString& input, int& position) const {
  if (!*bypass_) {
    const ChangedSpan span = ChangedSpanOf(accepted_, input, position);
    const qsizetype kept = input.size() - (span.end - span.start);
    const QString added = FilterText(input.mid(span.start, span.end - span.start), filter_)
                              .left(std::max<qsizetype>(maxLength_ - kept, 0));
    input = input.left(span.start) + added + input.mid(span.end);
    // The caret stays behind what was typed or pasted.
    position = static_cast<int>(span.start + added.size());
  }
  accepted_ = input;
  return Acceptable;
}

bool KeyPressFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const QList<uint> typed = key->text().toUcs4();
  // Navigation and editing keys carry no character (or a control one that
  // the filters pass anyway); shortcuts with Ctrl are not typing.
  if (typed.size() != 1 || (key->modifiers() & Qt::ControlModifier) != 0) return false;
  const std::optional<char32_t> kept = filter_(typed.front());
  if (!kept) return true;
  if (*kept == typed.front()) return false;
  if (auto* edit = qobject_cast<QLineEdit*>(watched)) edit->insert(QString::fromUcs4(&*kept, 1));
  return true;
}

bool KeyReleaseCall::eventFilter(QObject*, QEvent* event) {
  // The widget has acted on the key's press by now: the release sees its effect.
  if (event->type() == QEvent::KeyRelease && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) call_();
  return false;
}

void AttachKeyFilter(QLineEdit* edit, const KeyFilter& filter, const bool* bypass) {
  edit->installEventFilter(new KeyPressFilter(filter, edit));
  edit->setValidator(new KeyFilterValidator(filter, edit->maxLength(), bypass, edit->text(), edit));
  edit->setMaxLength(QLineEdit().maxLength());
}

}  // namespace fleetburn::ui
