#pragma once
// The root of the main window's UI: `VaderApp` holds the route stack (first route the
// activation screen) and its state `VaderAppState`, which starts the native side, tracks the
// window and decides when the floating widget stands in for the minimised window (widget
// mode), and acts on the inter-app messages addressed to the main window. UI thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointF>
#include <QWidget>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/channel/ipc_mgr.h"
#include "apps/main_ui/utils/scheduler.h"
#include "apps/main_ui/utils/window_facility.h"
#include "apps/native_api/types.h"

namespace vader::ui {

class Channel;
class RouteStack;
class VaderApp;

// Runs only the last of several actions handed in less than `delay` apart.
class Debouncer {
 public:
  Debouncer(IScheduler& loop, std::chrono::milliseconds delay) : loop_(loop), delay_(delay) {}
  ~Debouncer() { cancel(); }
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void call(std::function<void()> action);
  void cancel();
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  IScheduler& loop_;
  std::chrono::milliseconds delay_;
  TimerHandle pending_;
};

// What the root state talks through; all must outlive the app.
struct VaderAppServices {
  AppModels& models;
  IWindowFacility& window;
  IScheduler& loop;
  Logger& log;
  IpcMgr& ipc;
  Channel& channel;
};

class VaderAppState {
 public:
  static constexpr std::chrono::milliseconds kWidgetDebounce{200};
  static constexpr std::chrono::milliseconds kBlurPause{500};

  VaderAppState(VaderApp& app, VaderAppServices services);
  ~VaderAppState();

  bool isWidgetMode = false;
  QPointF windowPosition{0, 0};
  bool isCoreInitialised = false;
  bool isPointerDown = false;
  Debouncer widgetDebouncer;

  // Listens to inter-app messages and window events, then starts initAppCore.
  void initState();
  void dispose();
  // Starts the native side again after initialize failed (the start screen's retry); does
  // nothing while a start is under way or once it succeeded. True when a start was made.
  bool retryInitialize();
  bool isInitializing() const { return initializing_; }

  void onWindowMoved();
  void onWindowRestore();
  void onWindowMinimize();
  void onWindowMaximize();
  void onWindowBlur();
  void onWindowFocus();

  void onPointerDown();
  void onPointerUp();
  void onPointerCancel();

  void initAppCore();
  void updatePosition();
  void showWidget(bool show);
  bool meetsWidgetDisplayCriteria();
  // The host's foreground-window test after a 500 ms pause (a timer: the loop keeps running).
  void shouldDisplayWidget(std::function<void(const vader_api::WidgetDisplayData&)> done);
  void onIpcEventReceived(const IpcMessage& message);
  void bringMainWindowToFront();
  void handleMicChangeFromPersonalisation(const IpcMessage& message);
  void toggleSynthesis(bool enabled);
  void onActivatedChanged();
  void onResetWindowSize();

 private:
  void onInitialized(bool ok, const std::string& failure);
  void onWindowEvent(WindowEvent event);
  // fn runs only while the state exists (a timer or an answer can outlive it).
  template <typename F> auto guard(F fn) {
    return [weak = std::weak_ptr<VaderAppState*>(self_), fn = std::move(fn)](auto&&... a) mutable {
      if (weak.lock()) fn(std::forward<decltype(a)>(a)...);
    };
  }

  VaderApp& app_;
  VaderAppServices s_;
  std::optional<IpcMgr::ListenerId> ipcListener_;
  std::optional<IWindowFacility::ListenerId> windowListener_;
  bool initializing_ = false;
  bool disposed_ = false;
  // Continuations still queued hold this weakly: nothing runs once the state is gone.
  std::shared_ptr<VaderAppState*> self_;
};

// "520.0", "520.5": a height as the log prints it (one decimal place or more).
std::string heightText(double height);

class VaderApp : public QWidget {
  Q_OBJECT

 public:
  // Builds the route stack with "/activate" (pages.activate) as its first route. initState
  // runs once the app is in place: call start().
  VaderApp(VaderAppServices services, PageFactories pages, QWidget* parent = nullptr);
  ~VaderApp() override;

  void start();
  RouteStack& routes() { return *routes_; }
  UiContext& context() { return *ctx_; }
  VaderAppState& state() { return *state_; }
  // The start screen's retry after a failed start of the native side (see VaderAppState).
  bool retryInitialize() { return state_->retryInitialize(); }
  // The root view's "rebuild": every page re-reads its models.
  void rebuild();

 protected:
  // Pointer state over the whole window, without taking events from the controls.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  RouteStack* routes_;
  std::unique_ptr<UiContext> ctx_;
  std::unique_ptr<VaderAppState> state_;
};

}  // namespace vader::ui
