// The audio and engine services together under a private PulseAudio daemon, on the SDK's
// kind of I/O thread: conversion is switched on, moved to another microphone, that microphone
// is unloaded and comes back, and the pipeline restarts by itself; the audio missed meanwhile
// is reported by the performance tick. The pipeline here is a capture stream through
// PortAudio that counts what it receives (the conversion itself is tested on its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "sdk/audio/audio_service.h"
#include "sdk/audio/engine_service.h"
#include "sdk/audio/portaudio_elements.h"
#include "tests/support/context_thread.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 960;  // 20 ms

// A microphone pipeline without conversion: a PortAudio capture stream on the chosen device.
// Frames missed while its stream was down (from the end of a stream to the first block of
// the next) count as dropped.
class CapturePipeline : public IConversionPipeline, public IStreamFinishedCallback {
 public:
  CapturePipeline(bool isMic, StreamFinishedHandler onFinished) : isMic_(isMic), onFinished_(std::move(onFinished)) {}
  ~CapturePipeline() override { Stop(); }

  void Initialize(const std::string&, const std::string&, int32_t) override {}
  void LoadModel(const std::string&, const std::string&, int32_t, const SpeakerEmbeddingInfo*,
                 const ModelConfigOverride*) override {}
  void UseInputDevice(const std::string& id) override {
    std::lock_guard lock(mutex_);
    inputId_ = id;
  }
  void UseOutputDevice(const std::string&) override {}
  void EnableSynthesis(bool) override {}
  void SetAgcEnabled(bool) override {}
  void Start() override {
    if (running_) throw std::runtime_error("Start- invoked when pipeline is running");
    running_ = true;
    portAudio_.emplace();
    element_ = std::make_unique<PortAudioSource>(platform::DefaultPulseConnector());
    std::string id;
    {
      std::lock_guard lock(mutex_);
      id = inputId_;
    }
    if (portAudio_->Error() != paNoError || element_->Start(id, kRate, kBlock, &Callback, static_cast<IStreamFinishedCallback*>(this)) != 0) {
      Stop();
      return;
    }
    ++starts;
  }
  void Stop() override {
    running_ = false;
    if (element_) element_->Stop();
    element_.reset();
    portAudio_.reset();
  }
  bool IsRunning() override { return running_; }
  std::string GetDeviceId(bool input) override {
    std::lock_guard lock(mutex_);
    return input ? inputId_ : std::string();
  }
  uint32_t TakeFrameDropCount() override { return dropped_.exchange(0); }

  void OnStreamFinished(DeviceType type) override {
    if (!running_) return;  // our own stop
    {
      std::lock_guard lock(mutex_);
      endedAt_ = Clock::now();
    }
    ++finished;
    if (onFinished_) onFinished_(type, GetDeviceId(isMic_));
  }

  std::atomic<int> starts{0};
  std::atomic<int> finished{0};
  std::atomic<uint64_t> frames{0};

 private:
  static int Callback(const void* input, void*, unsigned long n, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    // The user data is the stream-finished owner, as the element expects.
    auto* self = static_cast<CapturePipeline*>(static_cast<IStreamFinishedCallback*>(user));
    if (input != nullptr) {
      std::optional<Clock::time_point> ended;
      {
        std::lock_guard lock(self->mutex_);
        std::swap(ended, self->endedAt_);
      }
      if (ended) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *ended).count();
        self->dropped_ += static_cast<uint32_t>(gap * kRate / 1000);
      }
      self->frames += n;
    }
    return paContinue;
  }

  const bool isMic_;
  StreamFinishedHandler onFinished_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::string inputId_;
  std::optional<Clock::time_point> endedAt_;
  std::atomic<uint32_t> dropped_{0};
  std::optional<PortAudioInitialization> portAudio_;
  std::unique_ptr<PortAudioSource> element_;
};

class ServicesPulseTest : public test::PulseDaemonTest {
 protected:
  void SetUp() override {
    test::PulseDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(daemon_->RunClient({"pactl", "load-module", "module-null-source", "source_name=deskmic", "rate=48000",
                                    "channels=1", "description=Desk-Microphone"})
                    .status.Success());
    std::ofstream(models_ / "OB-NC1.3.ONNX.hdf5").put('x');
    ioThread_.Start();
  }
  void TearDown() override {
    StopIo();
    engine_.reset();
    audio_.reset();
    test::PulseDaemonTest::TearDown();
  }

