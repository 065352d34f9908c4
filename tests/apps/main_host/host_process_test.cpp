// The real programs, laid out as installed in a temporary folder with the test UI library:
// single instance, the "--installer" rule, graceful shutdown, companions and their parent.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "ipc/ipc_pipe.h"
#include "platform/graceful_shutdown.h"
#include "platform/process.h"
#include "tests/apps/main_host/pipe_listener.h"
#include "tests/apps/main_host/xsmp_manager.h"
#include "tests/support/fake_login_service.h"
#include "tests/support/other_user.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/support/xvfb_server.h"

extern char** environ;

namespace vader::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Listener = test::PipeListener;
using test::ReadFile;

void Place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class HostProcessTest : public test::TempDirTest {
 protected:
  HostProcessTest() {
    Place(VADER_APP_FAKE_SDK_BIN, install_ / "vader_app");
    Place(FAKE_UI_LIB, install_ / "data" / "app.so");
    for (auto [folder, bin] : {std::pair{"Widget", VADER_WIDGET_BIN}, std::pair{"ToastWindow", VADER_TOAST_BIN},
                               std::pair{"Personalisation", VADER_PERSONALISATION_BIN}}) {
      Place(bin, install_ / folder / fs::path(bin).filename());
      Place(FAKE_UI_LIB, install_ / folder / "data" / "app.so");
    }
  }

  platform::Process Start(const fs::path& program, std::vector<std::string> args,
                          std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("VADER_INSTALL_DIR=" + install_.string());
    env.push_back("VADER_FAKE_UI_LOG=" + uiLog_.string());
    env.push_back("VADER_FAKE_SDK_LOG=" + sdkLog_.string());
    for (const std::string& extra : extraEnv) {
      // A later entry replaces an earlier one of the same name (getenv takes the first).
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env.push_back(extra);
    }
    platform::ProcessOptions options;
    options.environment = env;
    options.captureOutput = true;
    args.insert(args.begin(), program.string());
    std::string error;
    auto process = platform::Process::Start(args, options, &error);
    EXPECT_TRUE(process) << error;
    return std::move(*process);
  }
  platform::Process StartApp(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return Start(install_ / "vader_app", std::move(args), std::move(env));
  }
  bool UiLogHas(const std::string& text) {
    return test::WaitFor([&] { return ReadFile(uiLog_).find(text) != std::string::npos; }, 20s);
  }
  static int ExitCode(platform::Process& p) {
    auto status = p.Wait(20s);
    if (!status) {
      p.Kill(SIGKILL);
      p.Wait();
      return -100;
    }
    return status->signal ? -status->signal : status->exitCode;
  }

  fs::path install_ = tmp() / "install";
  fs::path uiLog_ = tmp() / "ui.log";
  fs::path sdkLog_ = tmp() / "sdk.log";
};

TEST_F(HostProcessTest, SecondStartForwardsItsCommandLineAndEndsWithOne) {
  auto first = StartApp({"--autolaunch", "a b"});
  ASSERT_TRUE(UiLogHas("args 2 --autolaunch|a b\n")) << ReadFile(uiLog_);
  // Shown after the endpoint and the shutdown watcher are in place.
  ASSERT_TRUE(UiLogHas("shown "));

  auto second = StartApp({"x y", "--flag"});
  EXPECT_EQ(ExitCode(second), 1);
  EXPECT_TRUE(UiLogHas("send \"x y\" \"--flag\"\n")) << ReadFile(uiLog_);
  EXPECT_NE(second.Output().find("An instance of Vader is already running, please close other instances"),
            std::string::npos) << "no window to raise here: the dialog is asked for";

  auto installer = StartApp({"--installer"});
  EXPECT_EQ(ExitCode(installer), 1);
  EXPECT_EQ(installer.Output().find("An instance of Vader"), std::string::npos) << "no dialog";
  auto installerWord = StartApp({"--installerSilent"});
  EXPECT_EQ(ExitCode(installerWord), 1) << "a substring match, also inside a longer word";
  EXPECT_EQ(installerWord.Output().find("An instance of Vader"), std::string::npos);

  first.Kill(SIGKILL);
  first.Wait();
}

