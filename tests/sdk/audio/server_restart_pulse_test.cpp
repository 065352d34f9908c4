// Conversion through the audio and engine services, on the real pipelines and the test model
// (flip and halve), while the sound server crashes and is started again, under PulseAudio and
// under PipeWire's PulseAudio server: meanwhile the host is told that no device is left; then
// the virtual endpoints are back and both pipelines carry converted audio again on the devices
// they had, without any request from the host.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/virtual_audio_fifo.h"
#include "sdk/audio/audio_service.h"
#include "sdk/audio/engine_service.h"
#include "tests/support/context_thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/pulse_servers.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRate = 16000;
const std::string kVirtualMic = platform::kVirtualMicSourceName;
const std::string kVirtualSpeaker = platform::kVirtualSpeakerSinkName;

class ServerRestartPulseTest : public test::PulseServerTest {
 protected:
  void SetUp() override {
    PulseServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path vadDir = ServerDir() / "vad";
    fs::create_directories(vadDir);
    ::chmod(vadDir.c_str(), 0700);
    env_.push_back(std::make_unique<test::ScopedEnv>("VADER_VAD_DIR", vadDir.string()));
    std::ofstream(models_.path() / "OB-NC1.3.ONNX.hdf5").put('x');  // for the model discovery
    test::WriteConverter(models_.path() / "flip.hdf5", {.model = "vc_delay_flip"});
    // A tone of a minute, longer than any test runs.
    std::vector<int16_t> tone(static_cast<size_t>(kRate) * 60 * 2);
    for (size_t i = 0; i < tone.size() / 2; ++i) {
      tone[2 * i] = tone[2 * i + 1] = static_cast<int16_t>(9830 * std::sin(2.0 * M_PI * 440.0 * double(i) / kRate));
    }
    test::WriteS16File(tone_, tone);
    ioThread_.Start();
  }
  void TearDown() override {
    for (auto* p : {&micPlayer_, &speakerPlayer_, &micRecorder_, &speakerRecorder_}) Stop(*p);
    ioThread_.Stop();
    engine_.reset();
    audio_.reset();
    PulseServerTest::TearDown();
  }

  template <typename F>
  auto OnIo(F f) -> decltype(f()) {
    return ioThread_.Run(std::move(f));
  }

  static void Stop(std::optional<platform::Process>& p) {
    if (!p) return;
    p->Kill(SIGKILL);
    p->Wait(5s);
    p.reset();
  }

  // The tone into the test microphone and into the virtual speaker, and a recorder at the end
  // of each pipeline; (re)started after each start of the server.
  void PlayAndRecord() {
    for (auto* p : {&micPlayer_, &speakerPlayer_, &micRecorder_, &speakerRecorder_}) Stop(*p);
    ASSERT_TRUE(test::WaitFor([&] {
      return Pactl({"list", "short", "sources"}).find(kVirtualMic) != std::string::npos &&
             Pactl({"list", "short", "sinks"}).find(kVirtualSpeaker) != std::string::npos;
    })) << "the virtual endpoints are not there";
    for (const fs::path& f : {micFile_, speakerFile_}) fs::remove(f);
    micRecorder_ = Record(kVirtualMic, micFile_);
    speakerRecorder_ = Record("headset.monitor", speakerFile_);
    micPlayer_ = Play("testfeed");
    speakerPlayer_ = Play(kVirtualSpeaker);
    ASSERT_TRUE(micRecorder_ && speakerRecorder_ && micPlayer_ && speakerPlayer_);
  }

  std::optional<platform::Process> Play(const std::string& sink) {
    return StartClient({"pacat", "-d", sink, "--raw", "--format=s16le", "--rate=" + std::to_string(kRate),
                        "--channels=2", tone_.string()});
  }
  std::optional<platform::Process> Record(const std::string& device, const fs::path& file) {
    return StartClient({"parec", "-d", device, "--raw", "--format=s16le", "--rate=" + std::to_string(kRate),
                        "--channels=1", file.string()});
  }

