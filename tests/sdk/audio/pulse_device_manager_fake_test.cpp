// The PulseAudio device manager on the in-memory server: the default save and restore
// sequence, the virtual endpoints, sessions and volume rules, step by step and without timing.
#include "sdk/audio/pulse_device_manager.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/pulse_client_fake.h"
#include "platform/virtual_audio_fifo.h"
#include "tests/sdk/audio/recording_observer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader::pulse {
namespace {

using platform::FakePulseServer;
using platform::PulseDeviceInfo;
using platform::PulseSourceOutputInfo;

constexpr const char* kVirtualMic = platform::kVirtualMicSourceName;
constexpr const char* kVirtualSpeaker = platform::kVirtualSpeakerSinkName;

PulseDeviceInfo Device(std::string name, std::string description, std::string bus = "",
                       std::string protocol = "") {
  PulseDeviceInfo d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.channels = 2;
  d.rate = 48000;
  d.bus = std::move(bus);
  d.bluetoothProtocol = std::move(protocol);
  return d;
}

// A process of its own for each recording application, so sessions have real pids.
class App {
 public:
  App() : process_(platform::Process::Start({"sleep", "60"})) {}
  ~App() {
    if (process_) {
      process_->Kill(SIGKILL);
      process_->Wait(std::chrono::seconds(5));
    }
  }
  uint32_t Pid() const { return static_cast<uint32_t>(process_->Pid()); }

 private:
  std::optional<platform::Process> process_;
};

class PulseDeviceManagerFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_->AddSource(Device("usbmic", "USB Mic", "usb"));
    server_->AddSource(Device("hsmic", "Headset Microphone"));
    server_->AddSink(Device("speakers", "Speakers"));
    server_->AddSink(Device("bthead", "BT Headset", "bluetooth", "headset_head_unit"));
    server_->AddSink(Device("btmusic", "BT Music", "bluetooth", "a2dp_sink"));
    server_->SetDefault(true, "hsmic");
    server_->SetDefault(false, "speakers");
    ::chmod(vadDir_.path().c_str(), 0700);
    manager_ = std::make_unique<PulseDeviceManager>(&observer_, server_->Connector(), vad_);
  }
  void TearDown() override { manager_.reset(); }

  void Settle() { ASSERT_TRUE(server_->WaitIdle()); }

  // Initialised, with both virtual endpoints plugged in and found.
  void StartWithVirtualDevices() {
    ASSERT_TRUE(manager_->Initialize());
    ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Capture));
    ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Render));
    manager_->EnumerateDevices();
    Settle();
    ASSERT_NE(manager_->Listener(true), nullptr);
    ASSERT_NE(manager_->Listener(false), nullptr);
  }

  size_t CountRequests(const std::string& prefix) const {
    const auto requests = server_->Requests();
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.rfind(prefix, 0) == 0;
    }));
  }

  const AudioDeviceInfo* Find(const std::vector<AudioDeviceInfo>& list, const std::string& uid) {
    for (const auto& d : list) {
      if (d.deviceUid == uid) return &d;
    }
    return nullptr;
  }

  uint32_t Record(const App& app, bool corked = false, const std::string& source = kVirtualMic) {
    PulseSourceOutputInfo o;
    o.source = server_->Device(true, source)->index;
    o.client = 1;
    o.processId = app.Pid();
    o.corked = corked;
    return server_->AddSourceOutput(o);
  }

  std::shared_ptr<FakePulseServer> server_ = FakePulseServer::Create();
  test::TempDir vadDir_{"vader-vad"};
  test::ScopedEnv vadEnv_{"VADER_VAD_DIR", vadDir_.path().string()};
  VadHandleHolder vad_;
  test::RecordingObserver observer_;
  std::unique_ptr<PulseDeviceManager> manager_;
};

