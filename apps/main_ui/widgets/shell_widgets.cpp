#include "apps/main_ui/widgets/shell_widgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "apps/main_ui/widgets/common_widgets.h"

namespace vader::ui {

SvgPicture::SvgPicture(const QString& asset, int size, int padding, QWidget* parent)
    : QAbstractButton(parent), asset_(asset), renderer_(assetPath(asset)), padding_(padding) {
  setFixedSize(size + 2 * padding, size + 2 * padding);
  setFocusPolicy(Qt::NoFocus);
  setTappable(false);
}

void SvgPicture::setAsset(const QString& asset) {
  if (asset == asset_) return;
  asset_ = asset;
  renderer_.load(assetPath(asset));
  update();
}

void SvgPicture::setTappable(bool tappable) {
  setAttribute(Qt::WA_TransparentForMouseEvents, !tappable);
  setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void SvgPicture::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(padding_, padding_, -padding_, -padding_);
  // Keep the picture's proportions inside the box.
  QSizeF natural = renderer_.defaultSize();
  if (natural.isEmpty()) natural = box.size();
  const QSizeF fitted = natural.scaled(box.size(), Qt::KeepAspectRatio);
  const QRectF target(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
  renderer_.render(&p, target);
}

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
  QWidget::mouseReleaseEvent(e);
}

}  // namespace vader::ui