  // Whether the last 200 ms recorded into `file` carry the converted tone (half its level).
  static bool HearsTone(const fs::path& file) {
    const auto samples = test::ReadS16File(file);
    const size_t n = kRate / 5;
    if (samples.size() < n) return false;
    double sum = 0;
    for (size_t i = samples.size() - n; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
    const double rms = std::sqrt(sum / double(n)) / 32768.0;
    return rms > 0.05;  // the tone's 0.3 halved: 0.106 rms
  }

  bool BothConvert() {
    return test::WaitFor([&] { return HearsTone(micFile_) && HearsTone(speakerFile_); }, 30s);
  }

  // Conversion on both pipelines, the server killed and started again; `awayLong`: only once
  // the engine service has given up its own restarts (it found no device).
  void ConvertAcrossARestart(bool awayLong) {
    OnIo([&] {
      AudioService::Options audioOptions;
      audioOptions.pulse = platform::DefaultPulseConnector();
      audio_ = std::make_shared<AudioService>(
          io_,
          [&](const std::vector<AudioDevice>& devices) {
            std::lock_guard lock(reportsMutex_);
            reports_.push_back(devices);
          },
          [](const AudioSessionDetails&, size_t) {}, std::move(audioOptions));
      audio_->Initialize();
      EXPECT_TRUE(audio_->AcquireVirtualDevice(DeviceType::Capture));
      EXPECT_TRUE(audio_->AcquireVirtualDevice(DeviceType::Render));
      EngineService::Options engineOptions;
      engineOptions.pulse = platform::DefaultPulseConnector();
      engine_ = std::make_unique<EngineService>(io_, [this] { return audio_->GetDevices(); }, nullptr,
                                                std::move(engineOptions));
      const std::string models = models_.path().string();
      for (const bool isMic : {true, false}) {
        ASSERT_TRUE(engine_->Initialize(isMic, models, models, ""));
        IConversionPipeline* pipeline = engine_->Pipeline(isMic);
        pipeline->LoadModel("flip.hdf5", "voice", isMic ? 100 : 50, nullptr, nullptr);
        if (isMic) {
          pipeline->UseInputDevice("testmic");
        } else {
          pipeline->UseOutputDevice("headset");
        }
        pipeline->EnableSynthesis(true);
        engine_->Start(isMic);
        EXPECT_TRUE(pipeline->IsRunning());
      }
    });
    if (HasFatalFailure()) return;
    PlayAndRecord();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(BothConvert()) << "no conversion before the restart";

    KillServer();
    // The host hears that no device is left.
    EXPECT_TRUE(test::WaitFor([&] {
      const auto last = LastReport();
      return last && last->empty();
    })) << "the host was not told that the devices went";
    if (awayLong) {
      ASSERT_TRUE(test::WaitFor([&] {
        const auto lines = log_.Lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                 return l.find("EngineService::HandleStreamFinished: Input device not found") != std::string::npos;
               }) >= 2;
      })) << "the engine service's own restarts did not give up:\n" << Story();
    }

    ASSERT_TRUE(RestartServer());
    PlayAndRecord();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(BothConvert()) << "conversion did not come back:\n" << Story();
    EXPECT_TRUE(test::WaitFor([&] {
      const auto last = LastReport();
      return last && Lists(*last, "testmic") && Lists(*last, "headset");
    })) << "the host was not given the devices again";
    EXPECT_TRUE(OnIo([&] { return engine_->Pipeline(true)->IsRunning() && engine_->Pipeline(false)->IsRunning(); }));
    EXPECT_EQ(OnIo([&] { return engine_->Pipeline(true)->GetDeviceId(true); }), "testmic");
    EXPECT_EQ(OnIo([&] { return engine_->Pipeline(false)->GetDeviceId(false); }), "headset");
  }

  // What the services and the device manager logged, for failure messages.
  std::string Story() const {
    std::string story;
    for (const std::string& line : log_.Lines()) {
      for (const char* part : {"EngineService", "ConverterEngine", "AudioService", "Win: ", "PortAudio"}) {
        if (line.find(part) != std::string::npos) {
          story += line + "\n";
          break;
        }
      }
    }
    return story;
  }

  // The last list reported to the host, when one was.
  std::optional<std::vector<AudioDevice>> LastReport() {
    std::lock_guard lock(reportsMutex_);
    if (reports_.empty()) return std::nullopt;
    return reports_.back();
  }
  static bool Lists(const std::vector<AudioDevice>& devices, const std::string& uid) {
    return std::any_of(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.deviceUid == uid; });
  }

  test::TempDir models_;
  const fs::path tone_ = models_.path() / "tone.raw";
  const fs::path micFile_ = models_.path() / "mic.raw";
  const fs::path speakerFile_ = models_.path() / "speaker.raw";
  std::optional<platform::Process> micPlayer_, speakerPlayer_, micRecorder_, speakerRecorder_;
  asio::io_context io_;
  test::ContextThread ioThread_{io_};
  std::mutex reportsMutex_;
  std::vector<std::vector<AudioDevice>> reports_;
  std::shared_ptr<AudioService> audio_;
  std::unique_ptr<EngineService> engine_;
  test::LogCapture log_;
};

// Started again at once: back within the engine service's own restart delay (its restarts then
// find the devices) or later, as the machine allows.
TEST_P(ServerRestartPulseTest, ConversionComesBackAfterTheServerRestarts) { ConvertAcrossARestart(false); }

// Back only after the engine service gave up: the device manager reports the ended streams
// again once their devices are listed.
TEST_P(ServerRestartPulseTest, ConversionComesBackAfterTheEngineServiceGaveUp) { ConvertAcrossARestart(true); }

INSTANTIATE_TEST_SUITE_P(Servers, ServerRestartPulseTest, test::AllPulseServers(), test::PulseServerName);

}  // namespace
}  // namespace vader
