#pragma once
// The window manager as the UI code uses it: the one frameless main window. The Qt
// implementation acts on the window on the GUI thread; tests use a recording fake
// (tests/support/fake_window_facility.h). UI thread only. Operations that the original
// platform completes later take a continuation; the others act at once.
#include <cstdint>
#include <functional>
#include <string>

#include <QPointF>
#include <QSizeF>

namespace vader::ui {

enum class WindowEvent { kMoved, kRestored, kMinimised, kMaximised, kFocused, kBlurred };

struct WindowColor {
  uint8_t alpha = 255, red = 0, green = 0, blue = 0;
  bool operator==(const WindowColor&) const = default;
};

struct WindowOptions {
  QSizeF size;  // logical pixels
  bool center = false;
  WindowColor backgroundColor;
  bool skipTaskbar = false;
  bool titleBarHidden = true;
  bool windowButtonVisible = false;
  bool operator==(const WindowOptions&) const = default;
};

class IWindowFacility {
 public:
  using Listener = std::function<void(WindowEvent)>;
  using ListenerId = uint64_t;
  virtual ~IWindowFacility() = default;

  virtual void ensureInitialized(std::function<void()> done) = 0;
  // Once the native window can be shown: applies the options, then runs ready.
  virtual void waitUntilReadyToShow(const WindowOptions& options, std::function<void()> ready) = 0;
  virtual void setTitleBarStyle(bool hidden, bool windowButtonVisible) = 0;
  virtual bool isFullScreen() const = 0;
  virtual void setFullScreen(bool fullScreen) = 0;
  virtual bool isMaximized() const = 0;
  virtual void unmaximize() = 0;
  virtual bool isMinimized() const = 0;
  virtual void restore() = 0;
  virtual void minimize() = 0;
  // Keeps the position; no animation.
  virtual void setSize(const QSizeF& size) = 0;
  virtual QSizeF getSize() const = 0;
  virtual QPointF getPosition() const = 0;
  virtual void setBackgroundColor(const WindowColor& color) = 0;
  virtual void setSkipTaskbar(bool skip) = 0;
  virtual void setClosable(bool closable) = 0;
  virtual void setResizable(bool resizable) = 0;
  virtual void setOpacity(double opacity) = 0;
  virtual void setTitle(const std::string& title) = 0;
  // Restores first when minimised; the window becomes active.
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual bool isFocused() const = 0;
  virtual void setAlwaysOnTop(bool onTop) = 0;
  // Closing the main window ends the app.
  virtual void close() = 0;
  // Moves the frameless window with the pointer (a drag on the title area).
  virtual void startDragging() = 0;

  virtual ListenerId addListener(Listener listener) = 0;
  virtual void removeListener(ListenerId id) = 0;
};

// What waitUntilReadyToShow does once the window can be shown, in this order: the title bar
// style; out of full screen, maximised and minimised; the size (an empty size keeps the current
// one); the background colour; the taskbar entry.
void applyWindowOptions(IWindowFacility& window, const WindowOptions& options);

}  // namespace vader::ui
