// Under a private Xvfb: the foreground check on real X windows, and vader_app's own window
// (its class, and a second start that finds and raises it without a dialog).
#include <gtest/gtest.h>

#include <signal.h>
#include <systemd/sd-bus.h>
#include <xcb/xcb.h>

#include <QImage>
#include <QRect>

#include <algorithm>
#include <thread>
#include <atomic>
#include <cstring>

#include "apps/main_host/host_window.h"
#include "apps/main_host/x11_windows.h"
#include "platform/parent_watcher.h"
#include "platform/process.h"
#include "tests/support/fake_login_service.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/support/xvfb_server.h"

extern char** environ;

namespace vader::host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;

// The atom of that name (0 when the server gives none).
xcb_atom_t InternAtom(xcb_connection_t* conn, const char* name) {
  auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// A round trip: the server has handled every request sent before.
void RoundTrip(xcb_connection_t* conn) {
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

class XTestWindows {
 public:
  explicit XTestWindows(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~XTestWindows() { xcb_disconnect(conn_); }
  uint32_t Create(const std::string& cls, const std::optional<std::string>& netName, const std::string& wmName,
                  bool map) {
    xcb_window_t w = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    const std::string wmClass = "instance" + std::string(1, '\0') + cls + std::string(1, '\0');
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(wmClass.size()), wmClass.data());
    if (netName) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8,
                          static_cast<uint32_t>(netName->size()), netName->data());
    }
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(wmName.size()), wmName.data());
    if (map) xcb_map_window(conn_, w);
    Sync();
    return w;
  }
  // What a window manager that wraps its clients does: a frame at the root (no title of its
  // own) with the client inside.
  uint32_t Frame(uint32_t client) {
    xcb_window_t frame = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, frame, screen_->root, 0, 0, 120, 140, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    xcb_reparent_window(conn_, client, frame, 10, 30);
    xcb_map_window(conn_, client);
    xcb_map_window(conn_, frame);
    Sync();
    return frame;
  }
  // The window manager's _NET_CLIENT_LIST.
  void SetClientList(const std::vector<uint32_t>& clients) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, screen_->root, Atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                        static_cast<uint32_t>(clients.size()), clients.data());
    Sync();
  }
  void Sync() { RoundTrip(conn_); }
  // Moves a window as another client may (no window manager in between).
  void Move(uint32_t window, int x, int y) {
    const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    Sync();
  }
  // x, y, width, height relative to the root.
  QRect Geometry(uint32_t window) {
    auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr);
    if (!g) return {};
    auto* t = xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, window, screen_->root, 0, 0),
                                              nullptr);
    QRect r(t ? t->dst_x : g->x, t ? t->dst_y : g->y, g->width, g->height);
    std::free(t);
    std::free(g);
    return r;
  }
  // The whole screen, written to VADER_SCREENSHOT_DIR (else `fallbackDir`) as <name>.png.
  QImage Screenshot(const std::string& name, const fs::path& fallbackDir) {
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0, screen_->width_in_pixels,
                             screen_->height_in_pixels, ~0u), nullptr);
    if (!reply) return {};
    QImage shot(xcb_get_image_data(reply), screen_->width_in_pixels, screen_->height_in_pixels,
                screen_->width_in_pixels * 4, QImage::Format_RGB32);
    QImage copy = shot.copy();
    std::free(reply);
    const char* dir = std::getenv("VADER_SCREENSHOT_DIR");
    const fs::path folder = dir && *dir ? fs::path(dir) : fallbackDir;
    fs::create_directories(folder);
    copy.save(QString::fromStdString((folder / (name + ".png")).string()));
    return copy;
  }

 private:
  xcb_atom_t Atom(const char* name) { return InternAtom(conn_, name); }
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

