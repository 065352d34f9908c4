#pragma once
// Small pieces of the signed-in screens (home, update notice, navigation): SVG pictures that
// may be tap targets, and rounded cards. UI thread only.
#include <functional>

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QSvgRenderer>

namespace vader::ui {

// A picture drawn from one of the app's SVG assets, scaled down to fit its box; a tap target
// (clicked()) only when made tappable.
class SvgPicture : public QAbstractButton {
  Q_OBJECT

 public:
  // asset as "assets/icons/home.svg"; size of the drawn picture; padding around it.
  SvgPicture(const QString& asset, int size, int padding = 0, QWidget* parent = nullptr);
  void setAsset(const QString& asset);
  QString asset() const { return asset_; }
  // A picture that is no tap target lets presses through to what holds it.
  void setTappable(bool tappable);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString asset_;
  QSvgRenderer renderer_;
  int padding_;
};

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