TEST_F(PulseDeviceManagerFakeTest, ListsEndpointsWithKindsAndDefaultsAndNoMonitors) {
  ASSERT_TRUE(manager_->Initialize());
  const auto list = manager_->GetDeviceList();
  std::vector<std::string> uids;
  for (const auto& d : list) uids.push_back(d.deviceUid);
  // USB first, then the hands-free Bluetooth headset; an A2DP sink is "Other".
  EXPECT_EQ(uids, (std::vector<std::string>{"usbmic", "bthead", "hsmic", "speakers", "btmusic"}));
  EXPECT_EQ(Find(list, "usbmic")->kind, DeviceKind::USB);
  EXPECT_EQ(Find(list, "bthead")->kind, DeviceKind::Bluetooth);
  EXPECT_EQ(Find(list, "btmusic")->kind, DeviceKind::Other);
  EXPECT_TRUE(Find(list, "hsmic")->isDefault);
  EXPECT_FALSE(Find(list, "usbmic")->isDefault);
  EXPECT_TRUE(Find(list, "speakers")->isDefault);
  EXPECT_EQ(Find(list, "bthead")->type, DeviceType::Render);
  EXPECT_EQ(manager_->GetDefDevName(DeviceType::Capture), "Headset Microphone");
}

TEST_F(PulseDeviceManagerFakeTest, InitializeFailsWithoutAServerAndLaterCallsDoNothing) {
  server_->SetReachable(false);
  test::LogCapture log;
  EXPECT_FALSE(manager_->Initialize());
  EXPECT_TRUE(log.ContainsText("Win: Failed to connect to the sound server"));
  manager_->EnumerateDevices();
  manager_->RefreshDefaultDevices();
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  EXPECT_FALSE(manager_->ActivateVirtualDevice(DeviceType::Capture));
  EXPECT_TRUE(manager_->GetDeviceList().empty());
}

TEST_F(PulseDeviceManagerFakeTest, VirtualEndpointsAreFoundOnceByTheirFriendlyName) {
  ASSERT_TRUE(manager_->Initialize());
  // Same words in lower case: not ours.
  server_->AddSource(Device("lookalike", "vader virtual microphone"));
  Settle();
  const int changesBefore = observer_.DevicesChanged();

  // Plugged in before it was ever found: the request's result, and no listener yet.
  ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Render));
  EXPECT_EQ(manager_->Listener(false), nullptr);
  Settle();
  // The new sink is not known as virtual yet: an ordinary device change.
  EXPECT_GT(observer_.DevicesChanged(), changesBefore);

  test::LogCapture log;
  const int defaultsBefore = observer_.DefaultChanged();
  manager_->EnumerateDevices();
  manager_->EnumerateDevices();
  Settle();
  const auto speaker = manager_->Listener(false);
  ASSERT_NE(speaker, nullptr);
  EXPECT_EQ(speaker->Name(), kVirtualSpeaker);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("info Win: Found virt spkr id:") + kVirtualSpeaker +
                           " name:Speakers (Vader Virtual Audio)"),
            1);
  EXPECT_EQ(observer_.DefaultChanged(), defaultsBefore + 1);
  // Its monitor ("Monitor of Speakers (Vader Virtual Audio)") is no microphone.
  EXPECT_EQ(manager_->Listener(true), nullptr);
  EXPECT_FALSE(log.ContainsText("Found virt mic"));
  manager_->EnumerateDevices();
  EXPECT_EQ(manager_->Listener(false), speaker);  // kept, not replaced
}

TEST_F(PulseDeviceManagerFakeTest, DefaultIsSavedReplacedAndRestored) {
  StartWithVirtualDevices();
  server_->ClearRequests();

  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  EXPECT_EQ(server_->Server().defaultSourceName, kVirtualMic);
  // Before the manager refreshed, a second enable switches (and saves hsmic) again.
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  EXPECT_EQ(CountRequests("SetDefaultSource"), 2u);

  manager_->EnumerateDevices();  // refreshes: the virtual microphone is the default now
  const auto list = manager_->GetDeviceList();
  EXPECT_TRUE(Find(list, kVirtualMic)->isDefault);
  EXPECT_TRUE(Find(list, "hsmic")->isDefault);  // the one it replaced still counts
  EXPECT_FALSE(Find(list, "usbmic")->isDefault);
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  EXPECT_EQ(CountRequests("SetDefaultSource"), 2u);

  manager_->SetVirtualDeviceAsDefault(false, DeviceType::Capture);
  EXPECT_EQ(server_->Server().defaultSourceName, "hsmic");
  manager_->SetVirtualDeviceAsDefault(false, DeviceType::Capture);
  EXPECT_EQ(CountRequests("SetDefaultSource"), 3u);
}

