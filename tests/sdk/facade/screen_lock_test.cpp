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
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/session_lock_watcher.h"
#include "sdk/facade/screen_lock_service.h"
#include "sdk/facade/sdk_impl.h"
#include "tests/sdk/audio/fake_pipeline.h"
#include "tests/support/fake_login_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_portal.h"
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

// A desktop shell that locks the screen itself only sets the session's LockedHint; logind's
// Lock and Unlock signals come only when someone asks logind. Each change of state is reported
// once, whichever tells first: a Lock followed by the shell's hint is one report, a hint equal
// to the state is none, and another interface's properties are not the session's hint.
TEST_F(ScreenLockTest, LockedHintChangesAreReportedOncePerChange) {
  ASSERT_FALSE(bus_.Address().empty());
  FakeLogin login(bus_.Address());
  ASSERT_TRUE(login.Ok());
  std::mutex m;
  std::vector<bool> reports;
  std::string error;
  auto watcher = platform::SessionLockWatcher::Start(
      [&](bool locked) {
        std::lock_guard lock(m);
        reports.push_back(locked);
      },
      error);
  ASSERT_NE(watcher, nullptr) << error;
  EXPECT_EQ(login.hintReads, 1);  // the state at start: unlocked, not reported

  login.Emit("LockedHint=0");  // no change
  login.Emit("Lock");          // logind asked to lock...
  login.Emit("LockedHint=1");  // ...and the shell locked: one report
  login.Emit("LockedHint=0");  // unlocked by password
  login.Emit("OtherHint=1");   // not the session's interface
  login.Emit("LockedHint=1");  // the shell locks by itself
  login.Emit("Unlock");        // logind asked to unlock...
  login.Emit("LockedHint=0");  // ...and the shell did: still one report
  login.Emit("Lock");          // after everything: shows nothing else came in between
  const std::vector<bool> expected{true, false, true, false, true};
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(m);
    return reports.size() >= expected.size();
  }));
  watcher.reset();
  EXPECT_EQ(reports, expected);
}

// A login service that never answers: the start-up calls give up after the watcher's short
// time-out (2 s) rather than sd-bus's 25 s, and no watcher is made.
TEST_F(ScreenLockTest, SilentLoginServiceTimesOutQuickly) {
  ASSERT_FALSE(bus_.Address().empty());
  sd_bus* silent = nullptr;
  ASSERT_GE(sd_bus_new(&silent), 0);
  sd_bus_set_address(silent, bus_.Address().c_str());
  sd_bus_set_bus_client(silent, 1);
  ASSERT_GE(sd_bus_start(silent), 0);
  ASSERT_GE(sd_bus_request_name(silent, "org.freedesktop.login1", 0), 0);  // owns the name, never answers

  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::SessionLockWatcher::Start([](bool) {}, error), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_NE(error.find("login session"), std::string::npos) << error;
  sd_bus_flush_close_unref(silent);
}

// The bus goes away and comes back (a restarted dbus-daemon): the loss is logged, the watcher
// connects again by itself and later locks are reported.
TEST_F(ScreenLockTest, LostBusIsLoggedAndConnectedAgain) {
  const auto dir = tmp() / "restarting";
  std::filesystem::create_directories(dir);
  // Without the daemon's guid, so that the next daemon on the same socket is accepted.
  test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "bus").string());
  test::LogCapture log;
  std::mutex m;
  std::vector<bool> reports;
  auto report = [&](bool locked) {
    std::lock_guard lock(m);
    reports.push_back(locked);
  };
  auto first = std::make_unique<PrivateBus>(dir);
  ASSERT_FALSE(first->Address().empty());
  auto login = std::make_unique<FakeLogin>(first->Address());
  ASSERT_TRUE(login->Ok());
  std::string error;
  auto watcher = platform::SessionLockWatcher::Start(report, error);
  ASSERT_NE(watcher, nullptr) << error;

  login.reset();
  ASSERT_TRUE(first->Stop());
  ASSERT_TRUE(test::WaitFor([&] { return log.ContainsText("connection to the system bus lost"); }));
  std::filesystem::remove(dir / "bus");
  PrivateBus second(dir);
  ASSERT_FALSE(second.Address().empty());
  FakeLogin again(second.Address());
  ASSERT_TRUE(again.Ok());
  ASSERT_TRUE(test::WaitFor([&] { return again.lookups.load() == 1; }, 60s));
  again.Emit("Lock");
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::lock_guard lock(m);
        return !reports.empty();
      },
      30s));
  watcher.reset();
  EXPECT_EQ(reports, std::vector<bool>{true});
  EXPECT_TRUE(log.ContainsText("SessionLockWatcher: watching session /org/freedesktop/login1/session/_31 again"))
      << log.Text();
}

