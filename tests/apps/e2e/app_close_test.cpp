// Closing vader_app (real SDK, demonstration UI) while a sign-in waits for a slow portal: the
// window goes at once, whether the close comes from the window's close button or from SIGTERM,
// and the app then ends cleanly. How long the pending request may hold the process itself is
// the SDK's shutdown's matter; the times are printed.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apps/main_host/x11_windows.h"
#include "tests/apps/e2e/app_environment.h"
#include "tests/support/wait_for.h"

namespace vader::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSignInPath = "/api/agents/authenticate";
// The portal holds its answer far longer than a close may take.
constexpr auto kPortalDelay = 25s;
// The window goes within milliseconds; the bound is generous for a loaded machine and still
// far below the held answer, so a window that waits for the request fails it.
constexpr auto kWindowGoneBound = 5s;

// What a window manager sends when the user clicks the window's close button.
bool SendCloseRequest(const std::string& display, uint32_t window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (!c || xcb_connection_has_error(c)) return false;
  const auto atom = [c](const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Checked: the server has acted on the request before this connection goes.
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event)));
  const bool ok = error == nullptr;
  std::free(error);
  xcb_disconnect(c);
  return ok;
}

class AppCloseTest : public AppEnvironmentTest {
 protected:
  // The app signing in with the demo agent, its answer held back by the portal; returns the
  // window once the sign-in request is pending.
  uint32_t StartSigningIn(std::optional<platform::Process>& app, std::vector<std::string> env = {}) {
    env_->Portal().Delay(kSignInPath, kPortalDelay);
    env.push_back("VADER_FAKE_UI_INIT=1");
    env.push_back(std::string("VADER_FAKE_UI_ACTIVATE=") + AppEnvironment::kWorkspace + "|" + AppEnvironment::kUser);
    app = env_->StartApp({}, env);
    if (!app) return 0;
    const uint32_t window = env_->WaitForMainWindow();
    if (window == 0) return 0;
    if (!env_->Portal().WaitForRequests(kSignInPath, 1, 60s)) return 0;
    return window;
  }
  // Waits (bounded) until the window is no longer on the screen; how long that took, or none.
  std::optional<Clock::duration> TimeUntilGone(uint32_t window, Clock::time_point since) {
    auto x11 = host::X11Windows::Open(env_->Display().c_str());
    if (!x11) return std::nullopt;
    const bool gone = WaitFor([&] {
      const auto info = x11->Describe(window);
      return !info || !info->viewable;
    }, 30s);
    if (!gone) return std::nullopt;
    return Clock::now() - since;
  }
  // The app ends cleanly after the close, and the window never came back meanwhile.
  void ExpectCleanEnd(platform::Process& app, uint32_t window, Clock::time_point since, const char* what) {
    auto x11 = host::X11Windows::Open(env_->Display().c_str());
    bool reshown = false;
    std::optional<platform::ExitStatus> status;
    WaitFor([&] {
      const auto info = x11 ? x11->Describe(window) : std::nullopt;
      reshown = reshown || (info && info->viewable);
      status = app.Wait(10ms);
      return status.has_value();
    }, std::chrono::duration_cast<std::chrono::milliseconds>(kPortalDelay) + 30s);
    EXPECT_FALSE(reshown) << "the window came back";
    ASSERT_TRUE(status) << Diagnostics();
    EXPECT_TRUE(status->Success()) << Diagnostics();
    std::printf("process ended %ld ms after %s\n", Ms(Clock::now() - since), what);
  }
  static long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }
};

// The UI code asks for its window on its way out: the close stands.
TEST_F(AppCloseTest, CloseButtonDuringASlowSignInEndsTheWindowAtOnce) {
  std::optional<platform::Process> app;
  const uint32_t window = StartSigningIn(app, {"VADER_FAKE_UI_SHOW_AT_EXIT=1"});
  ASSERT_NE(window, 0u) << Diagnostics();
  ASSERT_NE(ReadTextFile(env_->DemoUiLog()).find("activate true\n"), std::string::npos) << ReadTextFile(env_->DemoUiLog());

  const auto closed = Clock::now();
  ASSERT_TRUE(SendCloseRequest(env_->Display(), window));
  const auto gone = TimeUntilGone(window, closed);
  ASSERT_TRUE(gone) << Diagnostics();
  std::printf("window gone %ld ms after the close request\n", Ms(*gone));
  EXPECT_LT(*gone, kWindowGoneBound) << "the window waited for the pending sign-in";
  EXPECT_NE(ReadTextFile(env_->DemoUiLog()).find("destroyed\n"), std::string::npos);
  ExpectCleanEnd(*app, window, closed, "the close request");
}

TEST_F(AppCloseTest, TermSignalDuringASlowSignInEndsTheWindowAtOnce) {
  std::optional<platform::Process> app;
  const uint32_t window = StartSigningIn(app);
  ASSERT_NE(window, 0u) << Diagnostics();

  const auto signalled = Clock::now();
  ASSERT_TRUE(app->Kill(SIGTERM));
  const auto gone = TimeUntilGone(window, signalled);
  ASSERT_TRUE(gone) << Diagnostics();
  std::printf("window gone %ld ms after SIGTERM\n", Ms(*gone));
  EXPECT_LT(*gone, kWindowGoneBound) << "the window waited for the pending sign-in";
  EXPECT_NE(ReadTextFile(env_->DemoUiLog()).find("destroyed\n"), std::string::npos);
  ExpectCleanEnd(*app, window, signalled, "SIGTERM");
}

}  // namespace
}  // namespace vader::test
