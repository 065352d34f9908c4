// The real vader_app with this UI library as its data/app.so, offscreen: the UI starts, logs
// its start, shows the activation route, starts the native side, and ends cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <optional>

#include <QRect>

#include "apps/main_ui/utils/paths.h"
#include "ipc/ipc_pipe.h"
#include "platform/process.h"
#include "tests/apps/main_host/pipe_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/support/xvfb_server.h"

extern char** environ;

namespace vader::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string UiLog() {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(getLogsDirectory(), ec)) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

class AppProcessTest : public test::TempDirTest {
 protected:
  // vader_app with this UI as data/app.so, laid out as installed.
  fs::path Install() {
    const fs::path install = tmp() / "install";
    fs::create_directories(install / "data");
    fs::copy_file(VADER_APP_BIN, install / "vader_app");
    fs::copy_file(VADER_UI_LIB, install / "data" / "app.so");
    return install;
  }
  static constexpr const char* kKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
  // The test's environment without a display, plus the UI's settings (no storage key when
  // `key` is empty).
  static std::vector<std::string> Environment(const std::string& platform, const std::string& display = {},
                                              const std::string& key = kKey) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
          entry.rfind("QT_QPA_PLATFORM=", 0) == 0)
        continue;
      env.push_back(entry);
    }
    env.push_back("QT_QPA_PLATFORM=" + platform);
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    if (!key.empty()) env.push_back("VADER_UI_STORAGE_KEY=" + key);
    // Nothing may leave the machine: any address the SDK would use is a closed local port.
    env.push_back("VADER_PORTAL_URL=http://127.0.0.1:9");
    return env;
  }
  // Ends the app as the desktop does (SIGTERM). Empty when it did not go within 30 s; it is
  // killed then, so no app outlives the test.
  static std::optional<platform::ExitStatus> Stop(platform::Process& app) {
    app.Kill(SIGTERM);
    auto status = app.Wait(30s);
    if (!status) {
      app.Kill(SIGKILL);
      app.Wait();
    }
    return status;
  }
};

TEST_F(AppProcessTest, HostRunsThisUiOffscreen) {
  // Stands in for the widget: the UI's disposal closes it when the app ends.
  test::PipeListener widget(kIpcServerWidget);
  const fs::path install = Install();
  platform::ProcessOptions options;
  options.environment = Environment("offscreen");
  options.captureOutput = true;
  std::string error;
  auto app = platform::Process::Start({(install / "vader_app").string(), "--autolaunch"}, options, &error);
  ASSERT_TRUE(app) << error;

  const bool started = test::WaitFor([] { return UiLog().find("Route: /activate") != std::string::npos; }, 30s);
  const bool initialised = started && test::WaitFor([] {
    return UiLog().find("_VaderAppState::initAppCore: success:") != std::string::npos;
  }, 30s);
  const std::string log = UiLog();
  EXPECT_TRUE(started) << log << app->Output();
  EXPECT_TRUE(initialised) << log;
  EXPECT_NE(log.find("Application started successfully, isAutoLaunched: true, isRestartRequired: false"),
            std::string::npos) << log;
  EXPECT_NE(log.find("environment with version"), std::string::npos);
  EXPECT_NE(log.find(" OS: linux"), std::string::npos);
  if (log.find("success:false") != std::string::npos) {
    EXPECT_NE(log.find("Native initialisation failed"), std::string::npos) << "the start screen gets the error";
  }

  // A second start hands its command line to this one through the pipe bridge: a message
  // for the main window reaches the UI's inter-app client.
  if (initialised) {
    auto second = platform::Process::Start({(install / "vader_app").string(), R"({"msgType":805})"}, options, &error);
    ASSERT_TRUE(second) << error;
    auto secondStatus = second->Wait(30s);
    ASSERT_TRUE(secondStatus);
    EXPECT_EQ(secondStatus->exitCode, 1);
    EXPECT_TRUE(test::WaitFor([] {
      return UiLog().find("IPC: IpcMessageType.eMainAppBringToFront") != std::string::npos;
    }, 30s)) << UiLog();
  }

  auto status = Stop(*app);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0) << app->Output();
  EXPECT_NE(UiLog().find("App disposal"), std::string::npos);
  const auto closed = [&] {
    const auto messages = widget.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [](const std::string& m) { return m.find(R"("msgType":202)") != std::string::npos; });
  };
  EXPECT_TRUE(test::WaitFor(closed, 10s)) << "the widget is told to close at exit; it got "
                                         << ::testing::PrintToString(widget.messages());
}

