// The PulseAudio device manager against a private daemon: devices coming and going, defaults
// switched and given back, sessions of a real recording application, the virtual endpoints'
// mute and volume held, and no stream left on the physical microphone.
#include "sdk/audio/pulse_device_manager.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>

#include "platform/virtual_audio_fifo.h"
#include "sdk/audio/portaudio_elements.h"
#include "tests/sdk/audio/recording_observer.h"
#include "tests/support/pulse_servers.h"
#include "tests/support/wait_for.h"

namespace vader::pulse {
namespace {

constexpr const char* kVirtualMic = platform::kVirtualMicSourceName;
constexpr const char* kVirtualSpeaker = platform::kVirtualSpeakerSinkName;

int Silence(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
            PaStreamCallbackFlags, void*) {
  if (output != nullptr) std::fill_n(static_cast<float*>(output), frames * 2, 0.0f);
  return paContinue;
}

// Every case runs against PulseAudio and against PipeWire's PulseAudio server.
class PulseDeviceManagerTest : public test::PulseServerTest {
 protected:
  void SetUp() override {
    PulseServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = ServerDir();
    vadDir_ = dir_ / "vad";
    std::filesystem::create_directories(vadDir_);
    ::chmod(vadDir_.c_str(), 0700);
    env_.push_back(std::make_unique<test::ScopedEnv>("VADER_VAD_DIR", vadDir_.string()));
    manager_ = std::make_unique<PulseDeviceManager>(&observer_, platform::DefaultPulseConnector(),
                                                    vad_);
  }
  void TearDown() override {
    manager_.reset();
    PulseServerTest::TearDown();
  }

  // Whether the server's default `kind` ("source" or "sink") becomes `name`: PipeWire's
  // session manager applies a new default a moment after the call that asked for it.
  bool DefaultIs(const std::string& kind, const std::string& name) {
    return test::WaitFor([&] { return Pactl({"get-default-" + kind}) == name; },
                         std::chrono::seconds(30));
  }

  bool WaitPactl(const std::vector<std::string>& args, const std::string& part) {
    return test::WaitFor([&] { return Pactl(args).find(part) != std::string::npos; });
  }

  void StartWithVirtualDevices() {
    ASSERT_TRUE(manager_->Initialize());
    ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Capture));
    ASSERT_TRUE(manager_->ActivateVirtualDevice(DeviceType::Render));
    // PipeWire lists a loaded module's endpoints a moment after the load returns.
    ASSERT_TRUE(test::WaitFor(
        [&] {
          manager_->EnumerateDevices();
          return manager_->Listener(true) != nullptr && manager_->Listener(false) != nullptr;
        },
        std::chrono::seconds(30)));
  }

  bool Listed(const std::string& uid) {
    for (const auto& d : manager_->GetDeviceList()) {
      if (d.deviceUid == uid) return true;
    }
    return false;
  }

  std::optional<platform::Process> StartRecorder(const std::string& source) {
    return StartClient({VADER_TEST_RECORDER, source});
  }
  // Whether a stream records from `source` now.
  bool Recording(const std::string& source) {
    const std::string sources = Pactl({"list", "short", "sources"});
    std::string index;
    std::istringstream lines(sources);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string idx, name;
      fields >> idx >> name;
      if (name == source) index = idx;
    }
    if (index.empty()) return false;
    std::istringstream outputs(Pactl({"list", "short", "source-outputs"}));
    for (std::string line; std::getline(outputs, line);) {
      std::istringstream fields(line);
      std::string idx, src;
      fields >> idx >> src;
      if (src == index) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
  std::filesystem::path vadDir_;
  VadHandleHolder vad_;
  test::RecordingObserver observer_;
  std::unique_ptr<PulseDeviceManager> manager_;
};

TEST_P(PulseDeviceManagerTest, InitializeFailsWhenNoServerAnswers) {
  test::ScopedEnv nowhere("PULSE_SERVER", "unix:" + (dir_ / "none").string());
  EXPECT_FALSE(manager_->Initialize());
  EXPECT_TRUE(manager_->GetDeviceList().empty());
}

TEST_P(PulseDeviceManagerTest, DevicesComingAndGoingAreReportedAndListed) {
  ASSERT_TRUE(manager_->Initialize());
  EXPECT_TRUE(Listed("headset"));
  EXPECT_TRUE(Listed("hsmic"));
  EXPECT_FALSE(Listed("headset.monitor"));
  EXPECT_EQ(manager_->GetDefDevName(DeviceType::Capture), "Test Headset Microphone");

  const int before = observer_.DevicesChanged();
  const std::string module = Pactl({"load-module", "module-null-sink", "sink_name=extra",
                                    "sink_properties=device.bus=usb"});
  ASSERT_TRUE(test::WaitFor([&] { return observer_.DevicesChanged() > before; }));
  manager_->EnumerateDevices();
  ASSERT_TRUE(Listed("extra"));
  EXPECT_EQ(manager_->GetDeviceList().front().deviceUid, "extra");  // USB first

  const int added = observer_.DevicesChanged();
  Pactl({"unload-module", module});
  ASSERT_TRUE(test::WaitFor([&] { return observer_.DevicesChanged() > added; }));
  manager_->EnumerateDevices();
  EXPECT_FALSE(Listed("extra"));
}

TEST_P(PulseDeviceManagerTest, DefaultsSwitchBothWaysAndComeBackOnRelease) {
  StartWithVirtualDevices();
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Render);
  EXPECT_TRUE(DefaultIs("source", kVirtualMic));
  EXPECT_TRUE(DefaultIs("sink", kVirtualSpeaker));

