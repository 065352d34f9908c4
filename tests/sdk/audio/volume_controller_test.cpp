// The volume controller on the in-memory sound server: clamped writes, the cache that change
// events keep current, an unknown or vanished source, mute.
#include "sdk/audio/volume_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/pulse_client_fake.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using platform::FakePulseServer;

// Each test builds a controller over a connector from its own fake server, which starts with one
// source, "mic" at 0.6, and one sink, "speakers". Commands go in through the controller and are
// checked in the server's device state and request list, while changes made directly on the server
// are checked through the controller's reads. Requests are carried out after the call returns, so
// tests poll or wait for the server to be idle before they look at its state. GatedClient holds
// requests back, which separates what the caller sees from what the server has received.
class VolumeControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::PulseDeviceInfo mic;
    mic.name = "mic";
    mic.description = "Headset Microphone";
    mic.channels = 2;
    mic.rate = 48000;
    mic.volume = 0.6;
    server_->AddSource(mic);
    platform::PulseDeviceInfo sink;
    sink.name = "speakers";
    sink.description = "Speakers";
    sink.channels = 2;
    server_->AddSink(sink);
  }
  // Reads the server's own state, not the controller's cache. The name must belong to an existing
  // source, because the lookup result is dereferenced directly.
  double ServerVolume(const std::string& name = "mic") { return server_->Device(true, name)->volume; }

  std::shared_ptr<FakePulseServer> server_ = FakePulseServer::Create();
};

TEST_F(VolumeControllerTest, BindsToTheSourceAndClampsWrites) {
  PulseVolumeController c("mic", server_->Connector());
  ASSERT_TRUE(c.isAvailable());
  EXPECT_EQ(c.deviceUid, "mic");
  EXPECT_EQ(c.deviceName, "mic");
  // No write or change event has happened yet, so the controller must have picked up the source's
  // starting volume by itself.
  EXPECT_FLOAT_EQ(c.getVolume(), 0.6f);

  struct Row {
    float asked;
    float set;
  };
  for (const Row& row : {Row{0.05f, 0.15f}, Row{1.3f, 1.0f}, Row{0.5f, 0.5f}, Row{-1.0f, 0.15f}, Row{0.15f, 0.15f}}) {
    SCOPED_TRACE(row.asked);
    // Emptying the list makes the size check below count this row's requests alone.
    server_->ClearRequests();
    c.setVolume(row.asked);
    // The next read sees the write at once, without waiting for the server.
    EXPECT_FLOAT_EQ(c.getVolume(), row.set);
    // The request may still be on its way when setVolume returns, and an idle server would then
    // prove nothing. Waiting for it to be recorded first gives WaitIdle something to wait for.
    ASSERT_TRUE(test::WaitFor([&] { return !server_->Requests().empty(); }));
    ASSERT_TRUE(server_->WaitIdle());
    EXPECT_NEAR(ServerVolume(), row.set, 1e-6);
    // One write makes one request, even when nothing changes: the last row asks for the 0.15 that
    // the row before it already set.
    ASSERT_EQ(server_->Requests().size(), 1u);
    // Searching backwards from position 0 is a prefix test, so the digits of the volume stay out
    // of the comparison. The 2 is the channel count given to "mic" in SetUp.
    EXPECT_EQ(server_->Requests()[0].rfind("SetDeviceVolume source mic 2 ", 0), 0u) << server_->Requests()[0];
    EXPECT_FLOAT_EQ(c.getVolume(), row.set);
  }
}

