// The libpulse client against a private daemon: requests, events in the server's order with
// their details, handlers that call back, and a server that goes away.
#include "platform/pulse_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "tests/support/pulse_servers.h"
#include "tests/support/wait_for.h"

namespace vader::platform {
namespace {

using Kind = PulseEvent::Kind;

// How long a change may take to show: on a loaded machine PipeWire's session manager (which
// applies defaults) and the client's event thread (which reads each changed object) both
// take their time.
constexpr std::chrono::seconds kChangeDeadline{30};

// Every case runs against PulseAudio and against PipeWire's PulseAudio server.
class PulseClientTest : public test::PulseServerTest {
 protected:
  void SetUp() override {
    PulseServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    client_ = ConnectPulseClient("pulse client test", &error);
    ASSERT_NE(client_, nullptr) << error;
  }
  void TearDown() override {
    client_.reset();
    PulseServerTest::TearDown();
  }

  void Record() {
    ASSERT_TRUE(client_->Subscribe([this](const PulseEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    }));
  }
  std::vector<PulseEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Index of the first recorded event at or after `from` that matches.
  template <typename Pred>
  std::optional<size_t> WaitEvent(Pred pred, size_t from = 0) {
    std::optional<size_t> found;
    test::WaitFor([&] {
      const auto events = Events();
      for (size_t i = from; i < events.size(); ++i) {
        if (pred(events[i])) {
          found = i;
          return true;
        }
      }
      return false;
    }, kChangeDeadline);
    return found;
  }

  // The default sinks of the server changes recorded so far, for failure messages.
  std::string DefaultSinksRead() {
    std::string read;
    for (const auto& e : Events()) {
      if (e.kind == Kind::ServerChanged) read += " '" + e.server.defaultSinkName + "'";
    }
    return read;
  }

  std::unique_ptr<IPulseClient> client_;
  std::mutex mutex_;
  std::vector<PulseEvent> events_;
};

const PulseDeviceInfo* Named(const std::vector<PulseDeviceInfo>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.name == name; });
  return it == list.end() ? nullptr : &*it;
}

