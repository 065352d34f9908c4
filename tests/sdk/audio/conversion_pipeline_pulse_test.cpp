// The conversion pipelines end to end under a private PulseAudio daemon, on the real engine
// with a model that flips the polarity and halves the level:
//  - microphone: a signal played into the test microphone -> pipeline -> virtual microphone,
//    recorded with parec;
//  - speaker: pacat into the virtual speaker -> pipeline -> headset, recorded from its monitor.
// Converted, the recording matches the transformed signal and not the input; passed through,
// the reverse. Auto-detection never picks a virtual endpoint.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/virtual_audio_fifo.h"
#include "sdk/audio/converter_engine.h"
#include "sdk/audio/vad_device.h"
#include "tests/sdk/audio/signal_match.h"
#include "tests/support/impulses.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;

using test::Align;
using test::AlignPieces;
using test::LeftChannel;
using test::Match;
using test::Pieces;
using test::SignalAt;
using test::StereoS16;

// Impulses (1 ms Hann pulses, well inside every resampler's band) every 300 ms after a
// lead-in of silence long enough for the speaker pipeline's start to settle, then silence.
constexpr int kImpulses = 5;
std::vector<float> ImpulsesAt(int rate) {
  const size_t lead = static_cast<size_t>(rate) * 3;
  const size_t spacing = static_cast<size_t>(rate) * 3 / 10;
  std::vector<float> out(lead + spacing * (kImpulses + 1), 0.0f);
  test::PutHannImpulses(out, rate, lead, spacing, kImpulses);
  return out;
}

// The peaks of a recording above `threshold`, at least 150 ms apart (16 kHz): the sample of
// the largest magnitude of each.
std::vector<float> Peaks(const std::vector<float>& rec, float threshold) {
  std::vector<float> peaks;
  for (const size_t i : test::PeakIndexes(rec, threshold)) peaks.push_back(rec[i]);
  return peaks;
}

// Confines every thread of process `pid` to `cpus`.
void PinProcess(pid_t pid, const cpu_set_t& cpus) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof cpus, &cpus);
  }
}

// This process and its sound server on one of the processors it may use, as on a virtual
// desktop with a single processor; the whole set again at the end.
class OnOneProcessor {
 public:
  explicit OnOneProcessor(pid_t server) {
    CPU_ZERO(&all_);
    ::sched_getaffinity(0, sizeof all_, &all_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    PinProcess(::getpid(), one);
    PinProcess(server, one);
  }
  ~OnOneProcessor() { PinProcess(::getpid(), all_); }
  OnOneProcessor(const OnOneProcessor&) = delete;
  OnOneProcessor& operator=(const OnOneProcessor&) = delete;

 private:
  cpu_set_t all_;
};

class ConversionPipelinePulseTest : public test::PulseDaemonTest {
 protected:
  void SetUp() override {
    PulseDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto vadDir = daemon_->Dir() / "vad";
    std::filesystem::create_directories(vadDir);
    ::chmod(vadDir.c_str(), 0700);
    vadEnv_ = std::make_unique<test::ScopedEnv>("VADER_VAD_DIR", vadDir.string());
    ASSERT_TRUE(OpenVadDevice(VadDeviceHandle(), platform::DefaultPulseConnector()));
    ASSERT_TRUE(JackInDevice(VadDeviceHandle(), true, true));
    ASSERT_TRUE(JackInDevice(VadDeviceHandle(), true, false));
    models_ = daemon_->Dir() / "models";
    std::filesystem::create_directories(models_);
    test::WriteConverter(models_ / "flip.hdf5", {.model = "vc_delay_flip"});
  }
  void TearDown() override {
    if (daemon_) CloseVadDevice(VadDeviceHandle());
    vadEnv_.reset();
    PulseDaemonTest::TearDown();
  }

  std::unique_ptr<ConverterEngine> Make(bool isMic, int32_t procBufMs) {
    auto e = std::make_unique<ConverterEngine>(isMic, platform::DefaultPulseConnector(), nullptr);
    e->Initialize(models_.string(), models_.string(), 20);
    e->LoadModel("flip.hdf5", "voice", procBufMs, nullptr, nullptr);
    return e;
  }

  std::vector<float> Record(const std::string& device, int rate, double seconds, const std::function<void()>& play) {
    return test::RecordWhile(*daemon_, device, rate, seconds, play);
  }
  void Play(const std::string& sink, const std::vector<float>& mono, int rate) { test::PlayInto(*daemon_, sink, mono, rate); }