  // Someone else picks a default: reported. The server's events for the switches above may
  // still be on their way, so the count only has to grow past what it was.
  const int before = observer_.DefaultChanged();
  Pactl({"set-default-source", "testmic"});
  // Under PipeWire the session manager applies it a moment later, slower on a loaded machine.
  ASSERT_TRUE(DefaultIs("source", "testmic"));
  ASSERT_TRUE(test::WaitFor([&] { return observer_.DefaultChanged() > before; }));
  manager_->RefreshDefaultDevices();
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  EXPECT_TRUE(DefaultIs("source", kVirtualMic));

  // Releasing gives back what the virtual endpoints replaced last.
  manager_->DeactivateVirtualDevice(DeviceType::Render);
  EXPECT_TRUE(DefaultIs("sink", "headset"));
  manager_->DeactivateVirtualDevice(DeviceType::Capture);
  EXPECT_TRUE(DefaultIs("source", "testmic"));
  EXPECT_EQ(Pactl({"list", "short", "sources"}).find(kVirtualMic), std::string::npos);
}

TEST_P(PulseDeviceManagerTest, SessionsOfARecordingApplication) {
  StartWithVirtualDevices();
  auto recorder = StartRecorder(kVirtualMic);
  ASSERT_TRUE(recorder);
  const auto pid = static_cast<uint32_t>(recorder->Pid());
  ASSERT_TRUE(observer_.WaitSessions(1));
  auto s = observer_.Sessions();
  EXPECT_EQ(s[0].details.processId, pid);
  EXPECT_EQ(s[0].details.processName, "vader_test_recorder");
  EXPECT_EQ(s[0].details.state, AudioDeviceState::Active);
  EXPECT_EQ(s[0].usageCount, 1u);

  recorder->Kill(SIGUSR1);  // pause
  ASSERT_TRUE(observer_.WaitSessions(2));
  recorder->Kill(SIGUSR2);  // resume
  ASSERT_TRUE(observer_.WaitSessions(3));
  s = observer_.Sessions();
  EXPECT_EQ(s[1].details.state, AudioDeviceState::Inactive);
  EXPECT_EQ(s[1].usageCount, 0u);
  EXPECT_EQ(s[2].details.state, AudioDeviceState::Active);
  EXPECT_EQ(s[2].usageCount, 1u);

  recorder->Kill(SIGTERM);
  ASSERT_TRUE(observer_.WaitDestroyed(1));
  EXPECT_EQ(observer_.Destroyed()[0], pid);
  EXPECT_EQ(observer_.Sessions().size(), 3u);
  recorder->Wait(std::chrono::seconds(5));
}

