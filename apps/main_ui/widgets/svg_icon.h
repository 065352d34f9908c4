/*
 * Draws one SVG asset, loaded once at construction and stretched to the widget's fixed size at
 * each paint.
 */
#pragma once
// A fixed-size picture from the app's SVG assets.
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>

#include "apps/main_ui/widgets/common_widgets.h"

namespace vader::ui {

class SvgIcon : public QWidget {
 public:
  SvgIcon(const QString& asset, QSize size, QWidget* parent = nullptr)
      : QWidget(parent), renderer_(assetPath(asset), this) {
    setFixedSize(size);
    // Clicks go to the widget beneath, so an icon laid on a tappable card does not block its tap.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  bool isValid() const { return renderer_.isValid(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    renderer_.render(&p, QRectF(rect()));
  }

 private:
  QSvgRenderer renderer_;
};

}  // namespace vader::ui