TEST_F(PulseDeviceManagerFakeTest, SpeakerDefaultFollowsTheSpeakersUseAndIsGivenBackOnRelease) {
  ASSERT_TRUE(manager_->Initialize());
  ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Capture));
  ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Render));
  manager_->EnumerateDevices();
  manager_->DeactivateVirtualDevice(DeviceType::Render);
  server_->ClearRequests();
  // Not in use: enabling does nothing.
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Render);
  EXPECT_EQ(CountRequests("SetDefaultSink"), 0u);

  ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Render));
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Render);
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  EXPECT_EQ(server_->Server().defaultSinkName, kVirtualSpeaker);
  manager_->RefreshDefaultDevices();

  // Releasing the speaker (sign-out, incoming conversion off) gives the user's speakers back
  // at once; so does releasing the microphone.
  manager_->DeactivateVirtualDevice(DeviceType::Render);
  EXPECT_EQ(server_->Server().defaultSinkName, "speakers");
  EXPECT_FALSE(server_->Device(false, kVirtualSpeaker).has_value());
  manager_->DeactivateVirtualDevice(DeviceType::Capture);
  EXPECT_EQ(server_->Server().defaultSourceName, "hsmic");
  // Nothing left to restore, and enabling the released speaker does nothing.
  server_->ClearRequests();
  manager_->SetVirtualDeviceAsDefault(false, DeviceType::Render);
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Render);
  EXPECT_EQ(CountRequests("SetDefaultSink"), 0u);
}

TEST_F(PulseDeviceManagerFakeTest, ObserverMayReapplyDefaultsFromInsideTheEnumeration) {
  ASSERT_TRUE(manager_->Initialize());
  ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Capture));
  // What the audio service does on its thread when a default changed.
  observer_.SetDefaultChangedHook([this] {
    manager_->RefreshDefaultDevices();
    manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  });
  manager_->EnumerateDevices();  // finds the virtual microphone and reports it, lock held
  EXPECT_EQ(server_->Server().defaultSourceName, kVirtualMic);
  observer_.SetDefaultChangedHook(nullptr);
  Settle();
}

TEST_F(PulseDeviceManagerFakeTest, DefaultChangesAreReportedPerDirection) {
  ASSERT_TRUE(manager_->Initialize());
  Settle();
  test::LogCapture log;
  int before = observer_.DefaultChanged();
  server_->SetDefault(false, "bthead");  // the virtual speaker is not in use: not followed
  Settle();
  EXPECT_EQ(observer_.DefaultChanged(), before);
  server_->SetDefault(true, "usbmic");
  Settle();
  EXPECT_EQ(observer_.DefaultChanged(), before + 1);
  EXPECT_TRUE(log.Contains("info Win: OnDefaultDeviceChanged flow:1 role:1 deviceId:usbmic"));

  ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Render));
  Settle();
  before = observer_.DefaultChanged();
  server_->SetDefault(false, "speakers");
  Settle();
  EXPECT_EQ(observer_.DefaultChanged(), before + 1);
  EXPECT_TRUE(log.Contains("info Win: OnDefaultDeviceChanged flow:0 role:1 deviceId:speakers"));
}

TEST_F(PulseDeviceManagerFakeTest, EndpointChangesAndAVanishedVirtualEndpoint) {
  StartWithVirtualDevices();
  const int before = observer_.DevicesChanged();
  server_->AddSink(Device("hdmi", "HDMI Output"));
  Settle();
  server_->RemoveDevice(false, "hdmi");
  Settle();
  EXPECT_EQ(observer_.DevicesChanged(), before + 2);

  // Someone unloads the virtual microphone while it is in use: the owner is asked to show it
  // again, and showing it plugs it back in.
  server_->RemoveDevice(true, kVirtualMic);
  Settle();
  EXPECT_EQ(observer_.Shows(), std::vector<bool>{true});
  EXPECT_EQ(observer_.DevicesChanged(), before + 2);
  EXPECT_TRUE(manager_->ShowVirtualDevice(true));
  EXPECT_TRUE(server_->Device(true, kVirtualMic).has_value());

  // Our own unplugging is no reason to bring it back.
  manager_->DeactivateVirtualDevice(DeviceType::Capture);
  Settle();
  EXPECT_EQ(observer_.Shows().size(), 1u);
}

