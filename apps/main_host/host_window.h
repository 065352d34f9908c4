#pragma once
// The top-level window that hosts the UI engine, for the main app and its companions, and the
// runner that starts one of them (single instance, window, graceful shutdown, event loop).
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/main_host/pipe_bridge.h"
#include "apps/main_host/sdk_bridge.h"
#include "apps/main_host/taskbar_overlay.h"
#include "apps/ui_engine/engine.h"
#include "platform/session_lock_watcher.h"

class QThread;

namespace vader::host {

inline constexpr const char* kAssetFolder = "ui_assets";

enum class HostKind { kMainApp, kWidget, kToast, kPersonalisation };

struct HostConfig {
  HostKind kind = HostKind::kMainApp;
  int role = 0;
  std::string title;
  std::string dataFolder;  // "<program folder>/data"
  std::string iconFolder;
  std::vector<std::string> entrypointArguments;
  SdkFactory sdkFactory;                          // main app only
  std::shared_ptr<ForegroundSource> foreground;  // main app only; may be null
};

// The configuration of each program (title, role, placement rules).
HostConfig MainAppConfig(const std::string& programFolder);
HostConfig CompanionConfig(HostKind kind, const std::string& programFolder);

class HostWindow : public QWidget {
  Q_OBJECT
 public:
  explicit HostWindow(HostConfig config);
  // Stops the session notifications, ends the UI code, then deletes the SDK bridge, the pipe
  // bridge and the view controller.
  ~HostWindow() override;

  // Creates the engine and the bridges; false when the UI code could not be started.
  bool Create();
  // Places the window: the main app in the work area's corner, companions by their rule.
  void Place();
  // Teardown: the UI code (while the bridges still carry its last messages), the view
  // controller, then (main app) the close-toast message and the SDK, then the session
  // notifications. Once; the window and the bridges stay until the destructor.
  void OnDestroy();

  ui_engine::Engine* engine() { return viewController_ ? viewController_->engine() : nullptr; }
  Channel* sdkChannel() { return channel_.get(); }
  IpcPipeMethodChannel* pipe() { return pipe_.get(); }
  const HostConfig& config() const { return config_; }

 public slots:
  // The graceful-shutdown path: closes the window once; later calls do nothing.
  void RequestClose();

  // Once the close is under way the window stays hidden, whatever the UI code asks.
  void setVisible(bool visible) override;

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QRect WorkArea() const;
  // Session notifications (main app): the view is redrawn when the session is unlocked.
  void WatchSession();
  // Dark decorations when the desktop prefers a dark colour scheme (every host window, X11).
  void ApplyTheme();
  HostConfig config_;
  std::unique_ptr<platform::SessionLockWatcher> sessionWatcher_;
  std::unique_ptr<QThread> themeReader_;
  std::unique_ptr<ui_engine::ViewController> viewController_;
  std::unique_ptr<Channel> channel_;
  std::unique_ptr<IpcPipeMethodChannel> pipe_;
  bool destroyed_ = false;
  bool closing_ = false;
};

// Where a second instance finds and raises the first one's window.
class WindowLocator {
 public:
  virtual ~WindowLocator() = default;
  // True when a window with the title exists; then it is restored (when restore) and brought
  // forward.
  virtual bool FocusWindow(const std::string& title, bool restore) = 0;
};
// X11 when a display can be opened; otherwise one that finds nothing.
std::unique_ptr<WindowLocator> MakeWindowLocator();
// The foreground window of the X11 display; finds nothing elsewhere.
std::shared_ptr<ForegroundSource> MakeForegroundSource();

// The information box; a line on stderr, and the dialog itself when a display can show one.
void ShowInformation(const std::string& title, const std::string& text);

// Runs one program: argv as given to main (copied before Qt sees it). Returns the exit code.
int RunHost(HostKind kind, int argc, char** argv, SdkFactory sdkFactory = {});

}  // namespace vader::host