  // corr: correlation with the input; the transformed signal is -0.5 x the input.
  // The recording against the 16 kHz signal played, aligned piece by piece: the demo model's
  // transform (inverted, halved) when converted, the signal itself when passed through.
  static void ExpectSignal(const std::vector<float>& rec, const std::vector<float>& input16, bool converted,
                           const char* path) {
    const Match m = Align(rec, input16, 16000);
    ASSERT_GE(m.lag, 0) << "the signal never arrived";
    const Pieces p = AlignPieces(rec, input16, m.lag);
    if (converted) {
      EXPECT_GE(-p.median, 0.9);
      EXPECT_LE(p.median, 0.1);
      EXPECT_NEAR(m.gain, 0.5, 0.1);
    } else {
      EXPECT_GE(p.median, 0.9);
      EXPECT_LE(-p.median, 0.1);
      EXPECT_NEAR(m.gain, 1.0, 0.2);
    }
    std::printf("%s %s: median piece correlation %.3f, gain %.3f, jumps %d in %zu pieces\n", path,
                converted ? "converted" : "passed", p.median, m.gain, p.jumps, p.count);
  }

  std::unique_ptr<test::ScopedEnv> vadEnv_;
  std::filesystem::path models_;
};

TEST_F(ConversionPipelinePulseTest, MicrophonePathConvertedAndPassedThrough) {
  const double seconds = 2.0;
  const auto input48 = SignalAt(48000, seconds);
  const auto input16 = SignalAt(16000, seconds);
  for (const bool converted : {true, false}) {
    SCOPED_TRACE(converted ? "converted" : "passed through");
    auto e = Make(true, 100);
    e->UseInputDevice("testmic");
    e->EnableSynthesis(converted);
    e->Start();
    ASSERT_TRUE(e->IsRunning());
    const auto rec = Record(platform::kVirtualMicSourceName, 16000, seconds, [&] { Play("testfeed", input48, 48000); });
    e->Stop();
    ExpectSignal(rec, input16, converted, "microphone");
  }
}

// The speaker path plays at the sound card's steady pace what the virtual speaker delivers in
// 64 ms bursts (the converter's queues hold four 50 ms frames for them). A stall of the
// sound server on a loaded machine can still cost a block or put one of silence in, so each
// 100 ms piece is aligned on its own (from the previous piece's alignment), as on the
// microphone path, and the jumps are printed.
TEST_F(ConversionPipelinePulseTest, SpeakerPathConvertedAndPassedThrough) {
  const double seconds = 2.0;
  const auto input16 = SignalAt(16000, seconds);
  for (const bool converted : {true, false}) {
    SCOPED_TRACE(converted ? "converted" : "passed through");
    auto e = Make(false, 50);
    e->UseOutputDevice("headset");
    e->EnableSynthesis(converted);
    e->Start();
    ASSERT_TRUE(e->IsRunning());
    const auto rec = Record("headset.monitor", 16000, seconds, [&] { Play(platform::kVirtualSpeakerSinkName, input16, 16000); });
    e->Stop();
    ExpectSignal(rec, input16, converted, "speaker");
  }
}

// Both pipelines at once, with the test and its sound server on one processor (the test runs
// alone): the sound server's client threads in this process run at normal priority, so no
// audio thread of ours may wait for them at a higher one. A real-time stream thread that
// polls the sound server's plug-in spins until those threads run, and on one processor they
// never do: the second stream cannot even start.
TEST_F(ConversionPipelinePulseTest, BothPathsKeepTheirPaceOnOneProcessor) {
  const double seconds = 2.0;
  const auto input48 = SignalAt(48000, seconds);
  const auto input16 = SignalAt(16000, seconds);
  const OnOneProcessor pinned(daemon_->Pid());
  auto mic = Make(true, 100);
  mic->UseInputDevice("testmic");
  mic->EnableSynthesis(true);
  auto speaker = Make(false, 50);
  speaker->UseOutputDevice("headset");
  speaker->EnableSynthesis(true);
  mic->Start();
  speaker->Start();
  ASSERT_TRUE(mic->IsRunning());
  ASSERT_TRUE(speaker->IsRunning());
  std::vector<float> speakerRec;
  std::thread speakerSide([&] {
    speakerRec = Record("headset.monitor", 16000, seconds, [&] { Play(platform::kVirtualSpeakerSinkName, input16, 16000); });
  });
  const auto micRec = Record(platform::kVirtualMicSourceName, 16000, seconds, [&] { Play("testfeed", input48, 48000); });
  speakerSide.join();
  mic->Stop();
  speaker->Stop();
  {
    SCOPED_TRACE("microphone");
    ExpectSignal(micRec, input16, true, "microphone");
  }
  {
    SCOPED_TRACE("speaker");
    ExpectSignal(speakerRec, input16, true, "speaker");
  }
}

// An impulse goes through each path and arrives, flipped and halved when converted, as it
// is when passed through (how late is the benchmark's business). On a loaded machine each
// path may cut back a backlog left by a stall (the speaker pipeline's playback reserve, the
// virtual microphone's queue), so one of its impulses may go with it.
TEST_F(ConversionPipelinePulseTest, ImpulsesArriveThroughEachPath) {
  struct Path {
    bool isMic;
    const char* device;    // the pipeline's other end
    const char* feed;      // where the impulses are played
    int feedRate;
    const char* recorded;  // where the pipeline's output is recorded
    int lost;              // impulses that may be cut with a backlog
  };
  const std::string speakerSink = platform::kVirtualSpeakerSinkName;
  for (const Path& path : {Path{true, "testmic", "testfeed", 48000, platform::kVirtualMicSourceName, 1},
                           Path{false, "headset", speakerSink.c_str(), 16000, "headset.monitor", 1}}) {
    for (const bool converted : {true, false}) {
      SCOPED_TRACE(std::string(path.isMic ? "microphone " : "speaker ") + (converted ? "converted" : "passed"));
      auto e = Make(path.isMic, path.isMic ? 100 : 50);
      if (path.isMic) {
        e->UseInputDevice(path.device);
      } else {
        e->UseOutputDevice(path.device);
      }
      e->EnableSynthesis(converted);
      e->Start();
      ASSERT_TRUE(e->IsRunning());
      // From the first impulse on.
      const auto rec = Record(path.recorded, 16000, 0.3 * kImpulses, [&] { Play(path.feed, ImpulsesAt(path.feedRate), path.feedRate); });
      e->Stop();
      const auto peaks = Peaks(rec, 0.1f);
      EXPECT_LE(peaks.size(), size_t(kImpulses));
      EXPECT_GE(peaks.size(), size_t(kImpulses - path.lost)) << "the impulses did not arrive";
      for (const float peak : peaks) {
        if (converted) {
          EXPECT_LT(peak, 0.0f);
          EXPECT_NEAR(-peak, 0.4f, 0.15f);
        } else {
          EXPECT_NEAR(peak, 0.8f, 0.25f);
        }
      }
    }
  }
}

TEST_F(ConversionPipelinePulseTest, AutoDetectionNeverPicksAVirtualEndpoint) {
  // Without an id the speaker pipeline takes the first real output, never the virtual
  // speaker it reads from.
  {
    auto e = Make(false, 50);
    e->Start();
    EXPECT_TRUE(e->IsRunning());
    EXPECT_EQ(e->GetDeviceId(false), "headset");
    e->Stop();
  }
  // Leave only the virtual endpoints (and monitors).
  for (const char* module : {"module-remap-source", "module-null-source", "module-null-sink"}) {
    ASSERT_TRUE(daemon_->RunClient({"pactl", "unload-module", module}).status.Success());
  }
  struct Case {
    bool isMic;
    const char* line;
  };
  for (const Case& c :
       {Case{true, "ConverterEngine::Start failed: ConverterEngine::PortAudioDetermineDevices - no inputDevices available"},
        Case{false, "ConverterEngine::Start failed: ConverterEngine::PortAudioDetermineDevices - unable to auto-detect "
                    "output device id; none was explicitly provided"}}) {
    SCOPED_TRACE(c.isMic);
    auto e = Make(c.isMic, 50);
    test::LogCapture log;
    e->Start();
    EXPECT_FALSE(e->IsRunning());
    EXPECT_TRUE(log.ContainsText(c.line)) << log.Text();
    EXPECT_EQ(e->GetDeviceId(!c.isMic ? false : true), "");
    EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);
  }
}

}  // namespace
}  // namespace vader