// Stands in for a desktop's settings daemon (the XSETTINGS protocol): owns screen 0's settings
// selection and publishes one integer setting, "Xft/DPI" (dots per inch times 1024), through
// which the desktop changes the scale of running programs.
class XSettingsDaemon {
 public:
  XSettingsDaemon(const std::string& display, int dpi) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    Publish(dpi);
    const xcb_atom_t selection = Atom("_XSETTINGS_S0");
    xcb_set_selection_owner(conn_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = screen->root;
    manager.type = Atom("MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = window_;
    xcb_send_event(conn_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
    RoundTrip(conn_);
  }
  ~XSettingsDaemon() { xcb_disconnect(conn_); }

  void Publish(int dpi) {
    ++serial_;
    std::string data;
    const auto put32 = [&](uint32_t v) { data.append(reinterpret_cast<const char*>(&v), 4); };
    const std::string name = "Xft/DPI";
    data += std::string("\0\0\0\0", 4);  // least significant byte first (this machine's order)
    put32(serial_);
    put32(1);  // one setting
    data += std::string("\0\0", 2);  // an integer
    const uint16_t length = static_cast<uint16_t>(name.size());
    data.append(reinterpret_cast<const char*>(&length), 2);
    data += name;
    data.append((4 - name.size() % 4) % 4, '\0');
    put32(serial_);  // changed in this serial
    put32(static_cast<uint32_t>(dpi * 1024));
    const xcb_atom_t settings = Atom("_XSETTINGS_SETTINGS");
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, settings, settings, 8, static_cast<uint32_t>(data.size()),
                        data.data());
    RoundTrip(conn_);
  }

 private:
  xcb_atom_t Atom(const char* name) { return InternAtom(conn_, name); }
  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
  uint32_t serial_ = 0;
};

class X11Test : public test::TempDirTest {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  }
  // This process's environment for a program on the private display, with `extra` added
  // ("NAME=value"; a name given there replaces the inherited one).
  std::vector<std::string> DisplayEnvironment(const std::vector<std::string>& extra) const {
    std::vector<std::string> replaced{"DISPLAY=", "QT_QPA_PLATFORM="};
    for (const auto& e : extra) replaced.push_back(e.substr(0, e.find('=') + 1));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (std::none_of(replaced.begin(), replaced.end(), [&](const std::string& r) { return entry.rfind(r, 0) == 0; }))
        env.push_back(entry);
    }
    env.push_back("DISPLAY=" + xvfb_.display());
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  test::XvfbServer xvfb_;
};

// Waits until a window titled `title` is viewable; `window` is the last one found.
bool WaitForViewable(X11Windows& x11, const std::string& title, std::optional<uint32_t>& window) {
  return test::WaitFor([&] {
    window = x11.FindByTitle(title);
    auto info = window ? x11.Describe(*window) : std::nullopt;
    return info && info->viewable;
  }, 20s);
}

// Whether `a` is stacked above `b` (both children of the root).
bool Above(X11Windows& x11, uint32_t a, uint32_t b) {
  const auto order = x11.StackingOrder();
  const auto ia = std::find(order.begin(), order.end(), a), ib = std::find(order.begin(), order.end(), b);
  return ia != order.end() && ib != order.end() && ia > ib;
}

// The companion programs as installed: their folder, program, and window title.
struct Companion {
  const char* folder;
  const char* name;
  const char* bin;
  const char* title;
};
constexpr Companion kWidget{"Widget", "VaderWidget", VADER_WIDGET_BIN, "Vader Widget"};
constexpr Companion kPersonalisation{"Personalisation", "VaderPersonalisation", VADER_PERSONALISATION_BIN,
                                     "Vader Personalisation Addon"};
constexpr Companion kToast{"ToastWindow", "VaderToastWindow", VADER_TOAST_BIN, "Vader Auto Update"};

// Lays the companion out under `install` with the test UI library (once); its program's path.
fs::path InstallCompanion(const fs::path& install, const Companion& p) {
  const fs::path folder = install / p.folder;
  fs::create_directories(folder / "data");
  if (!fs::exists(folder / p.name)) {
    fs::copy_file(p.bin, folder / p.name);
    fs::copy_file(FAKE_UI_LIB, folder / "data" / "app.so");
  }
  return folder / p.name;
}

