// The UI engine on Qt: GUI-thread dispatching, the method channels and their codec, and the
// view controller loading a UI library.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QThread>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/ui_engine/channels.h"
#include "apps/ui_engine/engine.h"
#include "apps/ui_engine/qt_dispatcher.h"
#include "tests/support/qt_test_env.h"
#include "tests/support/temp_dir.h"

namespace vader::ui_engine {
namespace {

using test::ProcessEventsUntil;
using vader_api::List;
using vader_api::Map;

// The whole file as text. One that cannot be opened gives an empty string, so a log not yet
// written reads like an empty one.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(QtDispatcherTest, PostsFromThreadsRunInOrderOnTheGuiThread) {
  // On the heap, so that the test can destroy it while the dispatcher still exists.
  auto context = std::make_unique<QObject>();
  QtDispatcher dispatcher(context.get());
  std::vector<int> seen;
  std::atomic<bool> offThread{false};
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      // The number is captured by value, as the task runs after the loop has moved on. True means
      // the task was queued, not that it has run.
      ASSERT_TRUE(dispatcher.Post([&, i] {
        if (QThread::currentThread() != qApp->thread()) offThread = true;
        seen.push_back(i);
      }));
    }
  });
  poster.join();
  // Only the GUI thread touches `seen`, and this wait is what runs the queued tasks.
  ASSERT_TRUE(ProcessEventsUntil([&] { return seen.size() == 100; }));
  EXPECT_FALSE(offThread);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);

  // Queued, then the context goes: nothing runs, later posts are refused.
  bool ran = false;
  ASSERT_TRUE(dispatcher.Post([&] { ran = true; }));
  // The task was accepted but has not run, as no events were processed since; destroying the
  // context must discard it.
  context.reset();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(dispatcher.Post([&] { ran = true; }));
}

TEST(QtDispatcherTest, StopSkipsQueuedTasks) {
  QObject context;
  QtDispatcher dispatcher(&context);
  bool ran = false;
  ASSERT_TRUE(dispatcher.Post([&] { ran = true; }));
  // The context stays alive here, so Stop itself has to keep the accepted task from running.
  dispatcher.Stop();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(dispatcher.Post([] {}));
}

