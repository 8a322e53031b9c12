/*
 * Builds one port's framed panel from a PanelTemplate's rectangles and gives the board plain
 * setters over its children. The constructor creates the caption, two read-only labelled edits,
 * the detail button, the main gauge, a hidden second gauge and the cycle label, then hides the
 * whole panel. setCycleGauge drives the second gauge and the label together. Clicks, presses,
 * moves and releases leave as signals tagged with portIndex_.
 */
#include "port_panel.h"

#include <QMouseEvent>
#include <QPalette>

#include <algorithm>
#include <cstdint>

namespace fleetburn::ui {
namespace {

QRect ToQRect(const Rect& rect) { return QRect(rect.left, rect.top, rect.width, rect.height); }

// Name plus decimal index: Indexed("PortLEdit", 0) gives "PortLEdit0".
QString Indexed(const char* name, int index) { return QString::fromLatin1(name) + QString::number(index); }

// Pixels left free between a label's right edge and its edit.
constexpr int kLabelGap = 1;

}  // namespace

PortPanel::PortPanel(int portIndex, const PanelTemplate& layout, QWidget* parent)
    : QFrame(parent), portIndex_(portIndex) {
  setObjectName(Indexed("PortPanel", portIndex));
  setFrameShape(QFrame::Panel);
  setFrameShadow(QFrame::Raised);
  // Without this, the Window colour that setBackground sets would not be painted.
  setAutoFillBackground(true);
  resize(layout.panel.width, layout.panel.height);

  // The caption stands where the designed panel draws it: left-justified in
  // the free band between the edits and the gauges.
  caption_ = new QLabel(this);
  QFont captionFont = caption_->font();
  captionFont.setBold(true);
  captionFont.setPixelSize(layout.captionPixelSize);
  caption_->setFont(captionFont);
  // The band runs from 2 px under the UID edit to 4 px above the gauge and ends 2 px short of the
  // detail button. With the edit ending at 40 and the gauge at 70, the caption is 24 px high from
  // y 42.
  const int captionTop = layout.wwnEdit.bottom() + 2;
  caption_->setGeometry(6, captionTop, layout.detailButton.left - 8, layout.gauge.top - captionTop - 4);
  caption_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  caption_->setWordWrap(true);

  const QString number = QString::number(portIndex + 1);
  PortLEdit = addLabelledEdit(Indexed("PortLEdit", portIndex), "Port" + number + ":SN", layout.snEdit);
  PortLEditWWN = addLabelledEdit(Indexed("PortLEditWWN", portIndex), "Port" + number + ":WWN UID", layout.wwnEdit);
  // Only the serial edit takes the button colour as its field background; the UID edit keeps the
  // default.
  QPalette faced = PortLEdit->palette();
  faced.setColor(QPalette::Base, palette().color(QPalette::Button));
  PortLEdit->setPalette(faced);

  PortBitBtn = new QPushButton("?", this);
  PortBitBtn->setObjectName(Indexed("PortBitBtn", portIndex));
  PortBitBtn->setGeometry(ToQRect(layout.detailButton));
  // The lambda adds the port index that the click itself does not carry.
  connect(PortBitBtn, &QPushButton::clicked, this, [this] { emit detailRequested(portIndex_); });

  PortCGuage = new QProgressBar(this);
  PortCGuage->setObjectName(Indexed("PortCGuage", portIndex));
  PortCGuage->setGeometry(ToQRect(layout.gauge));
  PortCGuage->setRange(0, 100);
  PortCGuage->setValue(0);
  PortCGuage->setTextVisible(false);

  PortCGuageP = new QProgressBar(this);
  PortCGuageP->setObjectName(Indexed("PortCGuageP", portIndex));
  PortCGuageP->setGeometry(ToQRect(layout.secondGauge));
  PortCGuageP->setRange(0, 100);
  PortCGuageP->setValue(0);
  PortCGuageP->setTextVisible(false);
  QPalette purple = PortCGuageP->palette();
  purple.setColor(QPalette::Highlight, QColor(128, 0, 128));
  PortCGuageP->setPalette(purple);
  // Stays hidden until setCycleGauge is given a cycle whose shown flag is set.
  PortCGuageP->hide();

  PortCycleCounterLabel = new QLabel(this);
  PortCycleCounterLabel->setObjectName(Indexed("PortCycleCounterLabel", portIndex));
  PortCycleCounterLabel->setGeometry(ToQRect(layout.cycleCounter));

  // The panel starts hidden; setShown makes it visible.
  hide();
}

QLineEdit* PortPanel::addLabelledEdit(const QString& name, const QString& label, const Rect& at) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(name);
  edit->setGeometry(ToQRect(at));
  edit->setReadOnly(true);
  auto* text = new QLabel(label, this);
  text->setObjectName(name + "Label");
  QFont small = text->font();
  small.setPixelSize(10);
  text->setFont(small);
  // The label spans from x 1 to kLabelGap px before the edit. With the edit at x 60, it is 58 px
  // wide, covering 1 to 58 and leaving pixel 59 free.
  text->setGeometry(1, at.top, at.left - kLabelGap - 1, at.height);
  text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The buddy takes focus to the edit when the label's mnemonic is used.
  text->setBuddy(edit);
  return edit;
}

