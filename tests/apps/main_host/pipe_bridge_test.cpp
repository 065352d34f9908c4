// The pipe bridge between the UI code's "IpcChannel" and the inter-app pipe, with real
// endpoints, a fake companion program and the UI side on the same messenger.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "apps/main_host/pipe_bridge.h"
#include "tests/support/qt_test_env.h"
#include "tests/apps/main_host/pipe_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader::host {
namespace {

using test::ProcessEventsUntil;
using vader_api::Map;
using vader_api::Value;

using Listener = test::PipeListener;

// A file that does not exist reads as an empty string, which lets callers poll for one that
// another process has still to write.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PipeBridgeTest : public test::TempDirTest {
 protected:
  PipeBridgeTest() {
    // A fake widget program: writes the message it was started with.
    const auto widget = install_ / "Widget" / "VaderWidget";
    std::filesystem::create_directories(widget.parent_path());
    // The script stores its first argument without a newline, so the file can be compared exactly.
    // The temporary stream closes at the end of this statement, before the script is made
    // executable and run.
    std::ofstream(widget) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (tmp() / "widget-started").string() << "\"\n";
    ::chmod(widget.c_str(), 0755);
    engine_ = std::make_unique<ui_engine::Engine>(ui_engine::EngineProject{});
    bridge_ = std::make_unique<IpcPipeMethodChannel>(kIpcServerMainApp, engine_.get());
    toUi_ = std::make_unique<ui_engine::MethodChannel>(&engine_->messenger(), kIpcChannelToUiName,
                                                       ui_engine::StandardMethodCodec());
    // Plays the UI side: records "method argument", with "?" for an argument that is not a string,
    // so a payload turned into another type shows up in the comparison.
    toUi_->SetMethodCallHandler([this](const ui_engine::MethodCall& call, std::unique_ptr<ui_engine::MethodResult> r) {
      received_.push_back(call.method + " " + (call.arguments.Is<std::string>() ? call.arguments.Get<std::string>() : "?"));
      r->Success();
    });
  }
  // The bridge goes first because it was given a raw pointer to the engine. Doing this in the body
  // also ends it while received_ still exists; as the last member, that would be destroyed first.
  ~PipeBridgeTest() override {
    bridge_.reset();
    engine_.reset();
  }

  // The UI code's "send" call; the answer's kind and value.
  ui_engine::MethodResponse Send(const Value& arguments) {
    ui_engine::MethodChannel ui(&engine_->messenger(), kIpcChannelName, ui_engine::StandardMethodCodec());
    std::optional<ui_engine::MethodResponse> out;
    ui.InvokeMethod("send", arguments, [&](ui_engine::MethodResponse r) { out = std::move(r); });
    // Keeps Qt events running while it waits for the answer. On a timeout the check fails and a
    // default response is returned, so the caller need not handle a missing one.
    EXPECT_TRUE(ProcessEventsUntil([&] { return out.has_value(); }));
    return out.value_or(ui_engine::MethodResponse{});
  }
  static Value Args(const std::string& msg, std::optional<bool> start) {
    Map m{{Value("msg_arg"), Value(msg)}};
    // std::nullopt leaves the key out altogether, which is not the same message as an explicit
    // false.
    if (start) m.emplace_back(Value("start_arg"), Value(*start));
    return Value(m);
  }

  std::filesystem::path install_ = tmp() / "install";
  // Set before the constructor body creates the engine and bridge, and needs install_ declared
  // above it.
  test::ScopedEnv installEnv_{"VADER_INSTALL_DIR", install_.string()};
  std::unique_ptr<ui_engine::Engine> engine_;
  std::unique_ptr<IpcPipeMethodChannel> bridge_;
  std::unique_ptr<ui_engine::MethodChannel> toUi_;
  // Has no lock, so the handler must run on the test's own thread.
  std::vector<std::string> received_;
};

