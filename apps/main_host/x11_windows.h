#pragma once
// Top-level windows of an X11 display as the host needs them: the foreground window with its
// class, title and visibility; finding a window by title and bringing it forward. Each object
// opens its own connection (DISPLAY), so it can be used from any one thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vader::host {

struct X11WindowInfo {
  uint32_t id = 0;
  std::string className;  // the class part of WM_CLASS
  std::string title;      // _NET_WM_NAME (UTF-8), else WM_NAME as read
  bool viewable = false;  // map state IsViewable
};

class X11Windows {
 public:
  // None when no X display can be opened (Wayland without X, offscreen, no DISPLAY).
  static std::unique_ptr<X11Windows> Open(const char* display = nullptr);
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  // The root's _NET_ACTIVE_WINDOW; none when unset or 0.
  std::optional<X11WindowInfo> ActiveWindow();
  std::optional<X11WindowInfo> Describe(uint32_t window);
  // The top-level windows (_NET_CLIENT_LIST, or the root's children when no window manager
  // keeps that list).
  std::vector<uint32_t> TopLevelWindows();
  // The window manager's _NET_CLIENT_LIST (empty without one that keeps it).
  std::vector<uint32_t> ClientList();
  // The window's children from the bottom of the stack to the top.
  std::vector<uint32_t> Children(uint32_t window);
  // A window whose title is exactly title: a listed client, else a window at the root or one
  // level below it (a client inside a window manager's frame, or a withdrawn window).
  std::optional<uint32_t> FindByTitle(const std::string& title);
  // Puts the window on top of its siblings (a window manager may decide otherwise).
  void Raise(uint32_t window);
  // Raises the window and asks the window manager to activate it. With `restore` a minimised
  // or hidden window is mapped first; without it, a window that is not viewable (minimised, or
  // hidden by its own program) is left as it is: mapping it behind its program's back would
  // show it while the program still takes it for hidden.
  void Activate(uint32_t window, bool restore);
  // The process that owns the window (_NET_WM_PID); none when the window does not say.
  std::optional<int> WindowPid(uint32_t window);
  // Asks for the root's property changes on this connection; then ConnectionFd() becomes
  // readable when one arrives and TakeActiveWindowChanges() tells whether _NET_ACTIVE_WINDOW
  // was among them (it reads every queued event).
  void WatchActiveWindow();
  int ConnectionFd();
  bool TakeActiveWindowChanges();
  // The root's children from the bottom of the stack to the top.
  std::vector<uint32_t> StackingOrder();
  // The theme variant the window asks its decorations for (_GTK_THEME_VARIANT, "dark"); an
  // empty text removes it.
  void SetThemeVariant(uint32_t window, const std::string& variant);
  // A text property of the window (STRING or UTF8_STRING); none when absent.
  std::optional<std::string> TextProperty(uint32_t window, const std::string& name);
  // For tests without a window manager: sets the root's _NET_ACTIVE_WINDOW.
  void SetActiveWindow(uint32_t window);
  // The first icon of _NET_WM_ICON as width, height and ARGB pixels (empty when none).
  std::vector<uint32_t> WindowIcon(uint32_t window);

 private:
  struct Impl;
  explicit X11Windows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vader::host
