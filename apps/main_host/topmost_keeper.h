#pragma once
// Keeps the widget above other programs' windows: when another process's window becomes the
// active one (the root's _NET_ACTIVE_WINDOW changes), a 100 ms timer starts (a further change
// restarts it); when it fires with the widget visible, the widget is raised and the timer
// stops, otherwise it fires again every 100 ms until the widget is visible. X11 only: where no
// X display is open (Wayland, offscreen) it does nothing but keep the stays-on-top hint.
#include <QObject>
#include <QTimer>

#include <memory>

class QSocketNotifier;
class QWidget;

namespace vader::host {

class X11Windows;

class TopmostKeeper : public QObject {
  Q_OBJECT
 public:
  static constexpr int kRaiseDelayMs = 100;

  // `target` outlives the keeper (it is the keeper's parent in the host).
  explicit TopmostKeeper(QWidget* target);
  ~TopmostKeeper() override;

  bool Watching() const { return x11_ != nullptr; }

 private:
  void OnX11Events();
  void OnTimer();

  QWidget* target_;
  std::unique_ptr<X11Windows> x11_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer timer_;
};

}  // namespace vader::host
