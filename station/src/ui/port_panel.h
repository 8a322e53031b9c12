#pragma once
// One port's panel on the port board: its result caption, the serial number
// and unique ID edits, the detail button, two gauges and the cycle counter.
// The board model drives it through plain setters; the button and the mouse
// tell which port they belong to.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>

#include "board_geometry.h"
#include "station/cycle_gauge.h"

namespace fleetburn::ui {

class PortPanel : public QFrame {
  Q_OBJECT

 public:
  // Object names are the control names with the port index appended
  // ("PortPanel0", "PortLEdit0", ...); the labels show port number index + 1.
  PortPanel(int portIndex, const PanelTemplate& layout, QWidget* parent);

  int portIndex() const { return portIndex_; }

  void setCaption(const QString& text);
  QString caption() const;
  void setBackground(const QColor& colour);
  QColor background() const;
  void setSerialText(const QString& text);
  void setUidText(const QString& text);
  void setGauge(int percent);
  void setGaugeVisible(bool visible);
  void setCounterText(const QString& text);
  // The second gauge and the cycle label, as the read/write test drives them.
  void setCycleGauge(const CycleGauge& cycle);
  void setShown(bool shown);

  QLineEdit* PortLEdit = nullptr;
  QLineEdit* PortLEditWWN = nullptr;
  QPushButton* PortBitBtn = nullptr;
  QProgressBar* PortCGuage = nullptr;
  QProgressBar* PortCGuageP = nullptr;
  QLabel* PortCycleCounterLabel = nullptr;

 signals:
  void detailRequested(int portIndex);  // the "?" button
  // Any mouse button down on the panel, the cursor moving while one is held,
  // and its release; each with the cursor's place on the screen.
  void pressed(int portIndex, QPoint globalPos);
  void moved(int portIndex, QPoint globalPos);
  void released(int portIndex, QPoint globalPos);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QLineEdit* addLabelledEdit(const QString& name, const QString& label, const Rect& at);

  int portIndex_;
  QLabel* caption_ = nullptr;
};

}  // namespace fleetburn::ui