TEST_F(PulseDeviceManagerFakeTest, SessionsReportActivityWithUsageCounts) {
  StartWithVirtualDevices();
  App a, b;
  test::LogCapture log;
  const uint32_t streamA = Record(a);
  ASSERT_TRUE(observer_.WaitSessions(1));
  const uint32_t streamB = Record(b);
  ASSERT_TRUE(observer_.WaitSessions(2));
  server_->SetSourceOutputCorked(streamA, true);
  ASSERT_TRUE(observer_.WaitSessions(3));
  server_->RemoveSourceOutput(streamB);
  ASSERT_TRUE(observer_.WaitDestroyed(1));
  Settle();

  const auto s = observer_.Sessions();
  ASSERT_EQ(s.size(), 3u);  // the ending gives no activity report
  EXPECT_EQ(s[0].details.processId, a.Pid());
  EXPECT_EQ(s[0].details.state, AudioDeviceState::Active);
  EXPECT_EQ(s[0].details.processName, "sleep");
  EXPECT_TRUE(s[0].details.isMic);
  EXPECT_EQ(s[0].usageCount, 1u);
  EXPECT_EQ(s[1].details.processId, b.Pid());
  EXPECT_EQ(s[1].usageCount, 2u);
  EXPECT_EQ(s[2].details.processId, a.Pid());
  EXPECT_EQ(s[2].details.state, AudioDeviceState::Inactive);
  EXPECT_EQ(s[2].usageCount, 1u);
  EXPECT_EQ(observer_.Destroyed(), std::vector<uint32_t>{b.Pid()});
  EXPECT_TRUE(log.Contains("info Win: session created processId:" + std::to_string(a.Pid()) +
                           " processName:sleep"));

  // The ended session stays until the owner erases it.
  EXPECT_EQ(manager_->Listener(true)->SessionCount(), 2u);
  manager_->EraseSession(b.Pid());
  EXPECT_EQ(manager_->Listener(true)->SessionCount(), 1u);
  EXPECT_TRUE(log.Contains("info Win: session destroyed processId:" + std::to_string(b.Pid())));
}

TEST_F(PulseDeviceManagerFakeTest, ErasingAnEndedSessionKeepsTheProcessNewerSession) {
  StartWithVirtualDevices();
  App a;
  const uint32_t first = Record(a);
  ASSERT_TRUE(observer_.WaitSessions(1));
  server_->RemoveSourceOutput(first);
  ASSERT_TRUE(observer_.WaitDestroyed(1));
  // The application reopens the microphone before the owner got to erase the old session.
  const uint32_t second = Record(a);
  ASSERT_TRUE(observer_.WaitSessions(2));
  manager_->EraseSession(a.Pid());
  EXPECT_EQ(manager_->Listener(true)->SessionCount(), 1u);
  // The newer session is still followed.
  server_->SetSourceOutputCorked(second, true);
  ASSERT_TRUE(observer_.WaitSessions(3));
  const auto s = observer_.Sessions();
  EXPECT_EQ(s[2].details.state, AudioDeviceState::Inactive);
  EXPECT_EQ(s[2].usageCount, 0u);
}

// Released, the virtual microphone's listener is retired. What the server then does to a
// stream still recording from it (moved or ended) can reach the manager only after that, and
// is no longer the listener's to report: the retirement itself ends the live sessions, and a
// session whose end was reported already is not reported again.
TEST_F(PulseDeviceManagerFakeTest, ReleasingTheMicrophoneEndsItsLiveSessionsOnce) {
  StartWithVirtualDevices();
  App ended, live;
  const uint32_t endedStream = Record(ended);
  const uint32_t liveStream = Record(live);
  ASSERT_TRUE(observer_.WaitSessions(2));
  server_->RemoveSourceOutput(endedStream);
  ASSERT_TRUE(observer_.WaitDestroyed(1));

  // The manager's event thread is held, so the release's events queue behind the retirement.
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  manager_->Client()->Post([held] { held.wait(); });
  manager_->DeactivateVirtualDevice(DeviceType::Capture);
  EXPECT_EQ(manager_->Listener(true), nullptr);
  server_->RemoveSourceOutput(liveStream);  // ended by the server, not moved
  hold.set_value();
  Settle();
  EXPECT_EQ(observer_.Destroyed(), (std::vector<uint32_t>{ended.Pid(), live.Pid()}));
}