TEST_F(HostProcessTest, GracefulShutdownClosesTheToastAndReleasesTheSdk) {
  Listener toast(kIpcServerToastWindow);
  auto app = StartApp({}, {"VADER_FAKE_UI_INIT=1"});
  ASSERT_TRUE(UiLogHas("initialize true\n")) << ReadFile(uiLog_) << app.Output();
  EXPECT_EQ(ReadFile(sdkLog_), "sdk created\n");
  ASSERT_TRUE(test::WaitFor([] { return platform::SignalGracefulShutdown(::geteuid()); }, 20s));
  EXPECT_EQ(ExitCode(app), 0) << app.Output();
  ASSERT_TRUE(test::WaitFor([&] { return toast.messages().size() == 1; }));
  EXPECT_EQ(toast.messages()[0], R"({"msgType":404})");
  EXPECT_EQ(ReadFile(sdkLog_), "sdk created\nsdk released\n");
  EXPECT_NE(ReadFile(uiLog_).find("destroyed"), std::string::npos);
  EXPECT_FALSE(platform::SignalGracefulShutdown(::geteuid())) << "nothing listens any more";
}

TEST_F(HostProcessTest, TermSignalTakesTheSamePath) {
  Listener toast(kIpcServerToastWindow);
  auto app = StartApp({}, {"VADER_FAKE_UI_INIT=1"});
  ASSERT_TRUE(UiLogHas("initialize true\n")) << app.Output();
  ASSERT_TRUE(UiLogHas("shown ")) << "the signal handlers are in place by then";
  app.Kill(SIGTERM);
  EXPECT_EQ(ExitCode(app), 0) << app.Output();
  ASSERT_TRUE(test::WaitFor([&] { return toast.messages().size() == 1; }));
  EXPECT_EQ(ReadFile(sdkLog_), "sdk created\nsdk released\n");
}

// What the UI code sends while it ends (the main UI closes the widget) still goes out: the UI
// ends before the pipe bridge stops, on the signal path and on the graceful-shutdown path.
TEST_F(HostProcessTest, UiGoodbyeMessageLeavesBeforeThePipeBridgeStops) {
  const std::string closeWidget = R"({"msgType":202})";
  for (const bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "graceful shutdown" : "SIGTERM");
    fs::remove(uiLog_);
    Listener widget(kIpcServerWidget);
    Listener toast(kIpcServerToastWindow);
    auto app = StartApp({}, {"VADER_FAKE_UI_SEND_AT_EXIT=" + closeWidget});
    ASSERT_TRUE(UiLogHas("shown ")) << app.Output();
    if (graceful) {
      ASSERT_TRUE(test::WaitFor([] { return platform::SignalGracefulShutdown(::geteuid()); }, 20s));
    } else {
      app.Kill(SIGTERM);
    }
    EXPECT_EQ(ExitCode(app), 0) << app.Output();
    EXPECT_TRUE(test::WaitFor([&] { return widget.messages().size() == 1; }, 20s)) << ReadFile(uiLog_);
    if (!widget.messages().empty()) {
      EXPECT_EQ(widget.messages()[0], closeWidget);
    }
    ASSERT_TRUE(test::WaitFor([&] { return toast.messages().size() == 1; })) << "the close-toast message still goes";
    EXPECT_NE(ReadFile(uiLog_).find("destroyed"), std::string::npos);
  }
}

TEST_F(HostProcessTest, UiCodeThatCannotStartEndsWithOne) {
  auto app = StartApp({}, {"VADER_FAKE_UI_FAIL=1"});
  EXPECT_EQ(ExitCode(app), 1);
  fs::remove(install_ / "data" / "app.so");
  auto missing = StartApp({});
  EXPECT_EQ(ExitCode(missing), 1);
}

