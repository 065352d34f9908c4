/*
 * Describes the attached screens as plain value copies, opens addresses of a few URL schemes, and
 * drives one top-level widget through Qt calls. The widget is held in a QPointer, which turns null
 * when the widget is destroyed, so the code that uses it tests it first and then does nothing or
 * returns an empty value. Window hints go through setFlag, which also restores visibility. In the
 * other direction, an event filter on the widget turns its events into signals. Since Qt GUI
 * objects are used directly, calls belong on the GUI thread.
 */
#include "apps/ui_engine/plugins.h"

#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWindowStateChangeEvent>

namespace vader::ui_engine {

namespace {
// A null screen, as primaryScreen() gives when none is attached, yields the defaults: empty name
// and rectangles, ratio 1.0, not primary.
ScreenDescription Describe(const QScreen* screen) {
  ScreenDescription d;
  if (!screen) return d;
  d.name = screen->name();
  d.geometry = screen->geometry();
  d.availableGeometry = screen->availableGeometry();
  d.devicePixelRatio = screen->devicePixelRatio();
  d.primary = screen == QGuiApplication::primaryScreen();
  return d;
}
}  // namespace

std::vector<ScreenDescription> ScreenInfoPlugin::screens() const {
  std::vector<ScreenDescription> out;
  for (const QScreen* screen : QGuiApplication::screens()) out.push_back(Describe(screen));
  return out;
}

ScreenDescription ScreenInfoPlugin::primaryScreen() const { return Describe(QGuiApplication::primaryScreen()); }

bool UrlLauncherPlugin::IsLaunchable(const QString& url) {
  QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid()) return false;
  // An address without a scheme, such as "example.com", has an empty one here and is refused, as
  // is "file".
  const QString scheme = parsed.scheme().toLower();
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool UrlLauncherPlugin::launch(const QString& url) const {
  if (!IsLaunchable(url)) return false;
  // Parsed in the same strict mode as the check, so what is opened is what was checked.
  return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

WindowManagerPlugin::WindowManagerPlugin(QWidget* window) : window_(window) {
  if (window_) window_->installEventFilter(this);
}

void WindowManagerPlugin::waitUntilReadyToShow(std::function<void()> fn) {
  // A zero timeout runs fn from the event loop, not inside this call; with this as context, it is
  // dropped if the plug-in is destroyed first.
  QTimer::singleShot(0, this, std::move(fn));
}

void WindowManagerPlugin::setTitle(const QString& title) { if (window_) window_->setWindowTitle(title); }
QString WindowManagerPlugin::title() const { return window_ ? window_->windowTitle() : QString(); }
void WindowManagerPlugin::show() { if (window_) window_->show(); }
void WindowManagerPlugin::hide() { if (window_) window_->hide(); }
void WindowManagerPlugin::focus() {
  if (!window_) return;
  window_->raise();
  window_->activateWindow();
}
bool WindowManagerPlugin::isVisible() const { return window_ && window_->isVisible(); }
void WindowManagerPlugin::setSize(QSize size) { if (window_) window_->resize(size); }
QSize WindowManagerPlugin::size() const { return window_ ? window_->size() : QSize(); }
void WindowManagerPlugin::setPosition(QPoint position) { if (window_) window_->move(position); }
QPoint WindowManagerPlugin::position() const { return window_ ? window_->pos() : QPoint(); }

void WindowManagerPlugin::setFlag(Qt::WindowType flag, bool on) {
  if (!window_) return;
  // Read before the change, so that a window that was hidden stays hidden.
  const bool visible = window_->isVisible();
  window_->setWindowFlag(flag, on);
  if (visible) window_->show();  // changing flags hides a window
}

void WindowManagerPlugin::setTitleBarHidden(bool hidden) { setFlag(Qt::FramelessWindowHint, hidden); }
void WindowManagerPlugin::setFullScreen(bool on) {
  if (!window_) return;
  if (on) window_->showFullScreen(); else window_->showNormal();
}
bool WindowManagerPlugin::isFullScreen() const { return window_ && window_->isFullScreen(); }
bool WindowManagerPlugin::isMaximized() const { return window_ && window_->isMaximized(); }
bool WindowManagerPlugin::isMinimized() const { return window_ && window_->isMinimized(); }
void WindowManagerPlugin::minimize() { if (window_) window_->showMinimized(); }
void WindowManagerPlugin::restore() { if (window_) window_->showNormal(); }
void WindowManagerPlugin::setBackgroundColor(const QColor& color) {
  if (!window_) return;
  QPalette palette = window_->palette();
  palette.setColor(QPalette::Window, color);
  window_->setPalette(palette);
  window_->setAutoFillBackground(true);
}
void WindowManagerPlugin::setSkipTaskbar(bool skip) { setFlag(Qt::Tool, skip); }
void WindowManagerPlugin::setClosable(bool closable) {
  // Stored before the window test in setFlag, so isClosable() gives the last request even when the
  // widget is gone.
  closable_ = closable;
  setFlag(Qt::WindowCloseButtonHint, closable);
}
void WindowManagerPlugin::setResizable(bool resizable) {
  if (!window_) return;
  if (resizable) {
    // Undoes setFixedSize, which sets minimum and maximum alike: a window fixed at 800x600 has
    // both at 800x600 until these two calls.
    window_->setMinimumSize(0, 0);
    window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    window_->setFixedSize(window_->size());
  }
}
void WindowManagerPlugin::setOpacity(double opacity) { if (window_) window_->setWindowOpacity(opacity); }
void WindowManagerPlugin::setAlwaysOnTop(bool on) { setFlag(Qt::WindowStaysOnTopHint, on); }

bool WindowManagerPlugin::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    switch (event->type()) {
      case QEvent::Move: emit moved(); break;
      case QEvent::WindowActivate: emit focused(); break;
      case QEvent::WindowDeactivate: emit blurred(); break;
      case QEvent::WindowStateChange: {
        auto* change = static_cast<QWindowStateChangeEvent*>(event);
        // The event carries only the old state, so the new one comes from the widget. Minimized is
        // tested first because a maximized window keeps that bit while minimized; bringing it back
        // then emits maximized, not restored. Going from full screen to normal emits nothing.
        const Qt::WindowStates now = window_->windowState();
        if (now & Qt::WindowMinimized) emit minimized();
        else if (now & Qt::WindowMaximized) emit maximized();
        else if (change->oldState() & (Qt::WindowMinimized | Qt::WindowMaximized)) emit restored();
        break;
      }
      default: break;
    }
  }
  // The base filter returns false, so the widget still gets the event.
  return QObject::eventFilter(watched, event);
}

}  // namespace vader::ui_engine
