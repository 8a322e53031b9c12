/*
 * Both controls report the keyboard modifiers with their signal and then pass the event on to the
 * base class. TShape signals on every press. TClickLabel remembers a left press and signals only
 * on a left release inside its own rectangle.
 */
#include "hidden_controls.h"

#include <QMouseEvent>

namespace fleetburn::ui {

TShape::TShape(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::NoFrame);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Button);
}

void TShape::mousePressEvent(QMouseEvent* event) {
  emit mouseDown(event->modifiers());
  QFrame::mousePressEvent(event);
}

TClickLabel::TClickLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void TClickLabel::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  QLabel::mousePressEvent(event);
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the label, or a release without a left press first, reports nothing.
  // pressed_ is cleared either way, so a later stray release cannot fire.
  const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  if (click) emit clicked(event->modifiers());
  QLabel::mouseReleaseEvent(event);
}

}  // namespace fleetburn::ui