TEST_F(HostProcessTest, CompanionStartedByTheAppEndsWithItsParent) {
  const std::string show = R"({"msgType":200,"body":{}})";
  auto app = StartApp({}, {"VADER_FAKE_UI_SEND=" + show});
  ASSERT_TRUE(UiLogHas("args 1 " + show + "\n")) << ReadFile(uiLog_) << app.Output();
  IpcPipe probe(kIpcServerToastWindow);
  ASSERT_TRUE(test::WaitFor([&] { return probe.Send(kIpcServerWidget, "ping"); }, 20s));
  ASSERT_TRUE(UiLogHas("send ping\n"));
  app.Kill(SIGKILL);
  app.Wait();
  // The widget closes itself: its UI is torn down and its endpoint goes.
  EXPECT_TRUE(UiLogHas("destroyed\n")) << ReadFile(uiLog_);
  EXPECT_TRUE(test::WaitFor([&] { return !probe.Send(kIpcServerWidget, "ping"); }, 20s));
}

TEST_F(HostProcessTest, CompanionSingleInstanceRules) {
  auto widget = Start(install_ / "Widget" / "VaderWidget", {"{\"msgType\":200}"});
  ASSERT_TRUE(UiLogHas("args 1 {\"msgType\":200}\n"));
  ASSERT_TRUE(UiLogHas("shown "));
  auto second = Start(install_ / "Widget" / "VaderWidget", {"b"});
  EXPECT_EQ(ExitCode(second), 0) << "companions end with 0";
  EXPECT_TRUE(UiLogHas("send \"b\"\n")) << ReadFile(uiLog_);

  // Personalisation makes no check: a second one opens its own window.
  auto p1 = Start(install_ / "Personalisation" / "VaderPersonalisation", {"p1"});
  ASSERT_TRUE(UiLogHas("args 1 p1\n"));
  auto p2 = Start(install_ / "Personalisation" / "VaderPersonalisation", {"p2"});
  ASSERT_TRUE(UiLogHas("args 1 p2\n"));
  EXPECT_FALSE(p2.Wait(200ms).has_value()) << "still running";
  for (auto* p : {&widget, &p1, &p2}) {
    p->Kill(SIGKILL);
    p->Wait();
  }
}

// Waits (bounded) until the running program's output holds `text`; the output is collected
// while waiting.
bool OutputHas(platform::Process& p, const std::string& text) {
  return test::WaitFor([&] {
    p.Wait(10ms);
    return p.Output().find(text) != std::string::npos;
  }, 20s);
}

// Any local user can reach the app's abstract socket: a request of another user is ignored,
// one of the app's own user still closes it.
TEST_F(HostProcessTest, AnotherUsersShutdownRequestDoesNotCloseTheApp) {
  if (!test::CanActAsOtherUser()) GTEST_SKIP() << test::kOtherUserSkipReason;
  auto app = StartApp({}, {"VADER_FAKE_UI_INIT=1"});
  ASSERT_TRUE(UiLogHas("initialize true\n")) << app.Output();
  ASSERT_TRUE(UiLogHas("shown ")) << "the watcher is in place by then";
  const uid_t appUser = ::geteuid();
  EXPECT_EQ(test::RunAsOtherUser([appUser] { return platform::SignalGracefulShutdown(appUser) ? 0 : 1; }), 0)
      << "the request reaches the app's socket";
  EXPECT_TRUE(OutputHas(app, "ignored a request from uid " + std::to_string(test::kOtherUid))) << app.Output();
  EXPECT_FALSE(app.Wait(10ms).has_value()) << "still running\n" << app.Output();
  EXPECT_EQ(ReadFile(uiLog_).find("destroyed"), std::string::npos);
  EXPECT_EQ(ReadFile(sdkLog_), "sdk created\n");

  ASSERT_TRUE(platform::SignalGracefulShutdown(appUser));
  EXPECT_EQ(ExitCode(app), 0) << app.Output();
  EXPECT_EQ(ReadFile(sdkLog_), "sdk created\nsdk released\n");
}