TEST_F(X11Test, ForegroundCheckOnRealWindows) {
  test::ScopedEnv display("DISPLAY", xvfb_.display());
  XTestWindows windows(xvfb_.display());
  auto x11 = X11Windows::Open();
  ASSERT_TRUE(x11);
  auto source = MakeForegroundSource();
  EXPECT_EQ(CheckForegroundWindow(source.get()).reason, "Foreground window not found") << "no active window yet";

  struct Case {
    const char* name;
    std::string cls;
    std::optional<std::string> netName;
    std::string wmName;
    bool map;
    bool show;
    std::string reason;
    std::string title;
  };
  const std::string latin1Long = std::string(300, 'a') + "\xE9";
  const Case cases[] = {
      {"visible editor", "Gedit", "Caf\xC3\xA9 \xE2\x80\x93 Notes", "ignored", true, true, "Success",
       "Caf\xC3\xA9 \xE2\x80\x93 Notes"},
      {"unmapped", "Gedit", "hidden", "", false, false, "Window is invisible", "hidden"},
      {"own class", "VaderWindowClass", "Vader Widget", "", true, false, "Window class is excluded", "Vader Widget"},
      {"hidden and excluded", "VaderWindowClass", "x", "", false, false, "Window is invisible", "x"},
      {"WM_NAME only, long, not UTF-8", "Xterm", std::nullopt, latin1Long, true, true, "Success", std::string(255, 'a')},
  };
  for (const auto& c : cases) {
    const uint32_t w = windows.Create(c.cls, c.netName, c.wmName, c.map);
    x11->SetActiveWindow(w);
    auto result = CheckForegroundWindow(source.get());
    EXPECT_EQ(result.shouldDisplay, c.show) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
    EXPECT_EQ(result.windowClassName, c.cls) << c.name;
    EXPECT_EQ(result.windowTitle, c.title) << c.name;
  }
  x11->SetActiveWindow(0);
  EXPECT_EQ(CheckForegroundWindow(source.get()).reason, "Foreground window not found");
}

// The second start finds the running window by its title: at the root without a window
// manager, inside a frame when the manager wraps its clients (with or without a client list),
// and when the manager does not list it (a withdrawn window back at the root).
TEST_F(X11Test, FindsAWindowByTitleWhereverTheWindowManagerKeepsIt) {
  test::ScopedEnv display("DISPLAY", xvfb_.display());
  XTestWindows windows(xvfb_.display());
  auto x11 = X11Windows::Open();
  ASSERT_TRUE(x11);
  EXPECT_FALSE(x11->FindByTitle("nobody has this title"));

  const uint32_t atRoot = windows.Create("App", "at root", "at root", true);
  EXPECT_EQ(x11->FindByTitle("at root"), atRoot);

  // A framing manager without a client list.
  const uint32_t framed = windows.Create("App", "framed", "framed", false);
  const uint32_t frame = windows.Frame(framed);
  EXPECT_EQ(x11->FindByTitle("framed"), framed) << "the client, not its frame " << frame;

  // A framing manager that lists its clients; a hidden window is withdrawn back to the root
  // and no longer listed.
  const uint32_t listed = windows.Create("App", "listed", "listed", false);
  windows.Frame(listed);
  const uint32_t withdrawn = windows.Create("App", std::nullopt, "withdrawn", false);
  windows.SetClientList({framed, listed});
  EXPECT_EQ(x11->FindByTitle("listed"), listed);
  EXPECT_EQ(x11->FindByTitle("framed"), framed);
  EXPECT_EQ(x11->FindByTitle("withdrawn"), withdrawn);
  EXPECT_EQ(x11->FindByTitle("at root"), atRoot);
  EXPECT_FALSE(x11->FindByTitle("nobody has this title"));
}

// The running instance may be re-creating its window when the second start looks (it has just
// read the forwarded line): a window that appears a moment later is still found and raised.
TEST_F(X11Test, SecondStartWaitsBrieflyForAWindowBeingRecreated) {
  test::ScopedEnv display("DISPLAY", xvfb_.display());
  XTestWindows windows(xvfb_.display());  // its windows live as long as its connection
  std::thread recreate([&] {
    std::this_thread::sleep_for(300ms);  // the gap the search must bridge
    windows.Create("VaderWindowClass", "Vader Desktop Application", "Vader Desktop Application", false);
  });
  auto locator = MakeWindowLocator();
  const bool found = locator->FocusWindow(kMainWindowTitle, true);
  recreate.join();
  EXPECT_TRUE(found);
  EXPECT_FALSE(locator->FocusWindow("nobody has this title", true)) << "and gives up when none comes";
}