TEST_F(PulseDeviceManagerFakeTest, StreamsThatAreNoCallApplicationsAreNeverReported) {
  StartWithVirtualDevices();
  App app;
  const uint32_t mic = server_->Device(true, kVirtualMic)->index;
  auto stream = [&](uint32_t pid, uint32_t client, std::string appId = "") {
    PulseSourceOutputInfo o;
    o.source = mic;
    o.client = client;
    o.processId = pid;
    o.applicationId = std::move(appId);
    server_->AddSourceOutput(o);
  };
  stream(platform::CurrentProcessId(), 1);                  // this process
  stream(0, platform::kPulseNoIndex);                     // a server module's stream
  stream(app.Pid(), 1, "org.PulseAudio.pavucontrol");    // a volume panel's level meter
  Record(app, false, "hsmic");                            // another microphone
  Settle();
  EXPECT_TRUE(observer_.Sessions().empty());
  EXPECT_EQ(manager_->Listener(true)->SessionCount(), 0u);

  // A process that cannot be looked at is followed with an empty name; one created paused is
  // followed without a report until it starts.
  PulseSourceOutputInfo gone;
  gone.source = mic;
  gone.client = 1;
  gone.processId = 0x3fffffff;  // above any pid the kernel gives
  gone.corked = true;
  const uint32_t index = server_->AddSourceOutput(gone);
  Settle();
  EXPECT_TRUE(observer_.Sessions().empty());
  server_->SetSourceOutputCorked(index, false);
  ASSERT_TRUE(observer_.WaitSessions(1));
  EXPECT_EQ(observer_.Sessions()[0].details.processName, "");
}

TEST_F(PulseDeviceManagerFakeTest, StreamsAlreadyRecordingAndStreamsMovingAreFollowed) {
  ASSERT_TRUE(manager_->Initialize());
  ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Capture));
  App early, mover;
  Record(early);  // before the manager found the virtual microphone
  const uint32_t moving = Record(mover, false, "hsmic");
  manager_->EnumerateDevices();
  ASSERT_TRUE(observer_.WaitSessions(1));
  EXPECT_EQ(observer_.Sessions()[0].details.processId, early.Pid());

  // A recorder moved onto the virtual microphone without restarting is a new session; moved
  // away again, its session ends.
  ASSERT_TRUE(server_->MoveSourceOutput(moving, kVirtualMic));
  ASSERT_TRUE(observer_.WaitSessions(2));
  EXPECT_EQ(observer_.Sessions()[1].details.processId, mover.Pid());
  EXPECT_EQ(observer_.Sessions()[1].usageCount, 2u);
  ASSERT_TRUE(server_->MoveSourceOutput(moving, "hsmic"));
  ASSERT_TRUE(observer_.WaitDestroyed(1));
  EXPECT_EQ(observer_.Destroyed()[0], mover.Pid());
}

TEST_F(PulseDeviceManagerFakeTest, MuteIsAlwaysUndoneAndVolumeOnlyInTheLockedMode) {
  StartWithVirtualDevices();
  for (const bool isMic : {true, false}) {
    const std::string name = isMic ? kVirtualMic : kVirtualSpeaker;
    SCOPED_TRACE(name);
    server_->SetMute(isMic, name, true);
    Settle();
    EXPECT_FALSE(server_->Device(isMic, name)->muted);
    server_->SetVolume(isMic, name, 0.4);
    Settle();
    EXPECT_DOUBLE_EQ(server_->Device(isMic, name)->volume, 0.4);  // adaptive: the user's
  }
  test::LogCapture log;
  manager_->SetVolumeControlMode(false);
  Settle();
  EXPECT_TRUE(log.Contains("info Win: Volume control mode set to: locked"));
  EXPECT_TRUE(log.Contains("info Win: Reverting virtual devices volume to 100%"));
  for (const bool isMic : {true, false}) {
    const std::string name = isMic ? kVirtualMic : kVirtualSpeaker;
    EXPECT_DOUBLE_EQ(server_->Device(isMic, name)->volume, 1.0) << name;
    server_->SetVolume(isMic, name, 0.4);
    Settle();
    EXPECT_DOUBLE_EQ(server_->Device(isMic, name)->volume, 1.0) << name;
  }
  // Other devices are left alone.
  server_->SetMute(true, "hsmic", true);
  Settle();
  EXPECT_TRUE(server_->Device(true, "hsmic")->muted);
}

TEST_F(PulseDeviceManagerFakeTest, ShutdownUnplugsTheVirtualEndpoints) {
  StartWithVirtualDevices();
  manager_.reset();
  EXPECT_FALSE(server_->Device(true, kVirtualMic).has_value());
  EXPECT_FALSE(server_->Device(false, kVirtualSpeaker).has_value());
  EXPECT_EQ(vad_.Get(), nullptr);
}

}  // namespace
}  // namespace vader::pulse