// The installation may give the UI no storage key, or one in standard base64 (as "openssl rand
// -base64 32" writes it): the UI starts either way, the first without its update state.
TEST_F(AppProcessTest, TheUiStartsWithoutAKeyAndWithAStandardBase64Key) {
  const fs::path install = Install();
  for (const std::string& key : {std::string(), std::string("+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=")}) {
    SCOPED_TRACE(key.empty() ? "no key" : "standard base64 key");
    fs::remove_all(getLogsDirectory());
    ASSERT_FALSE(fs::exists(locations_.machineConfigDir() / "ui-storage-key"));
    platform::ProcessOptions options;
    options.environment = Environment("offscreen", {}, key);
    options.captureOutput = true;
    std::string error;
    auto app = platform::Process::Start({(install / "vader_app").string()}, options, &error);
    ASSERT_TRUE(app) << error;
    EXPECT_TRUE(test::WaitFor([] {
      const std::string log = UiLog();
      return log.find("Route: /activate") != std::string::npos &&
             log.find("_VaderAppState::initAppCore: success:") != std::string::npos;
    }, 30s)) << UiLog() << app->Output();
    const std::string log = UiLog();
    EXPECT_NE(log.find("Application started successfully"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to start application"), std::string::npos) << log;
    EXPECT_EQ(log.find("The UI storage key is not set") != std::string::npos, key.empty()) << log;
    EXPECT_EQ(log.find("the storage key does not decode"), std::string::npos) << log;
    auto status = Stop(*app);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exitCode, 0) << app->Output();
  }
}

// Another user may put a FIFO where the installation-status file goes (the folder is writable
// by all): the start-up check refuses it at once instead of waiting in open() for a writer,
// and the UI goes on answering.
TEST_F(AppProcessTest, AFifoAsTheStatusFileDoesNotHoldTheStart) {
  const fs::path folder = fs::path(getAllUsersDirectory()) / "InstallationStatus";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "installationStatus.json").c_str(), 0666), 0);
  const fs::path install = Install();
  platform::ProcessOptions options;
  options.environment = Environment("offscreen");
  options.captureOutput = true;
  std::string error;
  auto app = platform::Process::Start({(install / "vader_app").string()}, options, &error);
  ASSERT_TRUE(app) << error;
  EXPECT_TRUE(test::WaitFor([] {
    return UiLog().find("InstallationStatus: Error while processing installation status") != std::string::npos;
  }, 30s)) << UiLog();
  EXPECT_NE(UiLog().find("is not a regular file"), std::string::npos) << UiLog();
  // The UI thread is free: a message forwarded by a second start is handled.
  auto second = platform::Process::Start({(install / "vader_app").string(), R"({"msgType":805})"}, options, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_TRUE(second->Wait(30s));
  EXPECT_TRUE(test::WaitFor([] {
    return UiLog().find("IPC: IpcMessageType.eMainAppBringToFront") != std::string::npos;
  }, 30s)) << UiLog();
  auto status = Stop(*app);
  ASSERT_TRUE(status) << "the app did not end on SIGTERM";
  EXPECT_EQ(status->exitCode, 0) << app->Output();
}

// The X server's view of a top-level window: found by its title.
class XWindows {
 public:
  explicit XWindows(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {}
  ~XWindows() { xcb_disconnect(conn_); }
  bool ok() const { return conn_ && !xcb_connection_has_error(conn_); }

  std::optional<xcb_window_t> find(const std::string& title) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    return findUnder(root, title, 3);
  }
  // x, y, width, height relative to the root; -1 width when unknown.
  QRect geometry(xcb_window_t w) {
    auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
    if (!g) return {};
    QRect r(g->x, g->y, g->width, g->height);
    std::free(g);
    return r;
  }
  bool viewable(xcb_window_t w) {
    auto* a = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
    const bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return v;
  }
  // A window manager has announced itself on the root window.
  bool windowManagerRunning() {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    return property(root, "_NET_SUPPORTING_WM_CHECK").size() >= 4;
  }
  // The decorations field of _MOTIF_WM_HINTS (0: frameless), none without the property.
  std::optional<uint32_t> motifDecorations(xcb_window_t w) {
    const std::string value = property(w, "_MOTIF_WM_HINTS");
    if (value.size() < 12) return std::nullopt;
    uint32_t fields[3];
    std::memcpy(fields, value.data(), sizeof fields);
    if (!(fields[0] & 2u)) return std::nullopt;  // decorations not set
    return fields[2];
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 1, static_cast<uint16_t>(std::strlen(name)), name),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }
  std::string property(xcb_window_t w, const char* name, xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
    const xcb_atom_t a = std::strcmp(name, "WM_NAME") == 0 ? xcb_atom_t(XCB_ATOM_WM_NAME) : atom(name);
    if (!a) return {};
    auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, a, type, 0, 1024), nullptr);
    if (!r) return {};
    std::string v(static_cast<const char*>(xcb_get_property_value(r)),
                  static_cast<size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    return v;
  }
  std::optional<xcb_window_t> findUnder(xcb_window_t parent, const std::string& title, int depth) {
    auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, parent), nullptr);
    if (!tree) return std::nullopt;
    std::optional<xcb_window_t> found;
    xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      if (property(kids[i], "WM_NAME") == title) found = kids[i];
      else if (depth > 0) found = findUnder(kids[i], title, depth - 1);
    }
    std::free(tree);
    return found;
  }
  xcb_connection_t* conn_;
};