// Another user's app, holding its single-instance lock and its shutdown socket, neither stops
// ours from starting nor takes the requests meant for ours.
TEST_F(HostProcessTest, AnotherUsersRunningAppLeavesOursAlone) {
  if (!test::CanActAsOtherUser()) GTEST_SKIP() << test::kOtherUserSkipReason;
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  int otherResult = -1;
  std::thread other([&] {
    otherResult = test::RunAsOtherUser([&] {
      ::close(ready[0]);
      ::close(hold[1]);
      const bool locked = !IpcPipe::CheckSingleInstance(kIpcServerMainApp, "");
      platform::GracefulShutdownWatcher watcher;
      watcher.Start({}, false);
      const char ok = locked && watcher.socketBound() ? 'y' : 'n';
      [[maybe_unused]] ssize_t w = ::write(ready[1], &ok, 1);
      char c;
      [[maybe_unused]] ssize_t r = ::read(hold[0], &c, 1);  // until the test lets go
      return ok == 'y' ? 0 : 1;
    });
  });
  // The thread forks when it runs: the pipes stay whole here until the child has answered.
  pollfd answer{ready[0], POLLIN, 0};
  char ok = 0;
  if (::poll(&answer, 1, 20000) == 1 && ::read(ready[0], &ok, 1) != 1) ok = 0;
  ::close(ready[1]);
  ::close(hold[0]);
  EXPECT_EQ(ok, 'y') << "the other user's app holds its own names";

  if (ok == 'y') {
    auto app = StartApp({});
    EXPECT_TRUE(UiLogHas("shown ")) << app.Output();
    EXPECT_TRUE(test::WaitFor([] { return platform::SignalGracefulShutdown(::geteuid()); }, 20s));
    EXPECT_EQ(ExitCode(app), 0) << "our own request reached our app\n" << app.Output();
  }

  ::close(hold[1]);
  other.join();
  ::close(ready[0]);
  EXPECT_EQ(otherResult, 0);
}

// The widget's starter ends before the widget looks for its parent: the widget is adopted, here
// by a subreaper as a user's service manager would take it, and closes at once, as when its
// starter ends later.
TEST_F(HostProcessTest, CompanionWhoseStarterEndedFirstClosesAtOnce) {
  test::ScopedEnv platformName("QT_QPA_PLATFORM", "offscreen");
  test::ScopedEnv display("DISPLAY", std::nullopt);
  test::ScopedEnv installDir("VADER_INSTALL_DIR", install_.string());
  test::ScopedEnv log("VADER_FAKE_UI_LOG", uiLog_.string());
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t starter = ::fork();
    if (starter == 0) {
      IpcPipe pipe(kIpcServerMainApp);
      ::_exit(pipe.SendByStarting(kIpcServerWidget, R"({"msgType":200,"body":{}})") ? 0 : 1);
    }
    int status = 0;
    if (starter < 0 || ::waitpid(starter, &status, 0) != starter || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ::_exit(90);
    // The widget, adopted here: its exit code is ours.
    if (::waitpid(-1, &status, 0) <= 0) ::_exit(91);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
  }
  platform::Process adopter = platform::Process::Adopt(reaper);
  const auto status = adopter.Wait(20s);
  if (!status) {
    adopter.Kill(SIGKILL);  // the widget then sees its parent end
    adopter.Wait();
  }
  ASSERT_TRUE(status) << "the widget still waits for a parent that is not its starter\n" << ReadFile(uiLog_);
  EXPECT_EQ(status->exitCode, 0) << "the widget closed as on a user's close";
  EXPECT_NE(ReadFile(uiLog_).find("destroyed\n"), std::string::npos) << ReadFile(uiLog_);
}

// A desktop to log out of: a private X display and a stand-in session manager. ICEAUTHORITY
// points into `dir` while it lives, for the manager and the app alike.
struct DesktopSession {
  explicit DesktopSession(const fs::path& dir)
      : authority(dir / "ICEauthority"), iceAuthority("ICEAUTHORITY", authority.string()) {}
  // The app's environment on the display, as a member of the session, with `extra` added.
  std::vector<std::string> AppEnvironment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + xvfb.display(),
                                 "SESSION_MANAGER=" + session.Address(), "ICEAUTHORITY=" + authority.string()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  test::XvfbServer xvfb;
  fs::path authority;
  test::ScopedEnv iceAuthority;
  test::XsmpManager session;
};

