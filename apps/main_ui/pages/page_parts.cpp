/*
 * Builds the layout pieces that several screens share and paints two small widgets, the spinner
 * and the tinted box. The builders parent what they create to the widget passed in, so Qt's
 * ownership cleans up, and they return the parts a caller still needs to fill, show or hide. The
 * spinner starts and stops its own timer as it is shown and hidden, so owners control it by
 * visibility alone.
 */
#include "apps/main_ui/pages/page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/shell_widgets.h"

namespace vader::ui {

// Installs the page's top-level layout, so the page must not have one yet. The returned body and
// layout belong to the page.
PushedScreen buildPushedScreen(QWidget* page, const QString& title, IWindowFacility& window,
                               std::function<void()> onBack) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  AppBarOptions bar;
  bar.title = title;
  bar.backButton = true;
  bar.titleSpacing = 0;
  bar.onBack = std::move(onBack);
  column->addWidget(buildCommonAppBar(bar, window, page));

  auto* body = new QWidget(page);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(16, 8, 16, 16);
  layout->setSpacing(16);
  column->addWidget(body, 1);
  return {body, layout};
}

QWidget* addPushedBusyIndicator(QVBoxLayout* layout, const QString& text, QWidget* body) {
  QWidget* busy = buildBusyIndicator(text, body);
  busy->setObjectName(QStringLiteral("busyIndicator"));
  layout->addWidget(busy, 0, Qt::AlignHCenter);
  return busy;
}

void addTwoButtonRow(QVBoxLayout* layout, QWidget* left, QWidget* right) {
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  // Equal stretch factors share the width evenly, whatever the button texts.
  row->addWidget(left, 1);
  row->addWidget(right, 1);
  layout->addLayout(row);
}

RoundedCard* buildIconPill(const QColor& fill, qreal radius, const QMargins& padding, const QString& icon,
                           int iconSize, QLabel* label, QWidget* parent) {
  auto* pill = new RoundedCard(fill, radius, radius, parent);
  auto* row = new QHBoxLayout(pill);
  row->setContentsMargins(padding);
  row->setSpacing(6);
  row->addWidget(new SvgPicture(icon, iconSize, 0, pill));
  // Adding the label to the row also makes it a child of the pill, so callers may create it
  // without a parent.
  row->addWidget(label);
  pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return pill;
}

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  setFixedSize(size, size);
  // Clicks pass through to whatever lies beneath the spinner.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // About 12 steps a second: smooth enough for an indicator, cheap while the UI waits.
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    // Steps of 30 degrees close the circle after 12 ticks, so at 80 ms a turn takes 960 ms. The
    // modulo keeps the angle below 360.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A 32 pixel spinner gets a 3.2 pixel pen, and sizes under 20 stay at 2. Insetting by a full pen
  // width keeps the stroke and its round caps inside the widget.
  const qreal pen = std::max(2.0, width() / 10.0);
  p.setPen(QPen(Qt::white, pen, Qt::SolidLine, Qt::RoundCap));
  const QRectF r = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
  // Qt angles are in 1/16 degree, counter-clockwise; the arc turns clockwise.
  p.drawArc(r, -angle_ * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

QWidget* buildBusyIndicator(const QString& text, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(new Spinner(32, box), 0, Qt::AlignHCenter);
  auto* label = makeLabel(text, 14, QFont::Normal, Qt::white, box);
  label->setAlignment(Qt::AlignCenter);
  column->addWidget(label, 0, Qt::AlignHCenter);
  return box;
}

QWidget* buildWarningHeader(const QString& text, int pixelSize, QFont::Weight weight,
                            QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  // The icon is 6 pixels larger than the text, 20 for 14 pixel text, and is aligned to the top so
  // it stays beside the first line when the text wraps.
  auto* icon = new SvgPicture(QStringLiteral("assets/icons/report.svg"), pixelSize + 6, 0, row);
  icon->setObjectName(QStringLiteral("reportIcon"));
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto* label = makeLabel(text, pixelSize, weight, kWarningText, row);
  label->setWordWrap(true);
  layout->addWidget(label, 1);
  return row;
}

RedTintBox::RedTintBox(QWidget* content, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  // The layout makes the content a child of the box, which then owns it.
  layout->addWidget(content);
}

void RedTintBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kRedTint);
  p.drawRoundedRect(QRectF(rect()), 8, 8);
}

}  // namespace vader::ui