// On a real X server (no window manager: nothing minimises or stacks there): the window the
// UI configured, frameless, 375 x 500, with its title.
TEST_F(AppProcessTest, WindowOnAnXServer) {
  test::XvfbServer xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb could not start";
  const fs::path install = Install();
  platform::ProcessOptions options;
  options.environment = Environment("xcb", xvfb.display());
  options.captureOutput = true;
  std::string error;
  auto app = platform::Process::Start({(install / "vader_app").string()}, options, &error);
  ASSERT_TRUE(app) << error;

  XWindows x(xvfb.display());
  ASSERT_TRUE(x.ok());
  std::optional<xcb_window_t> window;
  const bool shown = test::WaitFor([&] {
    window = x.find("Vader Desktop Application");
    return window && x.viewable(*window) && x.motifDecorations(*window) &&
           UiLog().find("_VaderAppState::initAppCore: success:") != std::string::npos;
  }, 30s);
  EXPECT_TRUE(shown) << app->Output();
  if (shown) {
    EXPECT_EQ(x.geometry(*window).size(), QSize(375, 500));
    EXPECT_EQ(x.motifDecorations(*window), 0u) << "frameless";
  }
  auto status = Stop(*app);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0) << app->Output();
}

// With a window manager (openbox): a minimise reaches the app state as a window event, and a
// second start restores the window.
TEST_F(AppProcessTest, MinimiseAndBringToFrontWithAWindowManager) {
  test::XvfbServer xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb could not start";
  const std::vector<std::string> env = Environment("xcb", xvfb.display());
  platform::ProcessOptions wmOptions;
  wmOptions.environment = env;
  wmOptions.captureOutput = true;
  std::string error;
  auto wm = platform::Process::Start({"openbox", "--sm-disable"}, wmOptions, &error);
  ASSERT_TRUE(wm) << error;
  XWindows x(xvfb.display());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(test::WaitFor([&] { return x.windowManagerRunning(); }, 30s)) << wm->Output();

  const fs::path install = Install();
  platform::ProcessOptions options;
  options.environment = env;
  options.captureOutput = true;
  auto app = platform::Process::Start({(install / "vader_app").string()}, options, &error);
  ASSERT_TRUE(app) << error;
  std::optional<xcb_window_t> window;
  ASSERT_TRUE(test::WaitFor([&] {
    window = x.find("Vader Desktop Application");
    return window && x.viewable(*window) &&
           UiLog().find("_VaderAppState::initAppCore: success:") != std::string::npos;
  }, 30s)) << app->Output();

  auto run = [&](std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.environment = env;
    o.captureOutput = true;
    auto p = platform::Process::Start(args, o);
    if (!p) return -1;
    auto st = p->Wait(30s);
    return st ? st->exitCode : -1;
  };
  EXPECT_EQ(run({"xdotool", "windowminimize", std::to_string(*window)}), 0);
  EXPECT_TRUE(test::WaitFor([&] {
    return !x.viewable(*window) && UiLog().find("widget: onWindowMinimize") != std::string::npos;
  }, 30s)) << UiLog();
  // Not signed in: widget mode stays off, with the reason.
  EXPECT_TRUE(test::WaitFor([&] {
    return UiLog().find("Widget Mode Toggle: Skipped - Widget Mode Toggle: Not activated Yet") != std::string::npos;
  }, 30s)) << UiLog();

  // A second start finds the running window through the window manager, restores it and ends
  // with 1, without the dialog: as from the desktop entry (no arguments), and with a message
  // that makes the running UI re-create its window (805, bring to front) while it is searched.
  const auto count = [](const std::string& text) {
    const std::string log = UiLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{R"({"msgType":805})"}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    if (x.viewable(*window)) {
      EXPECT_EQ(run({"xdotool", "windowminimize", std::to_string(*window)}), 0);
      EXPECT_TRUE(test::WaitFor([&] { return !x.viewable(*window); }, 30s));
    }
    const size_t restoresBefore = count("widget: onWindowRestore");
    std::vector<std::string> argv{(install / "vader_app").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessOptions secondOptions;
    secondOptions.environment = env;
    secondOptions.captureOutput = true;
    auto second = platform::Process::Start(argv, secondOptions, &error);
    ASSERT_TRUE(second) << error;
    auto secondStatus = second->Wait(30s);
    if (!secondStatus) {
      second->Kill(SIGKILL);
      second->Wait();
    }
    ASSERT_TRUE(secondStatus) << "the second start hangs (a dialog?)";
    EXPECT_EQ(secondStatus->exitCode, 1);
    EXPECT_EQ(second->Output().find("An instance of Vader"), std::string::npos) << second->Output();
    // Changing the stay-on-top flag may give the window a new native window: look it up again.
    EXPECT_TRUE(test::WaitFor([&] {
      window = x.find("Vader Desktop Application");
      return window && x.viewable(*window) && count("widget: onWindowRestore") > restoresBefore;
    }, 30s)) << UiLog();
    ASSERT_TRUE(window);
    EXPECT_EQ(x.geometry(*window).size(), QSize(375, 500));
  }
  EXPECT_NE(UiLog().find("IPC: IpcMessageType.eMainAppBringToFront"), std::string::npos) << "the line was forwarded";

  auto status = Stop(*app);
  wm->Kill(SIGTERM);
  wm->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 0) << app->Output();
}

}  // namespace
}  // namespace vader::ui
