// A UI library for the host tests, loaded as data/app.so. It records, one line each, to the
// file named by VADER_FAKE_UI_LOG: its start arguments ("args <n> <a1>|<a2>..."), every "send"
// it receives from the pipe bridge ("send <text>"), the answer to its initialize call
// ("initialize <bytes>"), where its window was first shown ("shown x,y wxh dpr r") and its end
// ("destroyed"). VADER_FAKE_UI_FAIL=1 fails the entry;
// VADER_FAKE_UI_INIT=1 calls the native API's initialize at start with the folders the main UI
// gives (the user data folder; data/ui_assets/assets/models/ beside the program) and shows the
// answer; VADER_FAKE_UI_SEND=<message>
// asks the pipe bridge to send (and start) at start ("sent true|false"); VADER_FAKE_UI_PAINTS=1
// records every paint of its view ("paint"); VADER_FAKE_UI_SEND_AT_EXIT=<message> asks the pipe
// bridge to send it (no start, no answer awaited) when its view is deleted, as the main UI
// closes the widget. VADER_FAKE_UI_ACTIVATE=<workspace>|<user> (with VADER_FAKE_UI_INIT=1) then
// asks activateUser, a sign-in, once initialize answered true ("activate <answer>").
// VADER_FAKE_UI_SHOW_AT_EXIT=1 asks for the window to be shown when its view is deleted, as a
// UI does that brings its window forward when an answer arrives during the close.
#include <QCoreApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QPointer>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "apps/native_api/codec.h"
#include "apps/native_api/envelope.h"
#include "apps/native_api/types.h"
#include "apps/ui_engine/channels.h"
#include "apps/ui_engine/engine.h"
#include "platform/locations.h"