TEST(MethodChannelTest, AnswersReachTheCaller) {
  QObject context;
  QtDispatcher dispatcher(&context);
  Messenger messenger(dispatcher);
  // The same channel object both handles the calls and makes them, so each one passes through the
  // codec in both directions.
  MethodChannel host(&messenger, "test.channel", StandardMethodCodec());
  host.SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "echo") result->Success(call.arguments);
    else if (call.method == "fail") result->Error("bad", "went wrong", Value(int32_t{7}));
    else if (call.method == "twice") {
      result->Success(Value(true));
      result->Error("late");  // ignored
    }
    // anything else: dropped unanswered = not implemented
  });
  std::vector<MethodResponse> responses;
  auto collect = [&](MethodResponse r) { responses.push_back(std::move(r)); };
  // Replies are collected in the order of the calls, so the indexes below follow these four lines.
  host.InvokeMethod("echo", Value(Map{{Value("k"), Value("v")}}), collect);
  host.InvokeMethod("fail", Value(), collect);
  host.InvokeMethod("twice", Value(), collect);
  host.InvokeMethod("unknown", Value(), collect);
  ASSERT_TRUE(ProcessEventsUntil([&] { return responses.size() == 4; }));
  EXPECT_EQ(responses[0].kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(responses[0].result, Value(Map{{Value("k"), Value("v")}}));
  EXPECT_EQ(responses[1].kind, MethodResponse::Kind::kError);
  // The strict codec writes every integer as 64 bits.
  EXPECT_EQ(responses[1].error, NativeApiError("bad", "went wrong", Value(int64_t{7})));
  EXPECT_EQ(responses[2].kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(responses[2].result, Value(true));
  EXPECT_EQ(responses[3].kind, MethodResponse::Kind::kNotImplemented);

  // Bytes that are no call: answered empty, the handler is not reached.
  std::optional<Bytes> raw;
  messenger.Send("test.channel", Bytes{0x07, 0x01, 'x'}, [&](Bytes b) { raw = b; });
  // An empty reply still fills the optional, which tells an answered message from one that got no
  // answer.
  ASSERT_TRUE(ProcessEventsUntil([&] { return raw.has_value(); }));
  EXPECT_TRUE(raw->empty());
}

TEST(MethodChannelTest, CodecForms) {
  const auto& codec = StandardMethodCodec();
  MethodCall call = DecodeMethodCall(EncodeMethodCall({"send", Value("{}")}, codec), codec);
  EXPECT_EQ(call.method, "send");
  EXPECT_EQ(call.arguments, Value("{}"));
  // A call is a list that starts with the method's name; a bare string is refused, and so is a
  // list that starts with a number.
  EXPECT_THROW(DecodeMethodCall(codec.EncodeMessage(Value("send")), codec), vader_api::DecodeError);
  EXPECT_THROW(DecodeMethodCall(codec.EncodeMessage(Value(List{Value(int32_t{1}), Value()})), codec),
               vader_api::DecodeError);
  // No bytes at all means "not implemented", which is how an unanswered call looks to its caller.
  EXPECT_EQ(DecodeEnvelope({}, codec).kind, MethodResponse::Kind::kNotImplemented);
  // Two elements fit neither a success nor an error reply.
  auto malformed = DecodeEnvelope(codec.EncodeMessage(Value(List{Value(), Value()})), codec);
  EXPECT_EQ(malformed.kind, MethodResponse::Kind::kError);
  EXPECT_EQ(malformed.error.code, "malformed-reply");
  // Unlike a bad call, a bad reply does not throw: it becomes an error response, so the caller's
  // callback can still be given something.
  EXPECT_EQ(DecodeEnvelope(Bytes{0xFF}, codec).error.code, "malformed-reply");
}

// Loads the test UI library, which writes what it does to the log file named in the environment.
// The order of the members matters: the log's path needs the folder, and the variable needs the
// path, so it must be set before a test creates a view.
class ViewControllerTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::filesystem::path log_ = dir_ / "ui.log";
  test::ScopedEnv logEnv_{"VADER_FAKE_UI_LOG", log_.string()};

  EngineProject Project(std::vector<std::string> args = {}) {
    // This data folder need not exist, because the library's path is replaced on the next line.
    EngineProject p = EngineProject::FromDataFolder("/nowhere/data", "ui_assets");
    p.libraryPath = FAKE_UI_LIB;
    p.entrypointArguments = std::move(args);
    return p;
  }
};

TEST_F(ViewControllerTest, LoadsTheUiLibraryWithItsArguments) {
  EngineProject p = EngineProject::FromDataFolder("/opt/vader/data", "ui_assets");
  EXPECT_EQ(p.libraryPath, "/opt/vader/data/app.so");
  EXPECT_EQ(p.assetsPath, "/opt/vader/data/ui_assets");
  EXPECT_EQ(p.icuDataPath, "/opt/vader/data/icudtl.dat");

  ViewController controller(375, 500, Project({"--autolaunch", "a b"}));
  ASSERT_NE(controller.engine(), nullptr);
  ASSERT_NE(controller.view(), nullptr);
  EXPECT_EQ(controller.view()->size(), QSize(375, 500));
  // The log shows two arguments with "a b" still whole, so arguments are not split at spaces.
  EXPECT_EQ(ReadFile(log_), "args 2 --autolaunch|a b\n");
}

TEST_F(ViewControllerTest, FailedLoadsLeaveNoEngine) {
  EngineProject missing = Project();
  missing.libraryPath = (dir_ / "data" / "app.so").string();
  EXPECT_EQ(ViewController(10, 10, missing).engine(), nullptr);
  {
    // Limited to this block, so that the failure does not carry over to the load after it.
    test::ScopedEnv fail("VADER_FAKE_UI_FAIL", "1");
    ViewController failing(10, 10, Project());
    EXPECT_EQ(failing.engine(), nullptr);
    EXPECT_EQ(failing.view(), nullptr);
  }
  // A library without the entry (a plain system library).
  EngineProject noEntry = Project();
  // The library itself can load; what is missing is the entry function, and that too must leave no
  // engine.
  noEntry.libraryPath = "libz.so.1";
  EXPECT_EQ(ViewController(10, 10, noEntry).engine(), nullptr);
}