// A second start of a companion brings its window forward without restoring it: a window its
// UI hid, or one the agent minimised, stays as it is (mapping it behind the UI's back would
// show a window the UI takes for hidden). The main app's second start does restore.
TEST_F(X11Test, ACompanionsSecondStartLeavesAHiddenOrMinimisedWindowAlone) {
  test::ScopedEnv display("DISPLAY", xvfb_.display());
  XTestWindows windows(xvfb_.display());
  auto x11 = X11Windows::Open();
  ASSERT_TRUE(x11);
  auto locator = MakeWindowLocator();
  const auto viewable = [&](uint32_t w) { return x11->Describe(w) && x11->Describe(w)->viewable; };
  const auto above = [&](uint32_t a, uint32_t b) { return Above(*x11, a, b); };

  // No window manager: a hidden window stays unmapped; a shown one comes to the top.
  const uint32_t hidden = windows.Create("VaderWindowClass", "Hidden companion", "Hidden companion", false);
  EXPECT_TRUE(locator->FocusWindow("Hidden companion", false));
  windows.Sync();
  EXPECT_FALSE(viewable(hidden));
  const uint32_t shown = windows.Create("VaderWindowClass", "Shown companion", "Shown companion", true);
  const uint32_t other = windows.Create("Gedit", "Notes", "Notes", true);
  ASSERT_TRUE(above(other, shown));
  EXPECT_TRUE(locator->FocusWindow("Shown companion", false));
  EXPECT_TRUE(test::WaitFor([&] { return above(shown, other); }, 10s));
  EXPECT_TRUE(locator->FocusWindow("Hidden companion", true)) << "the main app's form restores";
  EXPECT_TRUE(test::WaitFor([&] { return viewable(hidden); }, 10s));

  // With a window manager that restores a minimised window when asked to activate it.
  platform::ProcessOptions wmOptions;
  wmOptions.environment = DisplayEnvironment({});
  wmOptions.outputFile = tmp() / "openbox.out";
  auto wm = platform::Process::Start({"openbox", "--sm-disable"}, wmOptions);
  ASSERT_TRUE(wm);
  const auto activeWindow = [&] {
    auto active = x11->ActiveWindow();
    return active ? active->id : 0u;
  };
  ASSERT_TRUE(test::WaitFor([&] { return !x11->ClientList().empty(); }, 20s)) << ReadFile(tmp() / "openbox.out");
  const uint32_t minimised = windows.Create("VaderWindowClass", "Minimised companion", "Minimised companion", true);
  ASSERT_TRUE(test::WaitFor([&] { return viewable(minimised); }, 20s));
  auto minimise = platform::Process::Start({"xdotool", "windowminimize", std::to_string(minimised)}, wmOptions);
  ASSERT_TRUE(minimise);
  const auto minimiseStatus = minimise->Wait(20s);
  ASSERT_TRUE(minimiseStatus && minimiseStatus->exitCode == 0);
  ASSERT_TRUE(test::WaitFor([&] { return !viewable(minimised); }, 20s));
  EXPECT_TRUE(locator->FocusWindow("Minimised companion", false));
  // The manager handles requests in order: once it has activated a later one, any request
  // about the minimised window has been handled too.
  EXPECT_TRUE(locator->FocusWindow("Notes", false));
  EXPECT_TRUE(test::WaitFor([&] { return activeWindow() == other; }, 20s));
  EXPECT_FALSE(viewable(minimised)) << "a companion's minimised window was restored";
  EXPECT_TRUE(locator->FocusWindow("Minimised companion", true));
  EXPECT_TRUE(test::WaitFor([&] { return viewable(minimised); }, 20s)) << "the main app's form restores";
  wm->Kill(SIGTERM);
  wm->Wait(20s);
}

