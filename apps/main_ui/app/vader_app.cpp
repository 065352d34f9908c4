/*
 * Runs the main window once it is built: VaderApp holds the route stack and the context shared by
 * the pages, and its VaderAppState reacts to window events, IPC messages and pointer input.
 * start() installs the event filter and calls initState, which registers the listeners and begins
 * the asynchronous core initialisation; every model hook except the retry one waits for its
 * success. Minimising, restoring and maximising end in showWidget, which debounces the requests
 * and tells the widget to show or hide. dispose() undoes the listeners and hooks and has to run
 * before the pages and the context go.
 */
#include "apps/main_ui/app/vader_app.h"

#include <charconv>
#include <cmath>
#include <exception>

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>

#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/log_text.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/utils/paths.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/route_stack.h"

#ifndef VADER_APP_VERSION
#define VADER_APP_VERSION "0.0.0"
#endif

namespace vader::ui {

// ---- Debouncer ---------------------------------------------------------------------------

void Debouncer::call(std::function<void()> action) {
  // Each call restarts the delay, so only the last action of a burst runs. With a delay of 300 ms,
  // calls at 0 and 100 ms run just the second action, at 400 ms.
  pending_.cancel();
  pending_ = loop_.singleShot(delay_, std::move(action));
}

void Debouncer::cancel() {
  pending_.cancel();
  pending_ = TimerHandle();
}

std::string heightText(double height) {
  // Infinity equals its own floor, hence the second test; it is left to to_chars below.
  if (std::floor(height) == height && std::isfinite(height)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", height);
    return buf;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, height);
  // to_chars writes no terminating zero, so the string is built from the end pointer.
  return ec == std::errc() ? std::string(buf, end) : std::to_string(height);
}

// ---- VaderAppState -----------------------------------------------------------------------

VaderAppState::VaderAppState(VaderApp& app, VaderAppServices services)
    : widgetDebouncer(services.loop, kWidgetDebounce), app_(app), s_(services),
      self_(std::make_shared<VaderAppState*>(this)) {}

// dispose() does nothing the second time, so it does not matter that VaderApp's destructor has
// already called it.
VaderAppState::~VaderAppState() {
  dispose();
  self_.reset();
}

void VaderAppState::initState() {
  ipcListener_ = s_.ipc.addListener([this](const IpcMessage& m) { onIpcEventReceived(m); });
  windowListener_ = s_.window.addListener([this](WindowEvent e) { onWindowEvent(e); });
  // Set before initAppCore, which can report a failure before it returns; the retry must already
  // be possible then.
  s_.models.activate->onRetryInitialize = [this] { retryInitialize(); };
  initAppCore();
}

void VaderAppState::onWindowEvent(WindowEvent event) {
  switch (event) {
    case WindowEvent::kMoved: onWindowMoved(); break;
    case WindowEvent::kRestored: onWindowRestore(); break;
    case WindowEvent::kMinimised: onWindowMinimize(); break;
    case WindowEvent::kMaximised: onWindowMaximize(); break;
    case WindowEvent::kFocused: onWindowFocus(); break;
    case WindowEvent::kBlurred: onWindowBlur(); break;
  }
}

void VaderAppState::initAppCore() {
  // The first flag blocks a second call while an answer is pending, the other blocks it after
  // success. After a failure both are false, so a retry gets through.
  if (initializing_ || isCoreInitialised) return;
  initializing_ = true;
  std::string version = QCoreApplication::applicationVersion().toStdString();
  if (version.empty()) version = VADER_APP_VERSION;
  // Comes before the log line and InitParams, which both read the environment from Constants.
  Constants::initAppEnvironment(version);
  s_.log.info("Application starting in " + Constants::thisAppEnvironmentStr() + " environment with version " +
              version + " OS: linux");
  InitParams params;
  try {
    params = InitParams{getConfigDirectory(), getModelsDirectory(), Constants::thisAppEnvironment};
  } catch (const std::exception& e) {
    // Takes the same path as a native failure, so initializing_ is cleared and the start screen
    // gets the reason.
    onInitialized(false, std::string("The app's folders cannot be found: ") + e.what());
    return;
  }
  s_.channel.initialize(params, guard([this](ErrorOr<bool> r) {
    if (r.has_error()) {
      onInitialized(false, nativeErrorText(r.error()));
      return;
    }
    s_.log.info("_VaderAppState::initAppCore: success:" + boolText(r.value()));
    // An answer of false counts as a failure too and gets a text of its own, as there is no native
    // error to quote.
    onInitialized(r.value(), r.value() ? "" : "initialize answered false");
  }));
}

void VaderAppState::onInitialized(bool ok, const std::string& failure) {
  // Cleared on every outcome, otherwise retryInitialize would refuse to run after a failure.
  initializing_ = false;
  if (disposed_) return;
  AppModels& m = s_.models;
  if (!ok) {
    // Nothing will ever sign in: the start screen shows the error and offers a retry.
    m.activate->onInitializeFailed(failure);
    return;
  }
  // The callback captures nothing, so it does not depend on this object; on an error modelVersion
  // keeps its value.
  s_.channel.getModelVersion([](ErrorOr<std::string> r) {
    if (!r.has_error()) Constants::modelVersion = r.value();
  });
  m.activate->initState();
  m.audioDevices->loadDevices();
  // The hook's argument is ignored: both values are read from the models at the time of sending.
  m.synthesis->onSynthStateChanged = [this](bool) {
    s_.ipc.sendWidgetSythState(s_.models.synthesis->isATSynthEnabled, s_.models.audioDevices->isNotEmpty(true));
  };
  s_.loop.singleShot(std::chrono::milliseconds(500), guard([this] { s_.models.synthesis->updateTaskbarOverlay(); }));
  m.activate->onCloseWidget = [this] {
    s_.ipc.sendWidgetClose();
    // Without this the next show request would be dismissed as no change.
    isWidgetMode = false;
  };
  m.activate->onResetWindowSize = [this] { onResetWindowSize(); };
  m.activate->onActivatedChanged = [this] { onActivatedChanged(); };
  isCoreInitialised = true;
  // Gives showWidget a position to send even if the window is never moved.
  updatePosition();
  m.autoUpdate->loadInstallerState();
}

bool VaderAppState::retryInitialize() {
  if (disposed_ || initializing_ || isCoreInitialised) return false;
  ActivateModel& activate = *s_.models.activate;
  // Cleared before initAppCore and not after it, because a new failure may be reported during that
  // call and must stay visible.
  activate.initError.reset();
  activate._setBusyIndicatorVisible(true);
  initAppCore();
  return true;
}

void VaderAppState::updatePosition() {
  try {
    windowPosition = s_.window.getPosition();
  } catch (const std::exception& e) {
    // On failure the last known position stays in use.
    s_.log.warning("Failed to get window position", std::string(e.what()));
  }
}

void VaderAppState::showWidget(bool show) {
  // The state is compared when the delay ends, not when the request is made. A minimise quickly
  // followed by a restore leaves only the request to hide; isWidgetMode is still false, so nothing
  // is sent.
  widgetDebouncer.call(guard([this, show] {
    if (show == isWidgetMode) {
      s_.log.info("Widget Mode Toggle: No change needed, already in desired state: " + boolText(show));
      return;
    }
    // Only showing has conditions; hiding must work after deactivation as well. The mode is
    // changed after this test, so a refused show can be asked for again.
    if (show && !meetsWidgetDisplayCriteria()) return;
    isWidgetMode = show;
    s_.log.info("Widget Mode Toggle, Show = " + boolText(show));
    if (show) {
      AppModels& m = s_.models;
      s_.ipc.sendWidgetShow(windowPosition.x(), windowPosition.y(), m.activate->isWidgetCloseable,
                            m.synthesis->isATSynthEnabled, m.audioDevices->isNotEmpty(true));
    } else {
      s_.ipc.sendWidgetHide();
    }
  }));
}

bool VaderAppState::meetsWidgetDisplayCriteria() {
  // Fails without a log entry before initialisation; later refusals are logged with their reason.
  if (!isCoreInitialised) return false;
  std::string reason;
  if (!s_.models.activate->isActivated) reason = "Widget Mode Toggle: Not activated Yet";
  else if (!s_.models.activate->isWidgetEnabled || !Constants::isATMode)
    reason = "Widget Mode Toggle: Multi-lingual mode requirements not met";
  if (reason.empty()) return true;
  s_.log.info("Widget Mode Toggle: Skipped - " + reason);
  return false;
}

// Waits for kBlurPause, then asks the native side. done runs only with a real answer, so callers
// must not count on being called.
void VaderAppState::shouldDisplayWidget(std::function<void(const vader_api::WidgetDisplayData&)> done) {
  s_.loop.singleShot(kBlurPause, guard([this, done = std::move(done)] {
    s_.channel.shouldDisplayWidget(guard([this, done](ErrorOr<vader_api::WidgetDisplayData> r) {
      if (r.has_error()) {
        // The event is dropped and the window left as it is.
        s_.log.warning("widget: shouldDisplayWidget failed", nativeErrorText(r.error()));
        return;
      }
      done(r.value());
    }));
  }));
}

void VaderAppState::onWindowMoved() { updatePosition(); }

void VaderAppState::onWindowMinimize() {
  s_.log.info("widget: onWindowMinimize");
  showWidget(true);
}

void VaderAppState::onWindowRestore() {
  s_.log.info("widget: onWindowRestore");
  // The hide request is debounced, while the position is read at once.
  showWidget(false);
  updatePosition();
}

void VaderAppState::onWindowMaximize() {
  s_.log.info("widget: onWindowMaximize");
  showWidget(false);
}

void VaderAppState::onWindowFocus() {
  app_.rebuild();
  s_.loop.singleShot(std::chrono::milliseconds(500),
                     guard([this] { s_.models.voicePersonalisation->bringPersonalisationToFront(); }));
}

void VaderAppState::onWindowBlur() {
  s_.log.info("widget: onWindowBlur called");
  // A press that began in this window, such as a drag, must not end in the window being minimised.
  // The event filter keeps the flag.
  if (isPointerDown) {
    s_.log.info("widget: onWindowBlur called with pointer down, discard");
    return;
  }
  if (!meetsWidgetDisplayCriteria()) return;
  shouldDisplayWidget([this](const vader_api::WidgetDisplayData& data) {
    const std::string attributes = "Window attributes: {" + data.windowClassName + ", " + data.windowTitle + "}";
    if (data.shouldDisplay) {
      s_.log.info("widget: onBlur minimizing: " + attributes);
      // The widget is not shown from here: the minimised event leads to onWindowMinimize, which
      // asks for it.
      s_.window.minimize();
    } else {
      s_.log.info("widget: onBlur Not displaying widget, Reason: " + data.reason + ", " + attributes);
    }
  });
}

void VaderAppState::onActivatedChanged() {
  const bool focused = s_.window.isFocused();
  const bool minimised = s_.window.isMinimized();
  s_.log.info("widget: onActivatedChanged, " + boolText(focused) + ", " + boolText(minimised));
  // Activation can change while the window is already minimised or in the background, with no
  // window event to follow, so the matching reaction is started here. A focused window needs none.
  if (minimised) showWidget(true);
  else if (!focused) onWindowBlur();
}

void VaderAppState::onResetWindowSize() {
  try {
    const QSizeF size = s_.window.getSize();
    // Only the height decides: 620 is logged as "620.0 -> 500.0" and the size becomes 375 x 500,
    // while exactly 500 leaves the window alone.
    if (size.height() != 500) {
      s_.log.info("Resetting window size to default on deactivation: " + heightText(size.height()) + " -> " +
                  "500.0");
      s_.window.setSize(QSizeF(375, 500));
    }
  } catch (const std::exception& e) {
    s_.log.warning("Failed to reset window size on deactivation", std::string(e.what()));
  }
}

void VaderAppState::onPointerDown() { isPointerDown = true; }
// A drag ends with the release, so the position is read again here.
void VaderAppState::onPointerUp() {
  isPointerDown = false;
  updatePosition();
}
void VaderAppState::onPointerCancel() { isPointerDown = false; }

void VaderAppState::onIpcEventReceived(const IpcMessage& message) {
  s_.log.info("IPC: " + ipcMessageTypeText(message.type));
  switch (message.type) {
    case IpcMessageType::eMainWndSetSynthByWidget:
      // A request from the widget is ignored while the synthesis toggle is locked.
      if (s_.models.synthesis->_isSynthToggleAbilityEnabled)
        toggleSynthesis(vader::SynthStateBody::FromJson(message.body).isSynthEnabled);
      break;
    case IpcMessageType::eMainWndShowByWidget:
      s_.window.show();
      s_.window.focus();
      break;
    case IpcMessageType::eMainAppMicChanged: handleMicChangeFromPersonalisation(message); break;
    case IpcMessageType::eMainAppBringToFront: bringMainWindowToFront(); break;
    // Losing focus in the personalisation window is treated like a blur of the main window, with
    // the same checks.
    case IpcMessageType::eMainAppPersonalisationWindowBlur: onWindowBlur(); break;
    default: break;
  }
}

void VaderAppState::toggleSynthesis(bool enabled) {
  if (enabled) s_.models.synthesis->enableATSynthesis(true);
  else s_.models.synthesis->disableATSynthesis(true, "Used fast access to disable Vader");
}

void VaderAppState::handleMicChangeFromPersonalisation(const IpcMessage& message) {
  const auto selected = vader::PersonalisationBody::FromJson(message.body).selectedMic;
  if (!selected) return;
  AudioDevicesModel& audio = *s_.models.audioDevices;
  const DeviceId current = audio.selDeviceId(true);
  // With no device selected the comparison is skipped and the requested one is selected; the log
  // then shows "null".
  if (current && *current == *selected) {
    s_.log.info("Mic already selected: " + *selected + ", no change needed");
    return;
  }
  s_.log.info("Changing mic from " + current.value_or("null") + " to: " + *selected);
  audio.selectDevice(*selected, true, false);
}

void VaderAppState::bringMainWindowToFront() {
  try {
    s_.window.show();
    if (s_.window.isMinimized()) s_.window.restore();
    s_.window.focus();
    // Switching always-on-top on and straight off again lifts the window without pinning it there.
    s_.window.setAlwaysOnTop(true);
    s_.window.setAlwaysOnTop(false);
  } catch (const std::exception& e) {
    s_.log.error("Failed to bring main window to front", std::string(e.what()));
  }
}

void VaderAppState::dispose() {
  if (disposed_) return;
  // Set first, so an initialisation answer that arrives later stops in onInitialized before it
  // installs hooks.
  disposed_ = true;
  s_.log.info("App disposal");
  // A pending request is dropped before the close message, so no show can follow it.
  widgetDebouncer.cancel();
  s_.ipc.sendWidgetClose();
  if (windowListener_) s_.window.removeListener(*windowListener_);
  if (ipcListener_) s_.ipc.removeListener(*ipcListener_);
  windowListener_.reset();
  ipcListener_.reset();
  // The hooks point here; the models may outlive the state.
  AppModels& m = s_.models;
  if (m.synthesis) m.synthesis->onSynthStateChanged = nullptr;
  if (m.activate) {
    m.activate->onCloseWidget = nullptr;
    m.activate->onResetWindowSize = nullptr;
    m.activate->onActivatedChanged = nullptr;
    m.activate->onRetryInitialize = nullptr;
  }
}

// ---- theme and root view -------------------------------------------------------------------

void buildTheme(QWidget& root) {
  QPalette pal = root.palette();
  pal.setColor(QPalette::Window, kPageBackground);
  pal.setColor(QPalette::Base, kPageBackground);
  pal.setColor(QPalette::WindowText, Qt::white);
  pal.setColor(QPalette::Text, Qt::white);
  pal.setColor(QPalette::ButtonText, Qt::white);
  pal.setColor(QPalette::ToolTipBase, QColor(33, 33, 33));
  pal.setColor(QPalette::ToolTipText, Qt::white);
  root.setPalette(pal);
  // A child widget does not paint its palette's window colour unless this is on.
  root.setAutoFillBackground(true);
  root.setFont(uiFont(14));
}

VaderApp::VaderApp(VaderAppServices services, PageFactories pages, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("vaderApp"));
  buildTheme(*this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Built before the context, which holds a reference to it.
  routes_ = new RouteStack(this);
  layout->addWidget(routes_);
  ctx_ = std::make_unique<UiContext>(
      UiContext{services.models, services.window, *routes_, services.loop, services.log, std::move(pages)});
  // Connected before the first push so that route can be logged too. The logger is captured by
  // reference and must outlive this widget.
  connect(routes_, &RouteStack::routesChanged, this,
          [this, &log = services.log] { log.info("Route: " + routes_->topName()); });
  QWidget* first = ctx_->pages.activate ? ctx_->pages.activate(*ctx_) : nullptr;
  // An empty widget takes the place of a missing start page, so the stack still has its bottom
  // route.
  routes_->push("/activate", first ? first : new QWidget);
  state_ = std::make_unique<VaderAppState>(*this, services);
}

VaderApp::~VaderApp() {
  // qApp is null when the widget outlives the application object.
  if (qApp) qApp->removeEventFilter(this);
  state_->dispose();
  // The pages refer to the context: they go before it.
  delete routes_;
  routes_ = nullptr;
}

void VaderApp::start() {
  // Installed on the application because presses are delivered to the child widgets, not to this
  // one.
  qApp->installEventFilter(this);
  state_->initState();
}

void VaderApp::rebuild() {
  // The list is taken before the loop, so a refresh() must not directly delete another widget in
  // it. The slot is found by its text name; a widget without exactly refresh() is passed over.
  for (QWidget* w : findChildren<QWidget*>()) {
    const int slot = w->metaObject()->indexOfSlot("refresh()");
    if (slot >= 0) QMetaObject::invokeMethod(w, "refresh");
  }
  update();
}

bool VaderApp::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
      // Gives null for watched objects that are not widgets, so the loop below does not run and
      // the event is ignored.
      auto* w = qobject_cast<QWidget*>(watched);
      // Only the first delivery of a press (the widget under the pointer) counts. A pop-up of
      // one of our controls (a drop-down's list) is a window of its own that takes the release
      // of the press that opened it, so the parent chain is followed across windows.
      bool ours = false;
      for (QWidget* p = w; p && !ours; p = p->parentWidget()) ours = p == this;
      if (!ours) break;
      const QEvent::Type t = event->type();
      if (t == QEvent::MouseButtonPress || t == QEvent::TouchBegin) state_->onPointerDown();
      else if (t == QEvent::TouchCancel) state_->onPointerCancel();
      else state_->onPointerUp();
      break;
    }
    default: break;
  }
  // The filter only observes: the base class returns false, and the event goes on to its target.
  return QWidget::eventFilter(watched, event);
}

}  // namespace vader::ui