TEST_F(PipeBridgeTest, SendRulesPerTargetAndStart) {
  ASSERT_TRUE(bridge_->started());
  struct Case {
    const char* name;
    Value args;
    bool answer;
  };
  // A refusal is a successful call with the value false, not an error. The last two rows differ
  // only in start_arg, which decides whether an absent widget is launched.
  const Case cases[] = {
      {"type 0: no destination", Args(R"({"msgType":0})", true), false},
      {"plain text arguments", Value(R"({"msgType":200,"body":{}})"), false},
      {"msg_arg not a text", Value(Map{{Value("msg_arg"), Value(int32_t{200})}}), false},
      {"not JSON", Args("hello", true), false},
      {"update service (7) is never started", Args(R"({"msgType":7,"body":{}})", true), false},
      {"widget not running, no start", Args(R"({"msgType":200,"body":{}})", false), false},
      {"widget not running, start", Args(R"({"msgType":200,"body":{}})", true), true},
  };
  for (const auto& c : cases) {
    auto r = Send(c.args);
    ASSERT_EQ(r.kind, ui_engine::MethodResponse::Kind::kSuccess) << c.name << ": always a success";
    EXPECT_EQ(r.result, Value(c.answer)) << c.name;
  }
  // The shell creates the file before printf fills it, so the wait is for the full content, not
  // for the file to exist.
  ASSERT_TRUE(test::WaitFor([&] { return ReadFile(tmp() / "widget-started") == R"({"msgType":200,"body":{}})"; }));

  // A running widget gets the message itself; nothing is started.
  std::filesystem::remove(tmp() / "widget-started");
  // From here the widget role has a live endpoint. The next send still asks for a start, so the
  // missing marker file at the end proves that delivery took precedence.
  Listener widget(kIpcServerWidget);
  const std::string synth = R"({"msgType":203,"body":{"isSynthEnabled":true,"hasAudioDevices":true}})";
  EXPECT_EQ(Send(Args(synth, true)).result, Value(true));
  ASSERT_TRUE(test::WaitFor([&] { return widget.messages().size() == 1; }));
  EXPECT_EQ(widget.messages()[0], synth);
  EXPECT_FALSE(std::filesystem::exists(tmp() / "widget-started"));
}

TEST_F(PipeBridgeTest, ReadPiecesReachTheUiUnchangedAndInOrder) {
  IpcPipe sender(kIpcServerToastWindow);
  // Neither payload is a JSON object, and the digits must arrive as text: a number would be
  // recorded as "?". The quotes in the second must survive as well.
  ASSERT_TRUE(sender.Send(kIpcServerMainApp, "123456789"));
  ASSERT_TRUE(sender.Send(kIpcServerMainApp, "\"--autolaunch\""));
  ASSERT_TRUE(ProcessEventsUntil([&] { return received_.size() == 2; }));
  EXPECT_EQ(received_[0], "send 123456789");
  EXPECT_EQ(received_[1], "send \"--autolaunch\"");
}

TEST_F(PipeBridgeTest, CloseToastGoesToTheToastWindow) {
  // The listener has to be serving before the close message is sent.
  Listener toast(kIpcServerToastWindow);
  bridge_->SendCloseToast();
  ASSERT_TRUE(test::WaitFor([&] { return toast.messages().size() == 1; }));
  EXPECT_EQ(toast.messages()[0], R"({"msgType":404})");
}

TEST_F(PipeBridgeTest, ReadsAfterTheEngineWentAreDropped) {
  // Reverses the usual teardown order, so the bridge outlives the engine it was given.
  engine_.reset();
  IpcPipe sender(kIpcServerToastWindow);
  ASSERT_TRUE(sender.Send(kIpcServerMainApp, "late"));
  // The bridge's reader handles it without a messenger; its destruction joins the reader.
  bridge_.reset();
  EXPECT_TRUE(received_.empty());
}

// Does without the fixture, whose own bridge would already hold the main app endpoint. Here the
// first bridge takes it and the second fails to start, yet sending to another role needs no
// endpoint of its own.
TEST(PipeBridgeOwnEndpoint, TakenEndpointStillSends) {
  test::IsolatedLocations locations;
  ui_engine::Engine engine{ui_engine::EngineProject{}};
  IpcPipeMethodChannel first(kIpcServerMainApp, &engine);
  IpcPipeMethodChannel second(kIpcServerMainApp, &engine);
  EXPECT_TRUE(first.started());
  EXPECT_FALSE(second.started());
  Listener toast(kIpcServerToastWindow);
  second.SendCloseToast();
  EXPECT_TRUE(test::WaitFor([&] { return toast.messages().size() == 1; }));
}

}  // namespace
}  // namespace vader::host