TEST(PulseClientConnectTest, FailsAtOnceWithoutAServer) {
  test::TempDir dir;
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectPulseClient("test", &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_P(PulseClientTest, ListsDevicesDefaultsAndChangesThem) {
  const auto sources = client_->ListSources();
  const auto sinks = client_->ListSinks();
  ASSERT_TRUE(sources && sinks);
  ASSERT_NE(Named(*sources, "hsmic"), nullptr);
  EXPECT_EQ(Named(*sources, "hsmic")->description, "Test Headset Microphone");
  EXPECT_EQ(Named(*sources, "hsmic")->channels, 1u);
  EXPECT_FALSE(Named(*sources, "hsmic")->isMonitor);
  EXPECT_TRUE(Named(*sources, "headset.monitor")->isMonitor);
  EXPECT_DOUBLE_EQ(Named(*sinks, "headset")->volume, 1.0);
  EXPECT_FALSE(Named(*sinks, "headset")->muted);

  auto server = client_->GetServerInfo();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->defaultSourceName, "hsmic");
  EXPECT_EQ(server->defaultSinkName, "headset");
  EXPECT_TRUE(client_->SetDefaultSource("testmic"));
  EXPECT_TRUE(client_->SetDefaultSink("testfeed"));
  // PipeWire's session manager applies a new default a moment after the request succeeded.
  EXPECT_TRUE(test::WaitFor([&] {
    const auto now = client_->GetServerInfo();
    return now && now->defaultSourceName == "testmic";
  }, kChangeDeadline));
  EXPECT_TRUE(test::WaitFor([&] { return Pactl({"get-default-sink"}) == "testfeed"; }, kChangeDeadline));
  EXPECT_FALSE(client_->SetDefaultSource("no_such_source"));
  EXPECT_NE(client_->LastError().find("set default source"), std::string::npos);

  // Sent without waiting: seen by the server shortly after.
  client_->SetDeviceVolume(true, "hsmic", 1, 0.5);
  client_->SetDeviceMute(false, "headset", true);
  EXPECT_TRUE(test::WaitFor([&] {
    return Pactl({"get-source-volume", "hsmic"}).find("50%") != std::string::npos &&
           Pactl({"get-sink-mute", "headset"}) == "Mute: yes";
  }, kChangeDeadline));
}

TEST_P(PulseClientTest, ModulesLoadWithPropertiesAndUnload) {
  const auto index = client_->LoadModule(
      "module-null-sink", "sink_name=usbsink sink_properties=device.bus=usb");
  ASSERT_TRUE(index) << client_->LastError();
  const auto sinks = client_->ListSinks();
  ASSERT_TRUE(sinks);
  ASSERT_NE(Named(*sinks, "usbsink"), nullptr);
  EXPECT_EQ(Named(*sinks, "usbsink")->bus, "usb");
  EXPECT_EQ(Named(*sinks, "usbsink")->ownerModule, *index);
  EXPECT_TRUE(client_->UnloadModule(*index));
  // PipeWire removes the module's devices a moment after the request succeeded.
  EXPECT_TRUE(test::WaitFor([&] {
    const auto now = client_->ListSinks();
    return now && Named(*now, "usbsink") == nullptr;
  }, kChangeDeadline));
  EXPECT_FALSE(client_->UnloadModule(*index));
  EXPECT_FALSE(client_->LoadModule("module-does-not-exist", ""));
  EXPECT_NE(client_->LastError().find("module-does-not-exist"), std::string::npos);
}

TEST_P(PulseClientTest, EventsComeInTheServersOrderWithTheirDetails) {
  Record();
  const std::string module = Pactl({"load-module", "module-null-sink", "sink_name=ev",
                                    "sink_properties=device.bus=bluetooth"});
  Pactl({"set-sink-mute", "ev", "1"});
  Pactl({"set-default-sink", "ev"});

  const auto added = WaitEvent([](const PulseEvent& e) {
    return e.kind == Kind::DeviceUpdated && !e.isSource && e.isNew && e.device.name == "ev";
  });
  ASSERT_TRUE(added);
  const PulseEvent sink = Events()[*added];
  EXPECT_EQ(sink.device.bus, "bluetooth");
  EXPECT_TRUE(WaitEvent([](const PulseEvent& e) {
    return e.kind == Kind::DeviceUpdated && e.isSource && e.device.name == "ev.monitor" &&
           e.device.isMonitor;
  }));
  // An event carries the object as the client read it after the change, so the sink stays
  // until the client has read the mute and the new default (which PipeWire's session
  // manager applies a moment later): unloaded earlier, a late reader finds the sink gone or
  // the old default back, and those changes are never reported with these details.
  const auto muted = WaitEvent(
      [](const PulseEvent& e) {
        return e.kind == Kind::DeviceUpdated && !e.isNew && e.device.name == "ev" &&
               e.device.muted;
      },
      *added);
  ASSERT_TRUE(muted);
  // The new default follows the sink's arrival; PipeWire may report the mute before or after
  // it (its session manager applies both on its own time), so only the arrival orders it.
  const auto server = WaitEvent(
      [](const PulseEvent& e) {
        return e.kind == Kind::ServerChanged && e.server.defaultSinkName == "ev";
      },
      *added);
  ASSERT_TRUE(server) << "the server's default sink is " << Pactl({"get-default-sink"})
                      << "; the client read the defaults" << DefaultSinksRead();
  Pactl({"unload-module", module});
  const auto removed = WaitEvent(
      [&](const PulseEvent& e) {
        return e.kind == Kind::DeviceRemoved && !e.isSource && e.index == sink.index;
      },
      *server);
  EXPECT_TRUE(removed);
}

TEST_P(PulseClientTest, HandlerMayCallTheClientAndUnsubscribeStopsIt) {
  std::atomic<int> calls{0};
  std::atomic<bool> sawSink{false};
  ASSERT_TRUE(client_->Subscribe([&](const PulseEvent& e) {
    ++calls;
    if (e.kind == Kind::DeviceUpdated && e.device.name == "late") {
      // A blocking request from the event thread.
      const auto sinks = client_->ListSinks();
      sawSink = sinks && Named(*sinks, "late") != nullptr;
    }
  }));
  Pactl({"load-module", "module-null-sink", "sink_name=late"});
  ASSERT_TRUE(test::WaitFor([&] { return sawSink.load(); }, kChangeDeadline));

  // Posted work runs after the events received before it.
  std::atomic<bool> posted{false};
  client_->Post([&] { posted = true; });
  ASSERT_TRUE(test::WaitFor([&] { return posted.load(); }, kChangeDeadline));

  client_->Unsubscribe();
  const int before = calls.load();
  Pactl({"set-sink-mute", "late", "1"});
  // Subscribed again with another handler: once that one has the next change, the old one
  // would have had the first.
  Record();
  Pactl({"set-sink-mute", "late", "0"});
  ASSERT_TRUE(WaitEvent([](const PulseEvent& e) { return e.device.name == "late"; }));
  EXPECT_EQ(calls.load(), before);
}

TEST_P(PulseClientTest, ServerGoingAwayIsReportedAndRequestsFailPromptly) {
  Record();
  StopServer();
  ASSERT_TRUE(WaitEvent([](const PulseEvent& e) { return e.kind == Kind::ConnectionLost; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_->ListSources());
  EXPECT_FALSE(client_->SetDefaultSink("headset"));
  client_->SetDeviceMute(true, "hsmic", true);  // dropped, no crash
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_NE(client_->LastError().find("not connected"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseClientTest, test::AllPulseServers(),
                         test::PulseServerName);

}  // namespace
}  // namespace vader::platform
