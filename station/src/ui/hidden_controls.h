#pragma once
// Controls that act on a click with the keyboard modifiers held at the time:
// the invisible shape whose Ctrl+press enters the special mode, and a label
// that acts on a Ctrl+click.

#include <QFrame>
#include <QLabel>

namespace fleetburn::ui {

// A plain shape in the face colour; reports every mouse press.
class TShape : public QFrame {
  Q_OBJECT

 public:
  explicit TShape(QWidget* parent = nullptr);

 signals:
  void mouseDown(Qt::KeyboardModifiers modifiers);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

// A label that reports a click: a press and a release over it, with the
// modifiers held at the release.
class TClickLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TClickLabel(const QString& text, QWidget* parent = nullptr);

 signals:
  void clicked(Qt::KeyboardModifiers modifiers);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool pressed_ = false;
};

}  // namespace fleetburn::ui
