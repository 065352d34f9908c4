// Screen-lock detection against a private dbus-daemon standing in for the system bus, with a
// small login service on it that owns "org.freedesktop.login1", answers the session look-up
// and emits the session's signals (tests/support/fake_login_service.h).
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/session_lock_watcher.h"
#include "sdk/facade/screen_lock_service.h"
#include "sdk/facade/sdk_impl.h"
#include "tests/support/fake_login_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;
using test::FakeLogin;
using test::PrivateBus;

class ScreenLockTest : public test::TempDirTest {
 protected:
  ScreenLockTest()
      : bus_(tmp()),
        system_("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address()),
        session_("XDG_SESSION_ID", std::nullopt) {}

  PrivateBus bus_;
  test::ScopedEnv system_;
  test::ScopedEnv session_;
};

// Lock and unlock of our session reach the handler once each, on the I/O thread; signals of
// another session do not; destroying the service ends the watcher promptly.
TEST_F(ScreenLockTest, LockAndUnlockOfOurSessionReachTheIoThread) {
  ASSERT_FALSE(bus_.Address().empty());
  FakeLogin login(bus_.Address());
  ASSERT_TRUE(login.Ok());

  asio::io_context io;
  std::vector<bool> reports;
  std::atomic<size_t> count{0};
  std::thread::id ioThread;
  auto service = std::make_unique<ScreenLockDetectService>(io, [&](bool locked) {
    reports.push_back(locked);
    ioThread = std::this_thread::get_id();
    ++count;
  });
  service->Start();
  ASSERT_TRUE(service->Watching());
  EXPECT_EQ(login.lookups, 1);

  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const auto runnerId = runner.get_id();

  login.Emit("Other");
  login.Emit("Lock");
  ASSERT_TRUE(test::WaitFor([&] { return count.load() == 1; }));
  login.Emit("Unlock");
  ASSERT_TRUE(test::WaitFor([&] { return count.load() == 2; }));
  // A further signal after everything else shows nothing else was queued in between.
  login.Emit("Lock");
  ASSERT_TRUE(test::WaitFor([&] { return count.load() == 3; }));

  const auto start = std::chrono::steady_clock::now();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  io.stop();
  runner.join();
  EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(ioThread, runnerId);
}

// The whole SDK: an unlock from the login service raises the update callback with only
// isScreenUnlockEvent set; a lock raises nothing.
TEST_F(ScreenLockTest, SdkRaisesTheUnlockSignal) {
  ASSERT_FALSE(bus_.Address().empty());
  FakeLogin login(bus_.Address());
  ASSERT_TRUE(login.Ok());
  // Nothing leaves the machine: the portal (and the telemetry set-up behind it) is a closed
  // loopback port; no sound server.
  test::ScopedEnv portal("VADER_PORTAL_URL", std::string("http://127.0.0.1:9"));
  test::ScopedEnv pulse("PULSE_SERVER", "unix:" + (tmp() / "no-pulse-server").string());
  std::mutex m;
  std::vector<AutoUpdateEventData> offers;
  AppInitParams params;
  params.config_dir = (tmp() / "config").string();
  params.model_dir = (tmp() / "models").string();
  params.auto_update_callback = [&](const AutoUpdateEventData& offer) {
    std::lock_guard lock(m);
    offers.push_back(offer);
  };
  auto sdk = std::make_shared<SdkImpl>(params);
  sdk->Initialize();
  ASSERT_EQ(login.lookups, 1);
  login.Emit("Lock");
  login.Emit("Unlock");
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(m);
    return !offers.empty();
  }));
  sdk->RunOnIoAndWait<int>([] { return 0; });
  sdk.reset();
  AutoUpdateEventData expected;
  expected.isScreenUnlockEvent = true;
  EXPECT_EQ(offers, std::vector<AutoUpdateEventData>{expected});
}

// No login service on the bus: no watcher, no report, and destruction still returns.
TEST_F(ScreenLockTest, NoLoginServiceMeansNoWatcher) {
  ASSERT_FALSE(bus_.Address().empty());
  std::string error;
  EXPECT_EQ(platform::SessionLockWatcher::Start([](bool) {}, error), nullptr);
  EXPECT_NE(error.find("login session"), std::string::npos) << error;

  asio::io_context io;
  ScreenLockDetectService service(io, [](bool) { FAIL(); });
  service.Start();
  EXPECT_FALSE(service.Watching());
}

// No bus at all.
TEST(ScreenLockNoBus, UnreachableBusIsReported) {
  test::TempDir dir;
  test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "nobody").string());
  std::string error;
  EXPECT_EQ(platform::SessionLockWatcher::Start([](bool) {}, error), nullptr);
  EXPECT_FALSE(error.empty());
}

// Destroyed without Start: only the handler goes.
TEST(ScreenLockNoBus, DestroyWithoutStart) {
  asio::io_context io;
  { ScreenLockDetectService service(io, [](bool) {}); }
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace vader