// A desktop's logout asks every program to save while the user may still cancel it. After a
// cancel the app and its widget work on: their UI code runs, the SDK is held, messages reach
// both, and the graceful close still closes the app, whose widget then follows.
TEST_F(HostProcessTest, CancelledLogoutLeavesTheAppAndItsWidgetWorking) {
  DesktopSession desktop(tmp());
  if (desktop.xvfb.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  test::XsmpManager& session = desktop.session;
  ASSERT_EQ(session.Error(), "");
  Listener toast(kIpcServerToastWindow);
  const std::string show = R"({"msgType":200,"body":{}})";
  auto app = StartApp({}, desktop.AppEnvironment({"VADER_FAKE_UI_INIT=1", "VADER_FAKE_UI_SEND=" + show}));
  ASSERT_TRUE(UiLogHas("initialize true\n")) << app.Output();
  ASSERT_TRUE(UiLogHas("args 1 " + show + "\n")) << "the widget started\n" << ReadFile(uiLog_);
  ASSERT_TRUE(session.WaitForClients(2, 20s)) << "the app and the widget join the session\n" << app.Output();

  ASSERT_TRUE(session.SaveYourselfForShutdown(20s)) << app.Output();
  session.ShutdownCancelled();

  // Both answered the save request, so both have handled it by now.
  EXPECT_EQ(ReadFile(uiLog_).find("destroyed"), std::string::npos) << ReadFile(uiLog_);
  EXPECT_EQ(ReadFile(sdkLog_), "sdk created\n");
  IpcPipe probe(kIpcServerToastWindow);
  EXPECT_TRUE(probe.Send(kIpcServerMainApp, "to the app"));
  EXPECT_TRUE(probe.Send(kIpcServerWidget, "to the widget"));
  EXPECT_TRUE(UiLogHas("send to the app\n"));
  EXPECT_TRUE(UiLogHas("send to the widget\n"));

  ASSERT_TRUE(platform::SignalGracefulShutdown(::geteuid()));
  EXPECT_EQ(ExitCode(app), 0) << app.Output();
  EXPECT_EQ(ReadFile(sdkLog_), "sdk created\nsdk released\n");
  EXPECT_TRUE(test::WaitFor([&] { return toast.messages().size() == 1; }));
  // The widget closes with its parent: its UI ends (a second "destroyed") and its endpoint goes.
  EXPECT_TRUE(test::WaitFor([&] { return !probe.Send(kIpcServerWidget, "ping"); }, 20s));
  const std::string log = ReadFile(uiLog_);
  EXPECT_NE(log.find("destroyed"), log.rfind("destroyed")) << log;
}

// A logout that goes through (save, then the end of the session) ends the app as a close
// does: the toast window is told to close and the SDK is released before the app ends; the
// widget ends too.
TEST_F(HostProcessTest, LogoutThatGoesThroughTearsTheAppDown) {
  DesktopSession desktop(tmp());
  if (desktop.xvfb.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  test::XsmpManager& session = desktop.session;
  ASSERT_EQ(session.Error(), "");
  Listener toast(kIpcServerToastWindow);
  auto app = StartApp({}, desktop.AppEnvironment({"VADER_FAKE_UI_INIT=1",
                                                  "VADER_FAKE_UI_SEND=" + std::string(R"({"msgType":200,"body":{}})")}));
  ASSERT_TRUE(UiLogHas("initialize true\n")) << app.Output();
  ASSERT_TRUE(session.WaitForClients(2, 20s)) << app.Output();
  ASSERT_TRUE(session.SaveYourselfForShutdown(20s)) << app.Output();
  session.Die();
  EXPECT_EQ(ExitCode(app), 0) << app.Output();
  EXPECT_EQ(ReadFile(sdkLog_), "sdk created\nsdk released\n");
  EXPECT_TRUE(test::WaitFor([&] { return toast.messages().size() == 1; }));
  IpcPipe probe(kIpcServerToastWindow);
  EXPECT_TRUE(test::WaitFor([&] { return !probe.Send(kIpcServerWidget, "ping"); }, 20s)) << "the widget ended";
}

}  // namespace
}  // namespace vader::host

