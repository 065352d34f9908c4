/*
 * Forwards window operations to the attached window-manager plug-in and passes its signals on to
 * registered listeners. attach makes the link; plugin_ clears itself when the plug-in is
 * destroyed, so the null check in an operation covers a plug-in not yet attached as well as one
 * already gone. Signals travel through the private slots into dispatch, which hands a WindowEvent
 * to the listeners in order of registration. resizable_ is mirrored here because setSize chooses
 * its route by it.
 */
#include "apps/main_ui/utils/qt_window_facility.h"

#include <cstring>

#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "apps/ui_engine/engine.h"
#include "apps/ui_engine/plugins.h"

namespace vader::ui {

QtWindowFacility::QtWindowFacility(ui_engine::WindowManagerPlugin* plugin, QObject* parent)
    : QObject(parent) {
  if (plugin) attach(plugin);
}

QtWindowFacility::~QtWindowFacility() = default;

ui_engine::WindowManagerPlugin* QtWindowFacility::findPlugin(ui_engine::EngineApi& engine) {
  ui_engine::PluginRegistrar* registrar = engine.registrar(ui_engine::kWindowManagerPlugin);
  if (!registrar || !registrar->plugin) return nullptr;
  // The host and this library each carry a copy of the engine's classes, so qobject_cast
  // (which compares meta-objects by address) cannot be used across them; the class name can.
  QObject* plugin = registrar->plugin;
  // The name must match exactly, so a derived class is turned down too. The static_cast below
  // relies on this test alone.
  if (std::strcmp(plugin->metaObject()->className(), "vader::ui_engine::WindowManagerPlugin") != 0) return nullptr;
  return static_cast<ui_engine::WindowManagerPlugin*>(plugin);
}

void QtWindowFacility::attach(ui_engine::WindowManagerPlugin* plugin) {
  // Drops all connections from the old plug-in to this object, so attaching the same plug-in twice
  // does not deliver its events twice. Passing null just detaches.
  if (plugin_) disconnect(plugin_, nullptr, this, nullptr);
  plugin_ = plugin;
  if (!plugin) return;
  // By name, for the same reason as in findPlugin.
  connect(plugin, SIGNAL(moved()), this, SLOT(onMoved()));
  connect(plugin, SIGNAL(restored()), this, SLOT(onRestored()));
  connect(plugin, SIGNAL(minimized()), this, SLOT(onMinimized()));
  connect(plugin, SIGNAL(maximized()), this, SLOT(onMaximized()));
  connect(plugin, SIGNAL(focused()), this, SLOT(onFocused()));
  connect(plugin, SIGNAL(blurred()), this, SLOT(onBlurred()));
}

QWidget* QtWindowFacility::window() const { return plugin_ ? plugin_->window() : nullptr; }

// done runs on a later turn of the loop, never inside this call, and not at all if this object is
// gone by then.
void QtWindowFacility::ensureInitialized(std::function<void()> done) {
  QTimer::singleShot(0, this, std::move(done));
}

// The options are copied into the closure because the caller's reference may have ended when it
// runs. Without a plug-in, applying them changes nothing but ready still runs, so a caller that
// continues from it is not left waiting.
void QtWindowFacility::waitUntilReadyToShow(const WindowOptions& o, std::function<void()> ready) {
  auto apply = [this, o, ready = std::move(ready)] {
    applyWindowOptions(*this, o);
    if (ready) ready();
  };
  if (plugin_) plugin_->waitUntilReadyToShow(std::move(apply));
  else QTimer::singleShot(0, this, std::move(apply));
}

void QtWindowFacility::setTitleBarStyle(bool hidden, bool /*windowButtonVisible*/) {
  // A frameless window has no buttons of its own: the app bar draws the minimise action.
  if (plugin_) plugin_->setTitleBarHidden(hidden);
}

bool QtWindowFacility::isFullScreen() const { return plugin_ && plugin_->isFullScreen(); }
void QtWindowFacility::setFullScreen(bool on) { if (plugin_) plugin_->setFullScreen(on); }
bool QtWindowFacility::isMaximized() const { return plugin_ && plugin_->isMaximized(); }
// The plug-in's restore also serves minimised windows, so it is called here just for a maximised
// one. A true isMaximized also means plugin_ is set.
void QtWindowFacility::unmaximize() { if (isMaximized()) plugin_->restore(); }
bool QtWindowFacility::isMinimized() const { return plugin_ && plugin_->isMinimized(); }
void QtWindowFacility::restore() { if (plugin_) plugin_->restore(); }
void QtWindowFacility::minimize() { if (plugin_) plugin_->minimize(); }

void QtWindowFacility::setSize(const QSizeF& size) {
  if (!plugin_) return;
  // Rounds to whole pixels: 400.5 x 300.2 becomes 401 x 300.
  const QSize s = size.toSize();
  // A window that may not be resized has a fixed size: that size moves with it.
  if (!resizable_ && window()) window()->setFixedSize(s);
  else plugin_->setSize(s);
}

QSizeF QtWindowFacility::getSize() const { return plugin_ ? QSizeF(plugin_->size()) : QSizeF(); }
QPointF QtWindowFacility::getPosition() const { return plugin_ ? QPointF(plugin_->position()) : QPointF(); }

// WindowColor holds alpha first while QColor takes it last, so the fields are passed by name and
// not in their declared order.
void QtWindowFacility::setBackgroundColor(const WindowColor& c) {
  if (plugin_) plugin_->setBackgroundColor(QColor(c.red, c.green, c.blue, c.alpha));
}
void QtWindowFacility::setSkipTaskbar(bool skip) { if (plugin_) plugin_->setSkipTaskbar(skip); }
void QtWindowFacility::setClosable(bool closable) {
  // The window's close hint only matters for a framed window; changing flags re-shows it.
  if (plugin_ && plugin_->isClosable() != closable) plugin_->setClosable(closable);
}
void QtWindowFacility::setResizable(bool resizable) {
  // Remembered even without a plug-in, since setSize reads it to choose between a fixed size and
  // an ordinary resize.
  resizable_ = resizable;
  if (plugin_) plugin_->setResizable(resizable);
}
void QtWindowFacility::setOpacity(double opacity) { if (plugin_) plugin_->setOpacity(opacity); }
void QtWindowFacility::setTitle(const std::string& title) {
  if (plugin_) plugin_->setTitle(QString::fromStdString(title));
}

void QtWindowFacility::show() {
  if (!plugin_) return;
  // Leaves the minimised state first; focus comes last because a window that is not shown cannot
  // become active.
  if (isMinimized()) restore();
  plugin_->show();
  plugin_->focus();
}

void QtWindowFacility::focus() { if (plugin_) plugin_->focus(); }
bool QtWindowFacility::isFocused() const { return window() && window()->isActiveWindow(); }
void QtWindowFacility::setAlwaysOnTop(bool onTop) { if (plugin_) plugin_->setAlwaysOnTop(onTop); }
void QtWindowFacility::close() { if (QWidget* w = window()) w->close(); }

void QtWindowFacility::startDragging() {
  QWidget* w = window();
  if (!w) return;
  // Needs a window manager; the offscreen platform answers false and nothing moves.
  if (QWindow* handle = w->windowHandle()) handle->startSystemMove();
}

IWindowFacility::ListenerId QtWindowFacility::addListener(Listener listener) {
  // Ids count up from 1 and are not reused, so removing an old id cannot hit a later listener.
  const ListenerId id = next_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}
void QtWindowFacility::removeListener(ListenerId id) { listeners_.erase(id); }

void QtWindowFacility::dispatch(WindowEvent event) {
  // A listener may add or remove listeners while it runs, which could invalidate iteration over
  // the map itself. The copy fixes the round: one added now waits for the next event, and one
  // removed by an earlier listener is skipped by the count check.
  const auto copy = listeners_;
  for (const auto& [id, l] : copy)
    if (listeners_.count(id)) l(event);
}

void QtWindowFacility::onMoved() { dispatch(WindowEvent::kMoved); }
void QtWindowFacility::onRestored() { dispatch(WindowEvent::kRestored); }
void QtWindowFacility::onMinimized() { dispatch(WindowEvent::kMinimised); }
void QtWindowFacility::onMaximized() { dispatch(WindowEvent::kMaximised); }
void QtWindowFacility::onFocused() { dispatch(WindowEvent::kFocused); }
void QtWindowFacility::onBlurred() { dispatch(WindowEvent::kBlurred); }

}  // namespace vader::ui