TEST_F(ViewControllerTest, NextFrameTopLevelEventsAndEnd) {
  auto controller = std::make_unique<ViewController>(100, 100, Project());
  Engine* engine = controller->engine();
  ASSERT_NE(engine, nullptr);
  int frames = 0;
  engine->SetNextFrameCallback([&] { ++frames; });
  ASSERT_TRUE(ProcessEventsUntil([&] { return frames == 1; }));
  // Gives a second frame the chance to arrive, which would show a callback that stays registered.
  QCoreApplication::processEvents();
  EXPECT_EQ(frames, 1) << "once";

  int offered = 0;
  // The handler's return value is what HandleTopLevelEvent returns: both events are offered, but
  // only the close is claimed.
  engine->SetTopLevelEventHandler([&](QEvent* e) {
    ++offered;
    return e->type() == QEvent::Close;
  });
  QCloseEvent close;
  EXPECT_TRUE(engine->HandleTopLevelEvent(&close));
  QEvent other(QEvent::WindowActivate);
  EXPECT_FALSE(engine->HandleTopLevelEvent(&other));
  EXPECT_EQ(offered, 2);

  // A message queued from another thread is dropped with the engine; the reply never runs.
  int handled = 0;
  engine->messenger().SetMessageHandler("x", [&](const Bytes&, BinaryReply reply) {
    ++handled;
    reply({});
  });
  // Joined at once, so the message is queued before the engine goes; no events are processed in
  // between, so it cannot have been handled yet.
  std::thread([&] { engine->messenger().Send("x", Bytes{1}); }).join();
  bool shutDown = false;
  // Connected before the reset, because the signal comes while the engine is being destroyed.
  QObject::connect(engine, &Engine::shuttingDown, [&] { shutDown = true; });
  controller.reset();
  // Would deliver the queued message if it had survived the engine.
  QCoreApplication::processEvents();
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(shutDown);
  EXPECT_NE(ReadFile(log_).find("destroyed"), std::string::npos) << "the UI's widgets go with the engine";
}

// The host ends the UI code before it takes its handlers away: what the UI asked for earlier is
// answered while it still exists, and what it sends while its objects are deleted is delivered
// at once, not dropped with the engine.
TEST_F(ViewControllerTest, ShutDownUiDeliversWhatTheUiSendsOnItsWayOut) {
  // Set before the library is loaded; it names the text that the UI sends while it is being
  // deleted.
  test::ScopedEnv atExit("VADER_FAKE_UI_SEND_AT_EXIT", R"({"msgType":202})");
  auto controller = std::make_unique<ViewController>(100, 100, Project());
  Engine* engine = controller->engine();
  ASSERT_NE(engine, nullptr);
  std::vector<std::string> sent;
  MethodChannel host(&engine->messenger(), "IpcChannel", StandardMethodCodec());
  host.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    for (const auto& [key, value] : call.arguments.Get<Map>()) {
      if (key.Get<std::string>() == "msg_arg") sent.push_back(value.Get<std::string>());
    }
    result->Success(vader_api::Value(true));
  });
  bool uiAliveWhenAnswered = false;
  engine->messenger().SetMessageHandler("earlier", [&](const Bytes&, BinaryReply reply) {
    // The log has no "destroyed" entry as long as the UI's objects exist.
    uiAliveWhenAnswered = ReadFile(log_).find("destroyed") == std::string::npos;
    reply({});
  });
  // Only queued here: no events are processed before ShutDownUi, which therefore has to deliver it
  // first.
  engine->messenger().Send("earlier", Bytes{1});

  // The checks below follow without processing events, so everything must have happened inside
  // this call.
  engine->ShutDownUi();
  EXPECT_TRUE(uiAliveWhenAnswered);
  EXPECT_NE(ReadFile(log_).find("destroyed"), std::string::npos);
  EXPECT_EQ(sent, std::vector<std::string>{R"({"msgType":202})"}) << "delivered before the call returned";
  ASSERT_NE(engine->rootView(), nullptr) << "the root view stays for the host's window";
  EXPECT_TRUE(engine->rootView()->children().isEmpty());
  engine->ShutDownUi();  // again: nothing more
  EXPECT_EQ(sent.size(), 1u);
  // The handler refers to `sent` and the channel points to the engine's messenger, so it is
  // removed while both still exist.
  host.SetMethodCallHandler({});
  controller.reset();
}

}  // namespace
}  // namespace vader::ui_engine