  void StopIo() { ioThread_.Stop(); }

  // Runs `f` on the I/O thread and waits for it.
  template <typename F>
  auto OnIo(F f) -> decltype(f()) {
    return ioThread_.Run(std::move(f));
  }

  // Index of the module that made `source` ("pactl list short modules": index, name, args).
  std::string ModuleOf(const std::string& source) {
    const auto modules = daemon_->RunClient({"pactl", "list", "short", "modules"});
    std::istringstream in(modules.output);
    for (std::string line; std::getline(in, line);) {
      if ((line + " ").find("source_name=" + source + " ") != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return {};
  }

  test::TempDir models_;
  asio::io_context io_;
  test::ContextThread ioThread_{io_};
  std::shared_ptr<AudioService> audio_;
  std::unique_ptr<EngineService> engine_;
};

TEST_F(ServicesPulseTest, LostMicrophoneReturnsAndThePipelineRestartsByItself) {
  std::atomic<CapturePipeline*> mic{nullptr};
  std::mutex reportsMutex;
  std::vector<SystemPerformanceInfo> reports;
  std::atomic<int> deviceUpdates{0};

  OnIo([&] {
    AudioService::Options audioOptions;
    audioOptions.pulse = platform::DefaultPulseConnector();
    audio_ = std::make_shared<AudioService>(
        io_, [&](const std::vector<AudioDevice>&) { ++deviceUpdates; }, nullptr, std::move(audioOptions));
    audio_->Initialize();
    EngineService::Options options;
    options.makePipeline = [&](bool isMic, StreamFinishedHandler onFinished) {
      auto pipeline = std::make_unique<CapturePipeline>(isMic, std::move(onFinished));
      mic = pipeline.get();
      return pipeline;
    };
    engine_ = std::make_unique<EngineService>(
        io_, [this] { return audio_->GetDevices(); },
        [&](SystemPerformanceInfo info) {
          std::lock_guard lock(reportsMutex);
          reports.push_back(info);
        },
        std::move(options));
    return engine_->Initialize(true, models_.path().string(), models_.path().string(), "");
  });
  ASSERT_NE(mic.load(), nullptr);
  CapturePipeline& pipeline = *mic.load();
  const auto devices = OnIo([this] { return audio_->GetDevices(); });
  ASSERT_TRUE(std::any_of(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.deviceUid == "deskmic"; }));

  // Conversion on, on the headset microphone.
  SynthesisParams request;
  request.enabled = true;
  request.productType = ProductType::NC;
  request.deviceId = "hsmic";
  EXPECT_EQ(OnIo([&] { return engine_->Synthesis(request); }), 15);
  ASSERT_TRUE(test::WaitFor([&] { return pipeline.frames.load() >= 10 * kBlock; }, 10s));

  // Switched to the desk microphone.
  request.deviceId = "deskmic";
  EXPECT_EQ(OnIo([&] { return engine_->Synthesis(request); }), 4);
  EXPECT_EQ(pipeline.starts.load(), 2);
  uint64_t before = pipeline.frames.load();
  ASSERT_TRUE(test::WaitFor([&] { return pipeline.frames.load() >= before + 10 * kBlock; }, 10s));

  // The desk microphone is unloaded and comes back. The I/O thread is held meanwhile, so
  // the device comes back before either service looks (as a quick re-plug would).
  const std::string module = ModuleOf("deskmic");
  ASSERT_FALSE(module.empty());
  std::latch held(1);
  auto release = std::make_shared<std::latch>(1);
  asio::post(io_, [&held, release] {
    held.count_down();
    release->wait();
  });
  held.wait();
  struct Releaser {
    std::shared_ptr<std::latch> latch;
    bool done = false;
    void operator()() {
      if (!done) latch->count_down();
      done = true;
    }
    ~Releaser() { (*this)(); }
  } releaser{release};
  ASSERT_TRUE(daemon_->RunClient({"pactl", "unload-module", module}).status.Success());
  ASSERT_TRUE(test::WaitFor([&] { return pipeline.finished.load() == 1; }, 10s)) << "the lost stream did not end";
  ASSERT_TRUE(daemon_->RunClient({"pactl", "load-module", "module-null-source", "source_name=deskmic", "rate=48000",
                                  "channels=1", "description=Desk-Microphone"})
                  .status.Success());
  const int updatesBefore = deviceUpdates.load();
  releaser();

  ASSERT_TRUE(test::WaitFor([&] { return pipeline.starts.load() == 3; }, 10s)) << "no restart";
  EXPECT_TRUE(OnIo([&] { return engine_->Pipeline(true)->IsRunning(); }));
  EXPECT_EQ(OnIo([&] { return engine_->Pipeline(true)->GetDeviceId(true); }), "deskmic");
  before = pipeline.frames.load();
  ASSERT_TRUE(test::WaitFor([&] { return pipeline.frames.load() >= before + 10 * kBlock; }, 10s));
  ASSERT_TRUE(test::WaitFor([&] { return deviceUpdates.load() > updatesBefore; }, 10s));
  const auto after = OnIo([this] { return audio_->GetDevices(); });
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const AudioDevice& d) { return d.deviceUid == "deskmic"; }));

  // The next due point of the performance tick reports the audio missed meanwhile.
  OnIo([&] {
    for (int i = 0; i < PerfSampler::kReportEvery; ++i) engine_->OnPerfTimer();
    return 0;
  });
  std::lock_guard lock(reportsMutex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_GT(reports[0].totalFrameDrops, 0);
  EXPECT_EQ(reports[0].totalFrameDropsIncomingFlow, 0);
  EXPECT_GT(reports[0].processMemoryMB, 0);
}

