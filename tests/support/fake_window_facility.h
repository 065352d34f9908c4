/*
 * Models a window with plain in-memory fields: setters overwrite the matching field and append a
 * line to `ops`, while queries read the field and leave `ops` alone. Commands raise no event by
 * themselves; listeners are called when the test uses raise() or moveTo(). Two operations finish
 * through the scheduler, so their continuations run once the test lets the loop process its posted
 * tasks.
 */
#pragma once
// A window facility for UI tests: keeps the window's state, records every operation as a
// text ("setSize 375x500", "show", ...) and lets the test raise window events. Continuations
// (ensureInitialized, waitUntilReadyToShow) run on the next turn of the given loop, after the
// options have been applied in the order the real facility applies them.
#include <map>
#include <string>
#include <vector>

#include "apps/main_ui/utils/scheduler.h"
#include "apps/main_ui/utils/window_facility.h"

namespace vader::test {

class FakeWindowFacility : public vader::ui::IWindowFacility {
 public:
  // The loop is kept by reference and must outlive this object.
  explicit FakeWindowFacility(vader::ui::IScheduler& loop) : loop_(loop) {}

  // State, open to the test.
  bool fullScreen = false, maximized = false, minimized = false, focused = false;
  bool visible = false, closed = false, closable = true, resizable = true, skipTaskbar = false;
  bool alwaysOnTop = false, titleBarHidden = false, windowButtonVisible = true;
  double opacity = 1.0;
  std::string title;
  QSizeF size{800, 600};
  QPointF position{0, 0};
  vader::ui::WindowColor background;
  std::vector<std::string> ops;

  // Raises a window event to every listener, as the window manager does.
  void raise(vader::ui::WindowEvent event) {
    // Flags change before the dispatch, so a listener that asks isMinimized() or isFocused() gets
    // the new answer. Events other than these four leave the flags as they are.
    if (event == vader::ui::WindowEvent::kMinimised) minimized = true;
    if (event == vader::ui::WindowEvent::kRestored) minimized = false;
    if (event == vader::ui::WindowEvent::kFocused) focused = true;
    if (event == vader::ui::WindowEvent::kBlurred) focused = false;
    // Iterating over a copy lets a listener add or remove listeners during the call without
    // invalidating the loop. One removed midway is still called for this event, and one added
    // midway first hears the next.
    const auto copy = listeners_;
    for (const auto& [id, l] : copy) l(event);
  }
  void moveTo(const QPointF& p) {
    // Set before the event, so a listener reading getPosition() sees the new place. The move
    // leaves no line in `ops`.
    position = p;
    raise(vader::ui::WindowEvent::kMoved);
  }

  void ensureInitialized(std::function<void()> done) override {
    ops.push_back("ensureInitialized");
    loop_.post(std::move(done));
  }
  void waitUntilReadyToShow(const vader::ui::WindowOptions& o, std::function<void()> ready) override {
    ops.push_back("waitUntilReadyToShow");
    // The options are captured by value because the caller's reference may be gone when the task
    // runs. `this` is captured as a plain pointer, so the facility must live until the loop has
    // run the task.
    loop_.post([this, o, ready = std::move(ready)] {
      vader::ui::applyWindowOptions(*this, o);
      if (ready) ready();
    });
  }
  void setTitleBarStyle(bool hidden, bool buttons) override {
    titleBarHidden = hidden;
    windowButtonVisible = buttons;
    ops.push_back(std::string("setTitleBarStyle ") + (hidden ? "hidden" : "normal") +
                  (buttons ? " buttons" : " nobuttons"));
  }
  bool isFullScreen() const override { return fullScreen; }
  void setFullScreen(bool v) override {
    fullScreen = v;
    ops.push_back(std::string("setFullScreen ") + (v ? "true" : "false"));
  }
  bool isMaximized() const override { return maximized; }
  void unmaximize() override {
    maximized = false;
    ops.push_back("unmaximize");
  }
  bool isMinimized() const override { return minimized; }
  void restore() override {
    minimized = false;
    ops.push_back("restore");
  }
  void minimize() override {
    minimized = true;
    ops.push_back("minimize");
  }
  void setSize(const QSizeF& s) override {
    size = s;
    // The text drops fractions while `size` keeps them: 375.9 x 500 is recorded as "setSize
    // 375x500".
    ops.push_back("setSize " + std::to_string(static_cast<int>(s.width())) + "x" +
                  std::to_string(static_cast<int>(s.height())));
  }
  QSizeF getSize() const override { return size; }
  QPointF getPosition() const override { return position; }
  void setBackgroundColor(const vader::ui::WindowColor& c) override {
    background = c;
    ops.push_back("setBackgroundColor " + std::to_string(c.alpha) + "," + std::to_string(c.red) +
                  "," + std::to_string(c.green) + "," + std::to_string(c.blue));
  }
  void setSkipTaskbar(bool v) override {
    skipTaskbar = v;
    ops.push_back(std::string("setSkipTaskbar ") + (v ? "true" : "false"));
  }
  void setClosable(bool v) override {
    closable = v;
    ops.push_back(std::string("setClosable ") + (v ? "true" : "false"));
  }
  void setResizable(bool v) override {
    resizable = v;
    ops.push_back(std::string("setResizable ") + (v ? "true" : "false"));
  }
  void setOpacity(double v) override {
    opacity = v;
    // std::to_string prints six decimals, so 0.5 is recorded as "setOpacity 0.500000".
    ops.push_back("setOpacity " + std::to_string(v));
  }
  void setTitle(const std::string& t) override {
    title = t;
    ops.push_back("setTitle " + t);
  }
  void show() override {
    // Showing a minimized window goes through restore(), so `ops` gets "restore" and then "show";
    // otherwise just "show".
    if (minimized) restore();
    visible = true;
    focused = true;
    ops.push_back("show");
  }
  void focus() override {
    focused = true;
    ops.push_back("focus");
  }
  bool isFocused() const override { return focused; }
  void setAlwaysOnTop(bool v) override {
    alwaysOnTop = v;
    ops.push_back(std::string("setAlwaysOnTop ") + (v ? "true" : "false"));
  }
  void close() override {
    // Closing keeps the listeners registered and leaves `focused` as it was.
    closed = true;
    visible = false;
    ops.push_back("close");
  }
  void startDragging() override { ops.push_back("startDragging"); }

  ListenerId addListener(Listener l) override {
    // Ids count up from 1 and are not reused after a removal. Since the map is ordered by id,
    // raise() calls listeners in the order they were added.
    const ListenerId id = next_++;
    listeners_.emplace(id, std::move(l));
    return id;
  }
  // Erasing an id that is absent, or was removed before, has no effect.
  void removeListener(ListenerId id) override { listeners_.erase(id); }
  size_t listenerCount() const { return listeners_.size(); }

 private:
  vader::ui::IScheduler& loop_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_ = 1;
};

}  // namespace vader::test