TEST_F(X11Test, MainWindowCarriesItsClassAndASecondStartRaisesIt) {
  const fs::path install = tmp() / "install";
  fs::create_directories(install / "data");
  fs::copy_file(VADER_APP_FAKE_SDK_BIN, install / "vader_app");
  fs::copy_file(FAKE_UI_LIB, install / "data" / "app.so");
  const std::vector<std::string> env =
      DisplayEnvironment({"VADER_FAKE_UI_LOG=" + (tmp() / "ui.log").string(), "VADER_FAKE_UI_OVERLAY=1"});
  const fs::path icons = install / "data" / kAssetFolder / "assets" / "icons";
  fs::create_directories(icons);
  QImage on(32, 32, QImage::Format_ARGB32);
  on.fill(Qt::green);
  ASSERT_TRUE(on.save(QString::fromStdString((icons / "vader_on.ico").string()), "ICO"));
  platform::ProcessOptions options;
  options.environment = env;
  options.captureOutput = true;
  auto first = platform::Process::Start({(install / "vader_app").string()}, options);
  ASSERT_TRUE(first);

  test::ScopedEnv display("DISPLAY", xvfb_.display());
  auto x11 = X11Windows::Open();
  ASSERT_TRUE(x11);
  std::optional<uint32_t> window;
  ASSERT_TRUE(WaitForViewable(*x11, kMainWindowTitle, window)) << first->Output();
  EXPECT_EQ(x11->Describe(*window)->className, kWindowClassName);
  // The "on" badge, read back from the window's icon property.
  EXPECT_TRUE(test::WaitFor([&] {
    auto icon = x11->WindowIcon(*window);
    if (icon.size() < 2) return false;
    const uint32_t w = icon[0], h = icon[1];
    return w >= 16 && h >= 16 && icon[2 + (h - 2) * w + (w - 2)] == 0xFF00FF00u;
  }, 20s)) << ReadFile(tmp() / "ui.log");

  auto second = platform::Process::Start({(install / "vader_app").string(), "again"}, options);
  ASSERT_TRUE(second);
  auto status = second->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 1);
  EXPECT_EQ(second->Output().find("An instance of Vader"), std::string::npos) << "the window was found: no dialog";
  EXPECT_TRUE(test::WaitFor([&] { return ReadFile(tmp() / "ui.log").find("send \"again\"") != std::string::npos; }));
  first->Kill(SIGTERM);
  auto firstStatus = first->Wait(20s);
  ASSERT_TRUE(firstStatus);
  EXPECT_EQ(firstStatus->exitCode, 0);
}

// Another program's window coming forward (the root's _NET_ACTIVE_WINDOW) puts the widget back
// on top of it shortly after.
TEST_F(X11Test, WidgetIsRaisedAgainAfterAnotherWindowComesForward) {
  const fs::path program = InstallCompanion(tmp() / "install", kWidget);
  const std::vector<std::string> env = DisplayEnvironment({"VADER_FAKE_UI_LOG=" + (tmp() / "ui.log").string()});
  platform::ProcessOptions options;
  options.environment = env;
  options.outputFile = tmp() / "widget.out";
  auto widget = platform::Process::Start({program.string()}, options);
  ASSERT_TRUE(widget);

  test::ScopedEnv display("DISPLAY", xvfb_.display());
  auto x11 = X11Windows::Open();
  ASSERT_TRUE(x11);
  std::optional<uint32_t> window;
  ASSERT_TRUE(WaitForViewable(*x11, "Vader Widget", window)) << ReadFile(tmp() / "widget.out");
  const auto above = [&](uint32_t a, uint32_t b) { return Above(*x11, a, b); };
  XTestWindows windows(xvfb_.display());
  for (int round = 0; round < 2; ++round) {
    const uint32_t other = windows.Create("Gedit", "Notes " + std::to_string(round), "", true);
    // A new window starts on top; a raise of the widget still under way from the last round
    // may land after it, so bring the new window up until it stays there.
    ASSERT_TRUE(test::WaitFor([&] {
      if (above(other, *window)) return true;
      x11->Raise(other);
      return false;
    }, 10s)) << "the new window never got above the widget";
    x11->SetActiveWindow(other);
    EXPECT_TRUE(test::WaitFor([&] { return above(*window, other); }, 10s)) << "round " << round << "\n" << ReadFile(tmp() / "widget.out");
  }
  widget->Kill(SIGTERM);
  EXPECT_TRUE(widget->Wait(20s));
}