namespace vader::host {
namespace {

// The offscreen platform with one screen of 1920×1040 (the work area) at the given ratio.
std::string ScreenConfig(const fs::path& dir, double dpr) {
  const fs::path file = dir / ("screen-" + std::to_string(static_cast<int>(dpr * 10)) + ".json");
  std::ofstream(file) << R"({"synchronousWindowSystemEvents": false, "windowFrameMargins": false, "screens": [)"
                      << R"({"name": "s", "x": 0, "y": 0, "width": 1920, "height": 1040, "logicalDpi": 96, )"
                      << R"("logicalBaseDpi": 96, "dpr": )" << dpr << "}]}";
  return "QT_QPA_PLATFORM=offscreen:configfile=" + file.string();
}

TEST_F(HostProcessTest, WindowsArePlacedByTheirRules) {
  struct Case {
    const char* name;
    fs::path program;
    double dpr;
    std::string shown;
  };
  const Case cases[] = {
      {"main window in the corner", install_ / "vader_app", 1.0, "shown 1535,530 375x500 dpr 1.0"},
      {"main window at ratio 1.5 (logical sizes)", install_ / "vader_app", 1.5, "shown 1535,530 375x500 dpr 1.5"},
      {"widget", install_ / "Widget" / "VaderWidget", 1.0, "shown 10,10 250x60 dpr 1.0"},
      {"widget at 1.5", install_ / "Widget" / "VaderWidget", 1.5, "shown 10,10 250x60 dpr 1.5"},
      {"toast", install_ / "ToastWindow" / "VaderToastWindow", 1.0, "shown 320,250 1280x720 dpr 1.0"},
      {"personalisation", install_ / "Personalisation" / "VaderPersonalisation", 1.0, "shown 622,276 675x487 dpr 1.0"},
  };
  for (const auto& c : cases) {
    fs::remove(uiLog_);
    auto p = Start(c.program, {}, {ScreenConfig(tmp(), c.dpr)});
    EXPECT_TRUE(UiLogHas("shown ")) << c.name << "\n" << p.Output();
    EXPECT_NE(ReadFile(uiLog_).find(c.shown + "\n"), std::string::npos) << c.name << "\n" << ReadFile(uiLog_);
    p.Kill(SIGKILL);
    p.Wait();
  }
}

// The login service's Unlock of our session redraws the main window's view; every unlock
// brings a paint, where nothing else paints any more.
TEST_F(HostProcessTest, SessionUnlockRedrawsTheView) {
  test::PrivateBus bus(tmp());
  ASSERT_FALSE(bus.Address().empty());
  test::FakeLogin login(bus.Address());
  ASSERT_TRUE(login.Ok());
  auto app = StartApp({}, {"VADER_FAKE_UI_PAINTS=1", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address(), "XDG_SESSION_ID="});
  ASSERT_TRUE(UiLogHas("paint\n")) << app.Output();
  EXPECT_EQ(login.lookups.load(), 1) << "subscribed before the window was shown";
  const auto paints = [&] {
    const std::string log = ReadFile(uiLog_);
    size_t n = 0;
    for (size_t at = log.find("paint\n"); at != std::string::npos; at = log.find("paint\n", at + 1)) ++n;
    return n;
  };
  for (int round = 0; round < 3; ++round) {
    const size_t before = paints();
    login.Emit("Lock");
    login.Emit("Other");
    login.Emit("Unlock");
    EXPECT_TRUE(test::WaitFor([&] { return paints() > before; }, 20s)) << "round " << round << "\n" << app.Output();
  }
  app.Kill(SIGTERM);
  EXPECT_EQ(ExitCode(app), 0) << app.Output();
}

}  // namespace
}  // namespace vader::host
