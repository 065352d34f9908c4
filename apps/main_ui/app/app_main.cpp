/*
 * Turns the engine's C entry call into a running UI. vader_ui_main copies the arguments, runMainUi
 * prepares version, log and store, and a UiRuntime then builds channels, models and root widget in
 * the order they need each other. Building and starting are separate steps: start() is queued for
 * a later turn of the event loop, when the window plug-in can be found. Messages to the host leave
 * through MethodChannelIpcSender and those from it arrive in the handler set on a second channel;
 * both meet in one IpcMgr.
 */
#include "apps/main_ui/app/app_main.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <QCoreApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "apps/main_ui/app/vader_app.h"
#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/utils/log_text.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/utils/qt_window_facility.h"
#include "apps/main_ui/utils/scheduler.h"
#include "apps/main_ui/utils/storage.h"
#include "apps/ui_engine/channels.h"
#include "apps/ui_engine/engine.h"

#ifndef VADER_APP_VERSION
#define VADER_APP_VERSION "0.0.0"
#endif

namespace vader::ui {

namespace {
// The pipe bridge's channel names (the host's IpcPipeMethodChannel).
constexpr const char* kIpcChannel = "IpcChannel";
// One name per direction: calls go out on the first, and the handler for the host's calls is set
// on this one.
constexpr const char* kIpcChannelToUi = "IpcChannel.ui";
}  // namespace

MethodChannelIpcSender::MethodChannelIpcSender(ui_engine::EngineApi& engine)
    : channel_(std::make_unique<ui_engine::MethodChannel>(&engine.messenger(), kIpcChannel,
                                                          ui_engine::StandardMethodCodec())) {}

MethodChannelIpcSender::~MethodChannelIpcSender() = default;

bool MethodChannelIpcSender::send(const std::string& msgArg, bool startArg) {
  using vader_api::Map;
  using vader_api::Value;
  // The receiver gets one map and sees these two key names, not the C++ parameter names.
  channel_->InvokeMethod("send", Value(Map{{Value("msg_arg"), Value(msgArg)}, {Value("start_arg"), Value(startArg)}}));
  return true;
}

StartupFlags parseStartupFlags(const std::vector<std::string>& args) {
  StartupFlags flags;
  // Whole elements are compared, so {"--restartrequired", "--autolaunch=1"} sets isRestartRequired
  // and leaves isAutoLaunched false.
  flags.isAutoLaunched = std::find(args.begin(), args.end(), "--autolaunch") != args.end();
  flags.isRestartRequired = std::find(args.begin(), args.end(), "--restartrequired") != args.end();
  return flags;
}

void configureWindow(IWindowFacility& window) {
  // Both callbacks hold the facility by reference, so it must outlive them.
  window.ensureInitialized([&window] {
    WindowOptions options;
    options.size = QSizeF(375, 500);
    options.center = false;
    options.backgroundColor = WindowColor{255, 14, 14, 14};
    options.skipTaskbar = false;
    options.titleBarHidden = true;
    options.windowButtonVisible = false;
    window.waitUntilReadyToShow(options, [&window] {
      window.setClosable(true);
      window.setResizable(false);
      window.setBackgroundColor(WindowColor{255, 14, 14, 14});
      window.setOpacity(1.0);
      window.setTitle(kMainWindowTitleText);
      // Shown only after colour, opacity and title are set, and focused last, since a hidden
      // window cannot take the focus.
      window.show();
      window.focus();
    });
  });
}

// ---- the runtime inside the engine -------------------------------------------------------

UiRuntime::UiRuntime(ui_engine::EngineApi& engine, const StartupFlags& flags, const std::string& keyText)
    : QObject(engine.rootView()), engine_(engine) {
  // First, because the channel, the models and the root view are all handed this scheduler by
  // reference.
  loop_ = std::make_unique<QtScheduler>();
  // The native API's event receivers exist before any model or screen.
  channel_ = std::make_unique<Channel>(engine.messenger(), *loop_);
  sender_ = std::make_unique<MethodChannelIpcSender>(engine);
  // Keeps a plain pointer to the sender, which the destructor therefore releases after ipc_.
  ipc_ = std::make_unique<IpcMgr>(sender_.get());
  fromHost_ = std::make_unique<ui_engine::MethodChannel>(&engine.messenger(), kIpcChannelToUi,
                                                         ui_engine::StandardMethodCodec());
  // The handler captures the bare IpcMgr pointer, so it has to be cleared before ipc_ is released.
  fromHost_->SetMethodCallHandler([ipc = ipc_.get()](const ui_engine::MethodCall& call,
                                                     std::unique_ptr<ui_engine::MethodResult> result) {
    std::optional<std::string> text;
    // An argument that is not a string is passed on as no text; the method name still reaches
    // IpcMgr.
    if (call.arguments.Is<std::string>()) text = call.arguments.Get<std::string>();
    ipc->onChannelCall(call.method, text);
    result->Success();
  });
  window_ = std::make_unique<QtWindowFacility>();
  AppModelsOptions options;
  options.isAutoLaunched = flags.isAutoLaunched;
  options.restartRequired = flags.isRestartRequired;
  options.keyText = keyText;
  models_ = std::make_unique<AppModels>(ModelServices{*channel_, *loop_, logger(), *ipc_}, *window_, options);
  QWidget* root = engine.rootView();
  if (!root->layout()) {
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  app_ = new VaderApp(VaderAppServices{*models_, *window_, *loop_, logger(), *ipc_, *channel_}, makePageFactories(),
                      root);
  root->layout()->addWidget(app_);
}

// app_ is a QPointer: if the widget is already gone it reads as null and the delete does nothing.
UiRuntime::~UiRuntime() {
  // The root view first (its state says goodbye to the widget), then the models, then the
  // channels they talk through.
  delete app_.data();
  models_.reset();
  if (fromHost_) fromHost_->SetMethodCallHandler({});
  fromHost_.reset();
  ipc_.reset();
  sender_.reset();
  channel_.reset();
  window_.reset();
  loop_.reset();
}

void UiRuntime::start() {
  // The window has to be attached before configureWindow uses it, and configured before the app
  // state starts listening to it.
  window_->attach(QtWindowFacility::findPlugin(engine_));
  configureWindow(*window_);
  if (app_) app_->start();
}

int runMainUi(ui_engine::EngineApi& engine, const std::vector<std::string>& args) {
  const StartupFlags flags = parseStartupFlags(args);
  // A version the host has already set is kept.
  if (QCoreApplication::applicationVersion().isEmpty())
    QCoreApplication::setApplicationVersion(QStringLiteral(VADER_APP_VERSION));
  std::optional<std::string> keyText;
  try {
    if (!hasLogger()) setupLogger();
    keyText = setupStorage();
  } catch (const std::exception& e) {
    // Written to stderr because the logger may be the very thing that failed.
    std::fprintf(stderr, "The UI could not set up its log or store: %s\n", e.what());
    return 1;
  }
  Logger& log = logger();
  if (!keyText) log.warning("The UI storage key is not set; the update state cannot be kept");
  const std::string flagsText = "isAutoLaunched: " + boolText(flags.isAutoLaunched) + ", isRestartRequired: " +
                                boolText(flags.isRestartRequired);
  try {
    // No owner is kept here: the root view is the parent and deletes the runtime. The runtime is
    // also the timer's context, so a runtime destroyed before the timer fires is not started.
    auto* runtime = new UiRuntime(engine, flags, keyText.value_or(""));
    // The host registers its plug-ins and bridges after this entry returns.
    QTimer::singleShot(0, runtime, [runtime] { runtime->start(); });
    log.info("Application started successfully, " + flagsText);
  } catch (const std::exception& e) {
    log.error("Failed to start application, " + flagsText + " " + e.what());
    return 1;
  }
  return 0;
}

}  // namespace vader::ui

// C linkage and default visibility keep the plain symbol name available for lookup in the shared
// library.
extern "C" __attribute__((visibility("default"))) int vader_ui_main(vader::ui_engine::EngineApi* engine, int argc,
                                                                    const char* const* argv) {
  if (!engine) return 1;
  // Null entries are skipped, and a null argv gives an empty list.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    if (argv && argv[i]) args.emplace_back(argv[i]);
  return vader::ui::runMainUi(*engine, args);
}