// The desktop portal's Settings.Read on a private session bus, answering "color-scheme" with a
// fixed value (inside the extra variant Read adds).
class FakePortal {
 public:
  FakePortal(const std::string& address, uint32_t scheme) : scheme_(scheme) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                             kVtable, this);
    if (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) return;
    ok_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~FakePortal() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }
  bool Ok() const { return ok_; }

 private:
  static int Read(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const char* ns = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return -EINVAL;
    if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
      return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "no such setting");
    }
    return sd_bus_reply_method_return(m, "v", "v", "u", static_cast<FakePortal*>(userdata)->scheme_);
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Read", "ss", "v", &FakePortal::Read, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  uint32_t scheme_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The main window asks for dark decorations (_GTK_THEME_VARIANT "dark") only when the desktop
// prefers a dark colour scheme.
TEST_F(X11Test, MainWindowFollowsTheDesktopsDarkPreference) {
  const fs::path install = tmp() / "install";
  fs::create_directories(install / "data");
  fs::copy_file(VADER_APP_FAKE_SDK_BIN, install / "vader_app");
  fs::copy_file(FAKE_UI_LIB, install / "data" / "app.so");
  struct Case {
    const char* name;
    std::optional<uint32_t> scheme;  // none: no portal on the bus
    std::optional<std::string> variant;
  };
  const Case cases[] = {
      {"prefers dark", 1u, "dark"},
      {"prefers light", 2u, std::nullopt},
      {"no preference", 0u, std::nullopt},
      {"no portal", std::nullopt, std::nullopt},
  };
  test::ScopedEnv display("DISPLAY", xvfb_.display());
  auto x11 = X11Windows::Open();
  ASSERT_TRUE(x11);
  for (const auto& c : cases) {
    const fs::path busDir = tmp() / ("bus-" + std::to_string(&c - cases));
    fs::create_directories(busDir);
    test::PrivateBus bus(busDir);
    ASSERT_FALSE(bus.Address().empty());
    std::optional<FakePortal> portal;
    if (c.scheme) {
      portal.emplace(bus.Address(), *c.scheme);
      ASSERT_TRUE(portal->Ok()) << c.name;
    }
    const std::vector<std::string> env = DisplayEnvironment({"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()});
    platform::ProcessOptions options;
    options.environment = env;
    options.outputFile = tmp() / "app.out";
    auto app = platform::Process::Start({(install / "vader_app").string()}, options);
    ASSERT_TRUE(app);
    std::optional<uint32_t> window;
    ASSERT_TRUE(WaitForViewable(*x11, kMainWindowTitle, window))
        << c.name << " window " << *window << "\n" << ReadFile(tmp() / "app.out");
    // The hint is set once the desktop's answer came.
    EXPECT_TRUE(test::WaitFor([&] { return ReadFile(tmp() / "app.out").find("Desktop colour scheme: ") != std::string::npos; },
                              20s)) << c.name << " window " << *window << "\n" << ReadFile(tmp() / "app.out");
    // The app's change reaches the server on its own connection: wait for it to show on ours.
    test::WaitFor([&] { return x11->TextProperty(*window, "_GTK_THEME_VARIANT") == c.variant; }, 5s);
    EXPECT_EQ(x11->TextProperty(*window, "_GTK_THEME_VARIANT"), c.variant) << c.name << " window " << *window << "\n" << ReadFile(tmp() / "app.out");
    app->Kill(SIGTERM);
    EXPECT_TRUE(app->Wait(20s)) << c.name;
  }
}

// A change of the desktop's scale brings the widget and the personalisation window back inside
// the work area, on the screen they started on too.
TEST_F(X11Test, CompanionsAreClampedAfterAScaleChangeOnTheirFirstScreen) {
  XSettingsDaemon settings(xvfb_.display(), 96);
  test::ScopedEnv display("DISPLAY", xvfb_.display());
  XTestWindows windows(xvfb_.display());
  auto x11 = X11Windows::Open();
  ASSERT_TRUE(x11);
  int dpi = 96;
  for (const Companion& p : {kWidget, kPersonalisation}) {
    SCOPED_TRACE(p.name);
    const fs::path program = InstallCompanion(tmp() / "install", p);
    platform::ProcessOptions options;
    const fs::path uiLog = tmp() / (std::string(p.name) + ".log");
    options.environment = DisplayEnvironment({"VADER_FAKE_UI_LOG=" + uiLog.string(), "VADER_FAKE_UI_PAINTS=1"});
    options.outputFile = tmp() / "companion.out";
    auto companion = platform::Process::Start({program.string()}, options);
    ASSERT_TRUE(companion);
    std::optional<uint32_t> window;
    ASSERT_TRUE(WaitForViewable(*x11, p.title, window)) << ReadFile(tmp() / "companion.out");
    const auto paints = [&] {
      const std::string log = ReadFile(uiLog);
      size_t n = 0;
      for (size_t at = log.find("paint"); at != std::string::npos; at = log.find("paint", at + 1)) ++n;
      return n;
    };
    // Half of it off the right edge, as after the agent dragged it there.
    const QRect before = windows.Geometry(*window);
    windows.Move(*window, 1920 - before.width() / 2, 40);
    ASSERT_TRUE(test::WaitFor([&] { return windows.Geometry(*window).x() == 1920 - before.width() / 2; }, 10s));
    windows.Screenshot(std::string(p.name) + "_before_scale_change", tmp());
    dpi = dpi == 96 ? 192 : 96;  // whole scales: fractional ones round a pixel either way
    const size_t paintsBefore = paints();
    settings.Publish(dpi);
    EXPECT_TRUE(test::WaitFor([&] {
      const QRect g = windows.Geometry(*window);
      return g.x() >= 0 && g.x() + g.width() <= 1920 && g.y() >= 0 && g.y() + g.height() <= 1080;
    }, 20s)) << "at " << windows.Geometry(*window).x() << "," << windows.Geometry(*window).y() << " "
             << windows.Geometry(*window).width() << "x" << windows.Geometry(*window).height() << "\n"
             << ReadFile(tmp() / "companion.out");
    // Drawn again at the new scale before the picture is taken.
    EXPECT_TRUE(test::WaitFor([&] { return paints() > paintsBefore; }, 20s)) << ReadFile(uiLog);
    windows.Screenshot(std::string(p.name) + "_after_scale_change", tmp());
    companion->Kill(SIGTERM);
    EXPECT_TRUE(companion->Wait(20s));
  }
}

// The companions ask for the same decorations as the main window.
TEST_F(X11Test, CompanionWindowsFollowTheDesktopsDarkPreference) {
  test::ScopedEnv display("DISPLAY", xvfb_.display());
  auto x11 = X11Windows::Open();
  ASSERT_TRUE(x11);
  for (const uint32_t scheme : {1u, 2u}) {
    const std::optional<std::string> variant = scheme == 1 ? std::optional<std::string>("dark") : std::nullopt;
    const fs::path busDir = tmp() / ("bus-" + std::to_string(scheme));
    fs::create_directories(busDir);
    test::PrivateBus bus(busDir);
    ASSERT_FALSE(bus.Address().empty());
    FakePortal portal(bus.Address(), scheme);
    ASSERT_TRUE(portal.Ok());
    for (const Companion& p : {kWidget, kPersonalisation, kToast}) {
      SCOPED_TRACE(std::string(p.name) + (variant ? " dark" : " light"));
      const fs::path program = InstallCompanion(tmp() / "install", p);
      platform::ProcessOptions options;
      options.environment = DisplayEnvironment({"DBUS_SESSION_BUS_ADDRESS=" + bus.Address()});
      options.outputFile = tmp() / "companion.out";
      auto companion = platform::Process::Start({program.string()}, options);
      ASSERT_TRUE(companion);
      std::optional<uint32_t> window;
      ASSERT_TRUE(WaitForViewable(*x11, p.title, window)) << ReadFile(tmp() / "companion.out");
      EXPECT_TRUE(test::WaitFor([&] { return ReadFile(tmp() / "companion.out").find("Desktop colour scheme: ") != std::string::npos; },
                                20s)) << ReadFile(tmp() / "companion.out");
      test::WaitFor([&] { return x11->TextProperty(*window, "_GTK_THEME_VARIANT") == variant; }, 5s);
      EXPECT_EQ(x11->TextProperty(*window, "_GTK_THEME_VARIANT"), variant) << ReadFile(tmp() / "companion.out");
      companion->Kill(SIGTERM);
      EXPECT_TRUE(companion->Wait(20s));
    }
  }
}

TEST(ParentWatcherTest, StopWhileWaitingCallsNothing) {
  platform::RecordParentProcess();
  std::atomic<int> calls{0};
  {
    platform::ParentWatcher watcher;
    ASSERT_TRUE(watcher.Start([&] { ++calls; }));
    EXPECT_FALSE(watcher.Start([] {})) << "one watch at a time";
  }  // the destructor stops and joins
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vader::host