// A client whose volume and mute requests wait at a gate, as libpulse's do while its main loop
// holds its lock (a slow server, a burst of events).
class GatedClient : public platform::IPulseClient {
 public:
  explicit GatedClient(std::unique_ptr<platform::IPulseClient> inner) : inner_(std::move(inner)) {}
  // Opens the gate as the client goes away, so a request still held in Wait is let go instead of
  // blocking its thread for good.
  ~GatedClient() override { Open(); }
  void Open() {
    {
      // The flag changes under the mutex, so a waiter cannot test it, miss the notification and
      // then sleep on. The lock ends before notify_all, so woken threads do not run into it.
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::optional<std::vector<platform::PulseDeviceInfo>> ListSources() override { return inner_->ListSources(); }
  std::optional<std::vector<platform::PulseDeviceInfo>> ListSinks() override { return inner_->ListSinks(); }
  std::optional<std::vector<platform::PulseSourceOutputInfo>> ListSourceOutputs() override {
    return inner_->ListSourceOutputs();
  }
  std::optional<platform::PulseServerInfo> GetServerInfo() override { return inner_->GetServerInfo(); }
  std::optional<uint32_t> LoadModule(const std::string& n, const std::string& a) override {
    return inner_->LoadModule(n, a);
  }
  bool UnloadModule(uint32_t index) override { return inner_->UnloadModule(index); }
  bool SetDefaultSource(const std::string& name) override { return inner_->SetDefaultSource(name); }
  bool SetDefaultSink(const std::string& name) override { return inner_->SetDefaultSink(name); }
  // Only the mute and volume setters wait at the gate. The other calls pass straight through, so a
  // controller can connect, find its source and subscribe while the gate is still closed.
  void SetDeviceMute(bool isSource, const std::string& name, bool mute) override {
    Wait();
    inner_->SetDeviceMute(isSource, name, mute);
  }
  void SetDeviceVolume(bool isSource, const std::string& name, uint32_t channels, double volume) override {
    Wait();
    inner_->SetDeviceVolume(isSource, name, channels, volume);
  }
  bool Subscribe(platform::PulseEventHandler handler) override { return inner_->Subscribe(std::move(handler)); }
  void Unsubscribe() override { inner_->Unsubscribe(); }
  void Post(std::function<void()> task) override { inner_->Post(std::move(task)); }
  std::string LastError() const override { return inner_->LastError(); }

 private:
  void Wait() {
    std::unique_lock lock(m_);
    // The predicate covers spurious wakeups and also calls that arrive after Open, which return at
    // once because nothing sets the flag back to false.
    cv_.wait(lock, [this] { return open_; });
  }
  std::unique_ptr<platform::IPulseClient> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The capture thread's writes never wait for the sound-server client: they return while the
// client is held, the reads see them at once, and the server gets the latest values once the
// client moves again.
TEST_F(VolumeControllerTest, WritesFromTheCaptureThreadNeverWaitForTheClient) {
  // A borrowed pointer to the client that the connector below hands over to the controller. It may
  // be used only while the controller keeps that client.
  GatedClient* gate = nullptr;
  const platform::PulseConnector fakeConnector = server_->Connector();
  PulseVolumeController c("mic", [&](const std::string& app, std::string* error) -> std::unique_ptr<platform::IPulseClient> {
    auto inner = fakeConnector(app, error);
    // A failed connection is passed on as null instead of being wrapped, so the controller still
    // sees it as a failure.
    if (!inner) return nullptr;
    auto gated = std::make_unique<GatedClient>(std::move(inner));
    gate = gated.get();
    return gated;
  });
  ASSERT_TRUE(c.isAvailable());
  ASSERT_NE(gate, nullptr);
  auto capture = std::async(std::launch::async, [&] {
    for (float v : {0.3f, 0.4f, 0.5f}) c.setVolume(v);
    c.setMute(true);
    return c.getVolume();
  });
  // The bounded wait turns a blocked write into a failed check instead of a hang. The gate must
  // open before the assertion can leave the test, because the destructor of a future from
  // std::async waits for its thread to end.
  const bool returned = capture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  gate->Open();  // also lets a capture thread that did wait finish
  ASSERT_TRUE(returned) << "a write waited for the client";
  // The thread read this value before the gate opened, so 0.5 came from the controller's own state
  // and not from the server.
  EXPECT_FLOAT_EQ(capture.get(), 0.5f);
  EXPECT_TRUE(c.isMuted());
  // Only the final state is checked: whether 0.3 and 0.4 reach the server on the way to 0.5 is
  // left open.
  EXPECT_TRUE(test::WaitFor([&] {
    const auto mic = server_->Device(true, "mic");
    return mic && mic->muted && std::fabs(mic->volume - 0.5) < 1e-6;
  }));
}

TEST_F(VolumeControllerTest, OutsideChangesReachTheNextRead) {
  PulseVolumeController c("mic", server_->Connector());
  ASSERT_TRUE(c.isAvailable());
  server_->SetVolume(true, "mic", 0.33);
  // Once the server is idle the change event has been delivered, so a single read is enough here
  // and no polling is needed.
  ASSERT_TRUE(server_->WaitIdle());
  EXPECT_FLOAT_EQ(c.getVolume(), 0.33f);
  // Above 100 % is read as 100 %, the range the gain control works in.
  server_->SetVolume(true, "mic", 1.5);
  ASSERT_TRUE(server_->WaitIdle());
  EXPECT_FLOAT_EQ(c.getVolume(), 1.0f);
  // Another device's change leaves the cache alone.
  server_->SetVolume(false, "speakers", 0.2);
  ASSERT_TRUE(server_->WaitIdle());
  EXPECT_FLOAT_EQ(c.getVolume(), 1.0f);

  server_->SetMute(true, "mic", true);
  ASSERT_TRUE(server_->WaitIdle());
  EXPECT_TRUE(c.isMuted());
}

TEST_F(VolumeControllerTest, MuteIsSentAndLogged) {
  PulseVolumeController c("mic", server_->Connector());
  // Started after the controller is built, so the captured lines come from the mute calls and not
  // from binding.
  test::LogCapture log;
  c.setMute(true);
  EXPECT_TRUE(test::WaitFor([&] { return server_->Device(true, "mic")->muted; }));
  // This call is also what produces the "Device muted status" line checked at the end.
  EXPECT_TRUE(c.isMuted());
  c.setMute(false);
  EXPECT_TRUE(test::WaitFor([&] { return !server_->Device(true, "mic")->muted; }));
  EXPECT_TRUE(log.Contains("info setMute: Device MUTED successfully")) << log.Text();
  EXPECT_TRUE(log.Contains("info setMute: Device UNMUTED successfully")) << log.Text();
  EXPECT_TRUE(log.Contains("info isMuted: Device muted status: MUTED")) << log.Text();
}

// Four ways to end up without a device must behave alike: reads give fixed fallbacks, writes send
// nothing, and each call logs its own line.
TEST_F(VolumeControllerTest, UnboundControllerFallsBackWithALogPerCall) {
  struct Case {
    const char* name;
    std::string uid;
    bool reachable;
    const char* line;
  };
  for (const Case& k : {Case{"unknown id", "nosuch", true, "error WindowsVolumeController: Device with UID 'nosuch' not found."},
                        Case{"a sink is no capture endpoint", "speakers", true,
                             "error WindowsVolumeController: Device with UID 'speakers' not found."},
                        Case{"a monitor is no capture endpoint", "speakers.monitor", true,
                             "error WindowsVolumeController: Device with UID 'speakers.monitor' not found."},
                        Case{"no server", "mic", false, "WindowsVolumeController: Failed to connect to the sound server"}}) {
    SCOPED_TRACE(k.name);
    // Has to be set before the controller is built, since the connection is tried during
    // construction.
    server_->SetReachable(k.reachable);
    test::LogCapture log;
    PulseVolumeController c(k.uid, server_->Connector());
    // A substring match, because the row for the unreachable server gives its text without the
    // leading log level.
    EXPECT_TRUE(log.ContainsText(k.line)) << log.Text();
    EXPECT_FALSE(c.isAvailable());
    EXPECT_EQ(c.deviceName, "");
    server_->ClearRequests();
    // Reading twice shows that the error is logged per call and not just the first time; the count
    // below expects exactly 2.
    EXPECT_FLOAT_EQ(c.getVolume(), 0.5f);
    EXPECT_FLOAT_EQ(c.getVolume(), 0.5f);
    c.setVolume(0.9f);
    c.setMute(true);
    EXPECT_FALSE(c.isMuted());
    EXPECT_TRUE(server_->Requests().empty());
    // Still the 0.6 from SetUp, so the attempt to set 0.9 changed nothing on the server.
    EXPECT_NEAR(ServerVolume(), 0.6, 1e-9);
    const auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "error getVolume: getVolume called but vol_ctrl_ is null"), 2);
    EXPECT_TRUE(log.Contains("error setVolume: setVolume called but vol_ctrl_ is null"));
    EXPECT_TRUE(log.Contains("error setMute: Volume control not available - cannot set mute state"));
    EXPECT_TRUE(log.Contains("warning isMuted: Volume control not available for mute check"));
    server_->SetReachable(true);
  }
}

TEST_F(VolumeControllerTest, NeverRebindsAfterTheSourceGoes) {
  PulseVolumeController c("mic", server_->Connector());
  ASSERT_TRUE(c.isAvailable());
  ASSERT_TRUE(server_->RemoveDevice(true, "mic"));
  ASSERT_TRUE(server_->WaitIdle());
  platform::PulseDeviceInfo again;
  again.name = "mic";
  again.channels = 1;
  again.volume = 0.9;
  // The new source has the old name but a volume of 0.9, so a controller that attached itself
  // again by name would give itself away in the next read.
  server_->AddSource(again);
  ASSERT_TRUE(server_->WaitIdle());
  test::LogCapture log;
  server_->ClearRequests();
  // The result is the fallback 0.5, neither the old 0.6 nor the new 0.9.
  EXPECT_FLOAT_EQ(c.getVolume(), 0.5f);
  c.setVolume(0.3f);
  EXPECT_TRUE(server_->Requests().empty());
  // A source that has gone is logged as a failed call, unlike a controller that was unbound from
  // the start, which logs that its control is null.
  EXPECT_TRUE(log.Contains("error getVolume: GetMasterVolumeLevelScalar failed: -0x1")) << log.Text();
  EXPECT_TRUE(log.Contains("error setVolume: SetMasterVolumeLevelScalar failed: -0x1")) << log.Text();
}

}  // namespace
}  // namespace vader