namespace {

void Log(const std::string& line) {
  const char* path = std::getenv("VADER_FAKE_UI_LOG");
  if (!path) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

class Root : public QLabel {
 public:
  using QLabel::QLabel;
  ~Root() override {
    Log("destroyed");
    if (const char* show = std::getenv("VADER_FAKE_UI_SHOW_AT_EXIT"); show && std::string(show) == "1") {
      if (QWidget* top = window(); top && top != this) top->show();
    }
    if (exitMessenger_ && !exitMessage_.empty()) {
      vader::ui_engine::MethodChannel toHost(exitMessenger_, "IpcChannel", vader::ui_engine::StandardMethodCodec());
      toHost.InvokeMethod("send", vader_api::Value(vader_api::Map{
                                      {vader_api::Value("msg_arg"), vader_api::Value(exitMessage_)},
                                      {vader_api::Value("start_arg"), vader_api::Value(false)}}));
    }
  }
  void sendAtExit(vader::ui_engine::Messenger* messenger, std::string message) {
    exitMessenger_ = messenger;
    exitMessage_ = std::move(message);
  }

 protected:
  // Where the host placed its window when it first showed it.
  void showEvent(QShowEvent* e) override {
    QLabel::showEvent(e);
    if (shown_) return;
    shown_ = true;
    const QRect g = window()->geometry();
    Log("shown " + std::to_string(g.x()) + "," + std::to_string(g.y()) + " " + std::to_string(g.width()) + "x" +
        std::to_string(g.height()) + " dpr " + std::to_string(window()->devicePixelRatioF()).substr(0, 3));
  }

  void paintEvent(QPaintEvent* e) override {
    QLabel::paintEvent(e);
    if (logPaints_) Log("paint");
  }

 private:
  bool shown_ = false;
  vader::ui_engine::Messenger* exitMessenger_ = nullptr;
  std::string exitMessage_;
  const bool logPaints_ = [] {
    const char* v = std::getenv("VADER_FAKE_UI_PAINTS");
    return v && std::string(v) == "1";
  }();
};

// activateUser with the workspace and user of VADER_FAKE_UI_ACTIVATE; the answer is logged.
void AskActivate(vader::ui_engine::Messenger* messenger) {
  const char* ids = std::getenv("VADER_FAKE_UI_ACTIVATE");
  if (!ids) return;
  const std::string text = ids;
  const size_t bar = text.find('|');
  const auto& codec = vader_api::NativeApiCodec::GetInstance();
  const vader_api::List args{vader_api::Value(text.substr(0, bar)),
                             vader_api::Value(bar == std::string::npos ? std::string() : text.substr(bar + 1)),
                             vader_api::Value(false)};
  messenger->Send(vader_api::NativeApiChannel("activateUser"), codec.EncodeMessage(vader_api::Value(args)),
                  [&codec](vader::ui_engine::Bytes reply) {
                    auto result = vader_api::ReadCallReply(reply, codec.policy(), "activateUser", true);
                    Log(std::string("activate ") +
                        (!result.has_error() && result.value().Is<bool>() && result.value().Get<bool>() ? "true"
                                                                                                        : "false"));
                  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vader_ui_main(vader::ui_engine::EngineApi* engine, int argc,
                                                                    const char* const* argv) {
  if (const char* fail = std::getenv("VADER_FAKE_UI_FAIL"); fail && std::string(fail) == "1") return 1;
  std::string args = "args " + std::to_string(argc) + " ";
  for (int i = 0; i < argc; ++i) args += std::string(i ? "|" : "") + argv[i];
  Log(args);
  auto* layout = new QVBoxLayout(engine->rootView());
  QPointer<Root> root = new Root("Vader host: demonstration UI");
  layout->addWidget(root);
  if (const char* atExit = std::getenv("VADER_FAKE_UI_SEND_AT_EXIT")) root->sendAtExit(&engine->messenger(), atExit);
  // The pipe bridge's calls towards the UI.
  static const vader::ui_engine::MethodChannel* toUi = nullptr;
  delete toUi;
  toUi = new vader::ui_engine::MethodChannel(&engine->messenger(), "IpcChannel.ui",
                                             vader::ui_engine::StandardMethodCodec());
  toUi->SetMethodCallHandler([](const vader::ui_engine::MethodCall& call, std::unique_ptr<vader::ui_engine::MethodResult> result) {
    if (call.method == "send" && call.arguments.Is<std::string>()) Log("send " + call.arguments.Get<std::string>());
    result->Success();
  });
  if (const char* send = std::getenv("VADER_FAKE_UI_SEND")) {
    vader::ui_engine::MethodChannel toHost(&engine->messenger(), "IpcChannel", vader::ui_engine::StandardMethodCodec());
    toHost.InvokeMethod("send", vader_api::Value(vader_api::Map{{vader_api::Value("msg_arg"), vader_api::Value(send)},
                                                                {vader_api::Value("start_arg"), vader_api::Value(true)}}),
                        [](vader::ui_engine::MethodResponse r) {
                          Log(std::string("sent ") + (r.kind == vader::ui_engine::MethodResponse::Kind::kSuccess &&
                                                              r.result.Is<bool>() && r.result.Get<bool>()
                                                          ? "true" : "false"));
                        });
  }
  if (const char* overlay = std::getenv("VADER_FAKE_UI_OVERLAY"); overlay && std::string(overlay) == "1") {
    const auto& codec = vader_api::NativeApiCodec::GetInstance();
    engine->messenger().Send(
        vader_api::NativeApiChannel("setTaskbarOverlay"),
        codec.EncodeMessage(vader_api::Value(vader_api::List{vader_api::Value(vader_api::TaskbarOverlayType::kOn)})),
        [&codec](vader::ui_engine::Bytes reply) {
          auto result = vader_api::ReadCallReply(reply, codec.policy(), "setTaskbarOverlay", true);
          Log(std::string("overlay ") +
              (!result.has_error() && result.value().Is<bool>() && result.value().Get<bool>() ? "true" : "false"));
        });
  }
  if (const char* init = std::getenv("VADER_FAKE_UI_INIT"); init && std::string(init) == "1") {
    const auto& codec = vader_api::NativeApiCodec::GetInstance();
    const std::string models = QCoreApplication::applicationDirPath().toStdString() + "/data/ui_assets/assets/models/";
    vader_api::InitParams params{vader::platform::UserDataDir().string(), models, vader_api::AppEnvironment::kDev};
    engine->messenger().Send(vader_api::NativeApiChannel("initialize"),
                             codec.EncodeMessage(vader_api::Value(vader_api::List{vader_api::Value(params)})),
                             [&codec, root, messenger = &engine->messenger()](vader::ui_engine::Bytes reply) {
                               auto result = vader_api::ReadCallReply(reply, codec.policy(), "initialize", true);
                               const bool ok =
                                   !result.has_error() && result.value().Is<bool>() && result.value().Get<bool>();
                               Log(std::string("initialize ") + (ok ? "true" : "false"));
                               if (ok && root) AskActivate(messenger);
                               if (root) {
                                 root->setText(ok ? "Vader host: demonstration UI\nSDK initialised"
                                                  : "Vader host: demonstration UI\nSDK not initialised");
                               }
                             });
  }
  return 0;
}