// Lock and unlock reach telemetry: after a sign-in (which fetches the workspace's collector)
// each becomes one "ScreenLockEvent" / "ScreenUnlockEvent" envelope, in that order, carrying
// the product type in use ("Unknown" again after a sign-out), delivered through the request
// queue to the collector. (The request queue lives once per process: this test comes before
// the other SDK test so that a run of the whole program still has it.)
TEST_F(ScreenLockTest, LockAndUnlockAreSentToTelemetry) {
  ASSERT_FALSE(bus_.Address().empty());
  FakeLogin login(bus_.Address());
  ASSERT_TRUE(login.Ok());
  test::TestPortal portal;
  test::PortalAgent alice;
  alice.workspaceKey = "wskey1";
  alice.loginId = "alice.smith";
  alice.agentId = 7;
  alice.workspaceId = 31;
  portal.AddAgent(alice);
  // The portal names itself as the workspace's collector.
  portal.AddRoute("GET", "/api/workspaces/31/proxy-config", [&](const test::RecordedRequest&) {
    return std::optional<test::ScriptedAnswer>(test::ScriptedAnswer{
        200,
        {},
        nlohmann::json{{"code", "SUCCESS"},
                       {"data", {{"proxyUrl", portal.BaseUrl()}, {"appInsightsKey", "ikey-31"}, {"region", "eu"}}}}
            .dump()});
  });
  portal.AddRoute("POST", "/v2/track",
                  [](const test::RecordedRequest&) { return std::optional<test::ScriptedAnswer>(test::ScriptedAnswer{}); });
  test::ScopedEnv url("VADER_PORTAL_URL", portal.BaseUrl());
  test::ScopedEnv key("VADER_PORTAL_API_KEY", portal.ApiKey());
  test::ScopedEnv pulse("PULSE_SERVER", "unix:" + (tmp() / "no-pulse-server").string());

  // An AT model (never opened) and a stand-in pipeline, so a switch sets the product in use.
  const auto models = tmp() / "models";
  std::filesystem::create_directories(models);
  std::ofstream(models / "AT4.2.BASE.US.OV.hdf5").put('x');
  AppInitParams params;
  params.config_dir = (tmp() / "config").string();
  params.model_dir = models.string();
  SdkImplOptions options;
  auto pipelineLog = std::make_shared<test::PipelineLog>();
  options.engine.makePipeline = [pipelineLog](bool isMic, StreamFinishedHandler onFinished) {
    return std::make_unique<test::FakePipeline>(isMic, std::move(onFinished), pipelineLog);
  };
  auto sdk = std::make_shared<SdkImpl>(params, std::move(options));
  sdk->Initialize();
  ASSERT_TRUE(sdk->ActivateUserSync("wskey1", "alice.smith", false).success);
  SynthesisParams off;
  off.productType = ProductType::AT;
  off.context = SynthesisContext::User;
  sdk->Synthesis(off);
  sdk->RunOnIoAndWait<int>([] { return 0; });

  // Envelopes of the lock events, in arrival order.
  const auto lockEvents = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& r : portal.Requests("/v2/track")) {
      const auto envelope = nlohmann::json::parse(r.body, nullptr, false);
      if (envelope.is_discarded()) continue;
      const std::string name = envelope["data"]["baseData"].value("name", "");
      if (name == "ScreenLockEvent" || name == "ScreenUnlockEvent") out.push_back(envelope);
    }
    return out;
  };
  login.Emit("Lock");
  login.Emit("Unlock");
  ASSERT_TRUE(test::WaitFor([&] { return lockEvents().size() >= 2; }, 30s));
  ASSERT_TRUE(sdk->DeactivateUserSync().success);
  login.Emit("Lock");
  ASSERT_TRUE(test::WaitFor([&] { return lockEvents().size() >= 3; }, 30s));
  sdk.reset();

  const auto events = lockEvents();
  ASSERT_EQ(events.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ScreenLockEvent", "AT"}, {"ScreenUnlockEvent", "AT"}, {"ScreenLockEvent", "Unknown"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(events[i].dump());
    EXPECT_EQ(events[i]["iKey"], "ikey-31");
    EXPECT_EQ(events[i]["data"]["baseData"]["name"], expected[i].first);
    EXPECT_EQ(events[i]["data"]["baseData"]["properties"]["ModelType"], expected[i].second);
  }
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
  // A desktop shell's own lock and unlock (the hint alone) do the same.
  login.Emit("LockedHint=1");
  login.Emit("LockedHint=0");
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(m);
    return offers.size() >= 2;
  }));
  sdk->RunOnIoAndWait<int>([] { return 0; });
  sdk.reset();
  AutoUpdateEventData expected;
  expected.isScreenUnlockEvent = true;
  EXPECT_EQ(offers, (std::vector<AutoUpdateEventData>{expected, expected}));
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