// The virtual microphone and speaker through the audio service: acquired once, made the
// defaults (the speaker only when asked, both again after an outside change), hidden from the
// host's list, and the replaced defaults given back when the service goes.
TEST_F(ServicesPulseTest, VirtualDevicesFollowTheDefaultsAndComeBackOnShutdown) {
  const auto vadDir = daemon_->Dir() / "vad";
  std::filesystem::create_directories(vadDir);
  std::filesystem::permissions(vadDir, std::filesystem::perms::owner_all);
  test::ScopedEnv vad("VADER_VAD_DIR", vadDir.string());
  auto pactl = [this](std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    std::string out = daemon_->RunClient(args).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };

  OnIo([&] {
    AudioService::Options options;
    options.pulse = platform::DefaultPulseConnector();
    audio_ = std::make_shared<AudioService>(io_, nullptr, nullptr, std::move(options));
    audio_->Initialize();
    EXPECT_TRUE(audio_->AcquireVirtualDevice(DeviceType::Capture));
    EXPECT_TRUE(audio_->AcquireVirtualDevice(DeviceType::Capture));
    // The manager learns the new endpoint's id from its next enumeration (in the SDK the
    // debounced update, which then reports it as a default change).
    audio_->DeviceManager().EnumerateDevices();
    audio_->SetVirtualDevicesDefault(true, false);
  });
  EXPECT_TRUE(test::WaitFor([&] { return pactl({"get-default-source"}) == "vader_virtual_mic"; }, 10s));
  EXPECT_EQ(pactl({"get-default-sink"}), "headset");

  // With the speaker acquired too, an outside change of a default makes both the defaults.
  OnIo([&] {
    EXPECT_TRUE(audio_->AcquireVirtualDevice(DeviceType::Render));
    audio_->DeviceManager().EnumerateDevices();
  });
  pactl({"set-default-source", "testmic"});
  EXPECT_TRUE(test::WaitFor([&] { return pactl({"get-default-sink"}) == "vader_virtual_speaker"; }, 10s));
  EXPECT_TRUE(test::WaitFor([&] { return pactl({"get-default-source"}) == "vader_virtual_mic"; }, 10s));

  const auto devices = OnIo([this] {
    audio_->DeviceManager().EnumerateDevices();
    return audio_->GetDevices();
  });
  EXPECT_FALSE(devices.empty());
  for (const AudioDevice& d : devices) EXPECT_EQ(d.deviceUid.find("vader"), std::string::npos) << d.deviceUid;

  StopIo();
  audio_.reset();
  EXPECT_EQ(pactl({"get-default-source"}), "testmic");
  EXPECT_EQ(pactl({"get-default-sink"}), "headset");
}

}  // namespace
}  // namespace vader
