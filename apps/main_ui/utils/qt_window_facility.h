#pragma once
// The window facility on the host's top-level window. Most operations go through the host's
// window-manager plug-in (the engine's "window_manager"); what the plug-in does not offer
// (focus state, system move, closing, a fixed size that changes) acts on the plug-in's window.
// The plug-in is registered after the UI code's entry has run, so it is attached later; until
// then the operations do nothing and the getters answer empty values. UI thread only.
#include <map>

#include <QObject>
#include <QPointer>

#include "apps/main_ui/utils/window_facility.h"

class QWidget;

namespace vader::ui_engine {
class EngineApi;
class WindowManagerPlugin;
}  // namespace vader::ui_engine

namespace vader::ui {

class QtWindowFacility : public QObject, public IWindowFacility {
  Q_OBJECT

 public:
  explicit QtWindowFacility(ui_engine::WindowManagerPlugin* plugin = nullptr, QObject* parent = nullptr);
  ~QtWindowFacility() override;

  // Attaches the plug-in (its window's events reach the listeners from now on).
  void attach(ui_engine::WindowManagerPlugin* plugin);
  // The engine's "window_manager" plug-in, or null when the host registered none.
  static ui_engine::WindowManagerPlugin* findPlugin(ui_engine::EngineApi& engine);
  QWidget* window() const;

  void ensureInitialized(std::function<void()> done) override;
  void waitUntilReadyToShow(const WindowOptions& options, std::function<void()> ready) override;
  void setTitleBarStyle(bool hidden, bool windowButtonVisible) override;
  bool isFullScreen() const override;
  void setFullScreen(bool fullScreen) override;
  bool isMaximized() const override;
  void unmaximize() override;
  bool isMinimized() const override;
  void restore() override;
  void minimize() override;
  void setSize(const QSizeF& size) override;
  QSizeF getSize() const override;
  QPointF getPosition() const override;
  void setBackgroundColor(const WindowColor& color) override;
  void setSkipTaskbar(bool skip) override;
  void setClosable(bool closable) override;
  void setResizable(bool resizable) override;
  void setOpacity(double opacity) override;
  void setTitle(const std::string& title) override;
  void show() override;
  void focus() override;
  bool isFocused() const override;
  void setAlwaysOnTop(bool onTop) override;
  void close() override;
  void startDragging() override;

  ListenerId addListener(Listener listener) override;
  void removeListener(ListenerId id) override;

 private slots:
  void onMoved();
  void onRestored();
  void onMinimized();
  void onMaximized();
  void onFocused();
  void onBlurred();

 private:
  void dispatch(WindowEvent event);
  QPointer<ui_engine::WindowManagerPlugin> plugin_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_ = 1;
  bool resizable_ = true;
};

}  // namespace vader::ui