TEST_P(PulseDeviceManagerTest, RecorderStartedEarlierMovesToTheVirtualMicrophone) {
  // A call application already recording from the default microphone.
  auto recorder = StartRecorder("-");
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(test::WaitFor([&] { return Recording("hsmic"); }));

  StartWithVirtualDevices();
  // The new endpoint is visible to the running application (its server lists it) ...
  EXPECT_NE(Pactl({"list", "short", "sources"}).find(kVirtualMic), std::string::npos);
  // ... and made the default, the stream follows it without a restart.
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  ASSERT_TRUE(test::WaitFor([&] { return Recording(kVirtualMic); }));
  ASSERT_TRUE(observer_.WaitSessions(1));
  EXPECT_EQ(observer_.Sessions()[0].details.processId, static_cast<uint32_t>(recorder->Pid()));

  // Released, the stream goes back to the user's microphone and its session ends.
  manager_->DeactivateVirtualDevice(DeviceType::Capture);
  ASSERT_TRUE(observer_.WaitDestroyed(1));
  EXPECT_TRUE(test::WaitFor([&] { return Recording("hsmic"); }));
  recorder->Kill(SIGTERM);
  recorder->Wait(std::chrono::seconds(5));
}

TEST_P(PulseDeviceManagerTest, VirtualEndpointsStayUnmutedAndLockedAtFullVolume) {
  StartWithVirtualDevices();
  Pactl({"set-source-mute", kVirtualMic, "1"});
  EXPECT_TRUE(WaitPactl({"get-source-mute", kVirtualMic}, "Mute: no"));
  Pactl({"set-sink-mute", kVirtualSpeaker, "1"});
  EXPECT_TRUE(WaitPactl({"get-sink-mute", kVirtualSpeaker}, "Mute: no"));

  // Adaptive: a lower volume is the user's choice. A mute after it shows when the volume
  // change has been seen (events are handled in order).
  Pactl({"set-source-volume", kVirtualMic, "40%"});
  Pactl({"set-source-mute", kVirtualMic, "1"});
  EXPECT_TRUE(WaitPactl({"get-source-mute", kVirtualMic}, "Mute: no"));
  EXPECT_NE(Pactl({"get-source-volume", kVirtualMic}).find("40%"), std::string::npos);

  manager_->SetVolumeControlMode(false);
  EXPECT_TRUE(WaitPactl({"get-source-volume", kVirtualMic}, "100%"));
  Pactl({"set-sink-volume", kVirtualSpeaker, "40%"});
  EXPECT_TRUE(WaitPactl({"get-sink-volume", kVirtualSpeaker}, "100%"));
  Pactl({"set-source-volume", kVirtualMic, "40%"});
  EXPECT_TRUE(WaitPactl({"get-source-volume", kVirtualMic}, "100%"));
  EXPECT_EQ(Pactl({"get-source-volume", kVirtualMic}).find("40%"), std::string::npos);
}

TEST_P(PulseDeviceManagerTest, UnloadedVirtualMicrophoneIsAskedBackAndShownAgain) {
  StartWithVirtualDevices();
  std::string module;
  std::istringstream lines(Pactl({"list", "short", "modules"}));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("module-pipe-source") != std::string::npos) module = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(module.empty());
  Pactl({"unload-module", module});
  ASSERT_TRUE(test::WaitFor([&] { return observer_.Shows() == std::vector<bool>{true}; }));
  EXPECT_TRUE(manager_->ShowVirtualDevice(true));
  EXPECT_NE(Pactl({"list", "short", "sources"}).find(kVirtualMic), std::string::npos);
  // The listener follows the endpoint's new index: a mute is still undone.
  Pactl({"set-source-mute", kVirtualMic, "1"});
  EXPECT_TRUE(WaitPactl({"get-source-mute", kVirtualMic}, "Mute: no"));
}

TEST_P(PulseDeviceManagerTest, NoStreamIsOpenedOnAnyMicrophone) {
  StartWithVirtualDevices();
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Render);
  manager_->SetVolumeControlMode(false);
  manager_->EnumerateDevices();
  // With conversion off no application's stream records (the test microphone's remap module
  // has one of its own, without a client): the manager only watches.
  auto clientStreams = [&] {
    std::vector<std::string> streams;
    std::istringstream lines(Pactl({"list", "short", "source-outputs"}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string idx, source, client;
      fields >> idx >> source >> client;
      if (client != "-") streams.push_back(line);
    }
    return streams;
  };
  EXPECT_EQ(clientStreams(), std::vector<std::string>{});
  manager_->DeactivateVirtualDevice(DeviceType::Capture);
  manager_->DeactivateVirtualDevice(DeviceType::Render);
  EXPECT_EQ(clientStreams(), std::vector<std::string>{});
}

