/*
 * Hands close and resize events of a form's window to its peer and paints a check box that can be
 * mirrored. A close is refused towards Qt and passed on as a request; a resize lets the peer lay
 * out the window again. One flag steers both painting and click area of the check box.
 */
#include "platform/qt/QtWidgets.h"

#include <QCloseEvent>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

#include "platform/qt/QtFormPeer.h"

namespace qt_backend {

void FormWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  peer_.CloseRequested();
}

void FormWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  peer_.LayoutWindow();
}

void CheckBox::SetBoxAtRight(bool right) {
  if (right != boxAtRight_) {
    boxAtRight_ = right;
    update();
  }
}

void CheckBox::paintEvent(QPaintEvent* event) {
  if (!boxAtRight_) {
    QCheckBox::paintEvent(event);
    return;
  }
  QStylePainter p(this);
  QStyleOptionButton opt;
  initStyleOption(&opt);

  const int iw = style()->pixelMetric(QStyle::PM_IndicatorWidth, &opt, this);
  const int ih = style()->pixelMetric(QStyle::PM_IndicatorHeight, &opt, this);
  const int spacing = style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &opt, this);

  QStyleOptionButton box = opt;
  // At a width of 100, with a 16 pixel indicator and a spacing of 6, the box starts at x = 84 and
  // the label keeps the first 78 pixels.
  box.rect = QRect(width() - iw, (height() - ih) / 2, iw, ih);
  p.drawPrimitive(QStyle::PE_IndicatorCheckBox, box);

  QStyleOptionButton label = opt;
  // A control narrower than box and spacing gets an empty label, not a negative width.
  label.rect = QRect(0, 0, qMax(0, width() - iw - spacing), height());
  p.drawControl(QStyle::CE_CheckBoxLabel, label);

  if (opt.state & QStyle::State_HasFocus) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    const QRect textRect = fontMetrics().boundingRect(
        label.rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, text());
    focus.rect = textRect.adjusted(-1, 0, 1, 0).intersected(rect());
    p.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}

bool CheckBox::hitButton(const QPoint& pos) const {
  // The whole control answers a click, caption included.
  return boxAtRight_ ? rect().contains(pos) : QCheckBox::hitButton(pos);
}

}  // namespace qt_backend
