#pragma once
// The taskbar overlay (a badge painted onto the window icon: this desktop has no overlay API)
// and the check whether the foreground window lets the widget show.
#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <set>
#include <string>

#include "apps/native_api/types.h"

namespace vader::host {

inline constexpr const char* kMainWindowTitle = "Vader Desktop Application";
inline constexpr const char* kWindowClassName = "VaderWindowClass";

class TaskbarOverlay {
 public:
  // window may be null (then the active window, then the main window by title, is used).
  // Icons: "<iconFolder>/vader_on.ico" and "vader_off.ico"; a missing file leaves that
  // overlay unavailable.
  TaskbarOverlay(QWidget* window, const std::string& iconFolder);
  // False when no GUI application runs, no target window is found, the type's icon is
  // missing, or the value is no overlay type.
  bool SetOverlay(vader_api::TaskbarOverlayType type);
  const QIcon& onIcon() const { return on_; }

 private:
  QWidget* Target() const;
  QPointer<QWidget> window_;
  QIcon on_;
  QIcon off_;
  // The icon each window had before the first badge, to put back for kNone.
  std::optional<QIcon> base_;
};

// The icon folder of a program: "<exe folder>/data/<assetFolder>/assets/icons".
std::string IconFolder(const std::string& exeFolder, const std::string& assetFolder);

struct ForegroundWindow {
  std::string className;  // as read; may be any bytes
  std::string title;
  bool visible = false;
};

// Where the foreground window is read from (X11 on a desktop session).
class ForegroundSource {
 public:
  virtual ~ForegroundSource() = default;
  // None when there is no foreground window (or it cannot be known).
  virtual std::optional<ForegroundWindow> Foreground() = 0;
};

// The shell's classes and the suite's own: a window of one of these never lets the widget show.
const std::set<std::string>& ExcludedForegroundClasses();

// Reasons: "Foreground window not found", "Window is invisible", "Window class is excluded",
// "Success". Class and title are valid UTF-8 of at most 255 bytes.
vader_api::WidgetDisplayData CheckForegroundWindow(ForegroundSource* source);

}  // namespace vader::host