void PortPanel::setCaption(const QString& text) { caption_->setText(text); }

QString PortPanel::caption() const { return caption_->text(); }

void PortPanel::setBackground(const QColor& colour) {
  QPalette shade = palette();
  shade.setColor(QPalette::Window, colour);
  setPalette(shade);
}

QColor PortPanel::background() const { return palette().color(QPalette::Window); }

void PortPanel::setSerialText(const QString& text) { PortLEdit->setText(text); }

void PortPanel::setUidText(const QString& text) { PortLEditWWN->setText(text); }

void PortPanel::setGauge(int percent) { PortCGuage->setValue(percent); }

void PortPanel::setGaugeVisible(bool visible) { PortCGuage->setVisible(visible); }

void PortPanel::setCounterText(const QString& text) { PortCycleCounterLabel->setText(text); }

void PortPanel::setCycleGauge(const CycleGauge& cycle) {
  // A range of 0 to 0 would make the bar a busy indicator; an empty range stays an empty bar.
  PortCGuageP->setRange(0, std::max(cycle.maximum, 1));
  PortCGuageP->setValue(cycle.position);
  const std::uint32_t rgb = BgrToRgb(cycle.colour);
  QPalette chunk = PortCGuageP->palette();
  // Unpacks 0xRRGGBB: 0x112233 gives red 0x11, green 0x22 and blue 0x33.
  chunk.setColor(QPalette::Highlight, QColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                                             static_cast<int>(rgb & 0xFF)));
  PortCGuageP->setPalette(chunk);
  // The gauge and the counter label are shown or hidden together.
  PortCGuageP->setVisible(cycle.shown);
  PortCycleCounterLabel->setText(QString::fromStdString(cycle.label));
  PortCycleCounterLabel->setVisible(cycle.shown);
}

void PortPanel::setShown(bool shown) { setVisible(shown); }

void PortPanel::mousePressEvent(QMouseEvent* event) {
  // Screen coordinates make positions from different panels comparable.
  emit pressed(portIndex_, event->globalPosition().toPoint());
  // Accepting keeps the event from propagating to the parent widget.
  event->accept();
}

// Without mouse tracking, moves come only while a button is held.
void PortPanel::mouseMoveEvent(QMouseEvent* event) {
  emit moved(portIndex_, event->globalPosition().toPoint());
  event->accept();
}

void PortPanel::mouseReleaseEvent(QMouseEvent* event) {
  emit released(portIndex_, event->globalPosition().toPoint());
  event->accept();
}

}  // namespace fleetburn::ui
