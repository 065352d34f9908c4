#pragma once
// Small pieces the sign-in, existing-session, About and sign-out screens share: the busy
// spinner, an SVG picture, the red warning header and the red-tinted message box. UI thread
// only.
#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QMargins;
class QTimer;
class QVBoxLayout;

namespace vader::ui {

class IWindowFacility;

// The frame of a screen pushed over another: an app bar with the back control and title, and a
// padded body column under it that stretches. Callers fill the body through layout.
struct PushedScreen {
  QWidget* body;
  QVBoxLayout* layout;
};
PushedScreen buildPushedScreen(QWidget* page, const QString& title, IWindowFacility& window,
                               std::function<void()> onBack);

// The busy indicator at the bottom of a pushed screen's body (hidden by its owner when idle).
QWidget* addPushedBusyIndicator(QVBoxLayout* layout, const QString& text, QWidget* body);

// Two equally wide buttons side by side, closing a screen's body (cancel-like one first).
void addTwoButtonRow(QVBoxLayout* layout, QWidget* left, QWidget* right);

class RoundedCard;

// A rounded pill of an icon with a label after it (the personalised badge, the signed-in user),
// kept as small as its content.
RoundedCard* buildIconPill(const QColor& fill, qreal radius, const QMargins& padding, const QString& icon,
                           int iconSize, QLabel* label, QWidget* parent);

// A white spinning arc. It only turns while shown (a cosmetic timer, no app logic hangs on it).
class Spinner : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(int size = 32, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QTimer* timer_;
  int angle_ = 0;
};

// A column of the spinner and a text under it ("Activating...").
QWidget* buildBusyIndicator(const QString& text, QWidget* parent = nullptr);

// The outlined report icon and a text next to it, both light red.
QWidget* buildWarningHeader(const QString& text, int pixelSize, QFont::Weight weight,
                            QWidget* parent = nullptr);

// A box tinted red (0x33D92D20), radius 8, holding content.
class RedTintBox : public QWidget {
  Q_OBJECT

 public:
  explicit RedTintBox(QWidget* content, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace vader::ui
