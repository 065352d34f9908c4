#pragma once
// Small pieces of the signed-in screens (home, update notice, navigation): rounded cards.
// UI thread only.
#include <functional>

#include <QAbstractButton>
#include <QColor>
#include <QString>

namespace vader::ui {

// A filled rounded rectangle holding other widgets; corners of the top and bottom edge may
// differ (cards stacked into one group). Optionally tappable: onTap on a left click.
class RoundedCard : public QWidget {
  Q_OBJECT

 public:
  RoundedCard(const QColor& color, qreal topRadius, qreal bottomRadius, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  QColor color() const { return color_; }
  void setRadii(qreal top, qreal bottom);
  void setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QColor color_;
  qreal top_, bottom_;
  std::function<void()> onTap_;
};

}  // namespace vader::ui
