/*
 * Paints a filled card whose top and bottom corner pairs have separate radii, and turns a left
 * release inside it into a callback. The setters only store values and schedule a repaint; the
 * outline is built afresh in each paint.
 */
#include "apps/main_ui/widgets/shell_widgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "apps/main_ui/widgets/common_widgets.h"

namespace vader::ui {

RoundedCard::RoundedCard(const QColor& color, qreal topRadius, qreal bottomRadius, QWidget* parent)
    : QWidget(parent), color_(color), top_(topRadius), bottom_(bottomRadius) {
  setAttribute(Qt::WA_StyledBackground, false);
}

void RoundedCard::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void RoundedCard::setRadii(qreal top, qreal bottom) {
  top_ = top;
  bottom_ = bottom;
  update();
}

void RoundedCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect();
  QPainterPath path;
  // The outline runs clockwise from the end of the top-left curve. Each corner is one quadratic
  // curve with its control point on the rectangle's corner, so a radius of 0 gives a square
  // corner.
  path.moveTo(r.left() + top_, r.top());
  path.lineTo(r.right() - top_, r.top());
  path.quadTo(r.right(), r.top(), r.right(), r.top() + top_);
  path.lineTo(r.right(), r.bottom() - bottom_);
  path.quadTo(r.right(), r.bottom(), r.right() - bottom_, r.bottom());
  path.lineTo(r.left() + bottom_, r.bottom());
  path.quadTo(r.left(), r.bottom(), r.left(), r.bottom() - bottom_);
  path.lineTo(r.left(), r.top() + top_);
  path.quadTo(r.left(), r.top(), r.left() + top_, r.top());
  p.fillPath(path, color_);
}

void RoundedCard::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && onTap_ && rect().contains(e->position().toPoint())) {
    e->accept();
    onTap_();
    return;
  }
  // Reached for other buttons, a release outside the card or no callback; QWidget ignores the
  // event, so a parent can still handle it.
  QWidget::mouseReleaseEvent(e);
}

}  // namespace vader::ui
