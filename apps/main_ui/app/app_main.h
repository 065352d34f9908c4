#pragma once
// Start-up of the main window's UI: the start flags, the window's set-up, and what the UI
// library's engine entry builds (logging, store, channels, models, root view).
//
// The engine entry, exported from the `app` library (data/app.so):
//   extern "C" int vader_ui_main(vader::ui_engine::EngineApi* engine, int argc,
//                                const char* const* argv);
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/channel/ipc_mgr.h"

namespace vader::ui_engine {
class EngineApi;
class MethodChannel;
}  // namespace vader::ui_engine

namespace vader::ui {

class Channel;
class IpcMgr;
class QtScheduler;
class QtWindowFacility;
class VaderApp;

// IpcMgr's sender: a "send" call on the pipe bridge's "IpcChannel" (answered later; a message
// handed to the bridge counts as sent).
class MethodChannelIpcSender : public IIpcSender {
 public:
  explicit MethodChannelIpcSender(ui_engine::EngineApi& engine);
  ~MethodChannelIpcSender() override;
  bool send(const std::string& msgArg, bool startArg) override;

 private:
  std::unique_ptr<ui_engine::MethodChannel> channel_;
};

struct StartupFlags {
  bool isAutoLaunched = false;     // "--autolaunch" among the arguments (exact element)
  bool isRestartRequired = false;  // "--restartrequired"
};
StartupFlags parseStartupFlags(const std::vector<std::string>& args);

inline constexpr const char* kMainWindowTitleText = "Vader Desktop Application";

// The main window's set-up: once the facility is initialised and the window ready, 375 x 500,
// #0E0E0E, frameless, closable, not resizable, opaque, titled, shown and focused.
void configureWindow(IWindowFacility& window);

// Everything the UI code runs on inside the engine: owned by the engine's root view, so it
// all goes (root view first, channels last) before the engine's messenger.
class UiRuntime : public QObject {
  Q_OBJECT

 public:
  // Builds the models and the root view under engine.rootView(); throws on failure.
  UiRuntime(ui_engine::EngineApi& engine, const StartupFlags& flags, const std::string& keyText);
  ~UiRuntime() override;

  // Once the host has registered its plug-ins and bridges (a later turn of the loop): attaches
  // the window, configures it and starts the app state.
  void start();

  VaderApp* app() const { return app_; }

 private:
  ui_engine::EngineApi& engine_;
  std::unique_ptr<QtScheduler> loop_;
  std::unique_ptr<Channel> channel_;
  std::unique_ptr<MethodChannelIpcSender> sender_;
  std::unique_ptr<IpcMgr> ipc_;
  std::unique_ptr<ui_engine::MethodChannel> fromHost_;
  std::unique_ptr<QtWindowFacility> window_;
  std::unique_ptr<AppModels> models_;
  QPointer<VaderApp> app_;
};

// The steps of the engine entry; 0 when the UI runs.
int runMainUi(ui_engine::EngineApi& engine, const std::vector<std::string>& args);

}  // namespace vader::ui