// A device that goes ends the PortAudio streams on it, also after its monitor (a source that
// may share its index) was reported changed: the server would move them elsewhere instead.
TEST_P(PulseDeviceManagerTest, RemovedSinkEndsTheStreamsOnItWhenItsMonitorChangedLast) {
  const std::string module = Pactl({"load-module", "module-null-sink", "sink_name=extra"});
  ASSERT_TRUE(manager_->Initialize());
  PortAudioInitialization portAudio;
  ASSERT_EQ(portAudio.Error(), paNoError);
  struct Owner : IStreamFinishedCallback {
    void OnStreamFinished(DeviceType) override { ++finished; }
    std::atomic<int> finished{0};
  } owner;
  PortAudioSink sink{platform::DefaultPulseConnector()};
  ASSERT_EQ(sink.Start("extra", 48000, 960, &Silence, &owner), 0);
  // Recording the monitor changes its state: the server reports the monitor last.
  auto monitor = StartRecorder("extra.monitor");
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(test::WaitFor([&] { return Recording("extra.monitor"); }));
  monitor->Kill(SIGTERM);
  monitor->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(test::WaitFor([&] { return !Recording("extra.monitor"); }));

  const int before = observer_.DevicesChanged();
  Pactl({"unload-module", module});
  ASSERT_TRUE(test::WaitFor([&] { return observer_.DevicesChanged() > before; }));
  EXPECT_TRUE(test::WaitFor([&] { return owner.finished.load() == 1; })) << "the stream was not ended";
  sink.Stop();
}

// The server crashes while the virtual endpoints are in use and is started again: meanwhile
// the list is empty and the recording application's session has ended; afterwards the
// manager is connected to the new server, the endpoints are plugged in and followed again,
// the list is back and a default change re-applies the virtual microphone as the default.
TEST_P(PulseDeviceManagerTest, ServerRestartEmptiesTheListThenBringsEverythingBack) {
  StartWithVirtualDevices();
  // As the audio service does on its thread.
  observer_.SetDefaultChangedHook([&] {
    manager_->RefreshDefaultDevices();
    manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  });
  manager_->SetVirtualDeviceAsDefault(true, DeviceType::Capture);
  ASSERT_TRUE(DefaultIs("source", kVirtualMic));
  auto recorder = StartRecorder(kVirtualMic);
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(observer_.WaitSessions(1));
  const int changes = observer_.DevicesChanged();

  KillServer();
  ASSERT_TRUE(test::WaitFor([&] { return observer_.DevicesChanged() > changes; }));
  EXPECT_TRUE(manager_->GetDeviceList().empty());
  manager_->EnumerateDevices();  // as the debounced update does: still nothing to list
  EXPECT_TRUE(manager_->GetDeviceList().empty());
  ASSERT_TRUE(observer_.WaitDestroyed(1));
  EXPECT_EQ(observer_.Destroyed()[0], static_cast<uint32_t>(recorder->Pid()));
  recorder->Kill(SIGTERM);
  recorder->Wait(std::chrono::seconds(5));

  const int lost = observer_.DevicesChanged();
  ASSERT_TRUE(RestartServer());
  EXPECT_TRUE(WaitPactl({"list", "short", "sources"}, kVirtualMic));
  EXPECT_TRUE(WaitPactl({"list", "short", "sinks"}, kVirtualSpeaker));
  ASSERT_TRUE(test::WaitFor([&] { return observer_.DevicesChanged() > lost; }));
  // PipeWire's server answers before its devices are made again: they come as changes.
  EXPECT_TRUE(test::WaitFor([&] {
    manager_->EnumerateDevices();
    return Listed("headset") && Listed("hsmic");
  }));
  EXPECT_TRUE(DefaultIs("source", kVirtualMic));

  // Followed on the new server: a mute is undone, a new recording is a session.
  Pactl({"set-source-mute", kVirtualMic, "1"});
  EXPECT_TRUE(WaitPactl({"get-source-mute", kVirtualMic}, "Mute: no"));
  auto again = StartRecorder(kVirtualMic);
  ASSERT_TRUE(again);
  ASSERT_TRUE(test::WaitFor([&] {
    const auto sessions = observer_.Sessions();
    return sessions.back().details.processId == static_cast<uint32_t>(again->Pid());
  }));
  again->Kill(SIGTERM);
  again->Wait(std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseDeviceManagerTest, test::AllPulseServers(),
                         test::PulseServerName);

}  // namespace
}  // namespace vader::pulse
