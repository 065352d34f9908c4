// The virtual microphone as a call application hears it, under the private PulseAudio daemon
// and under PipeWire's PulseAudio server, recorded by a separate recording application that
// stamps every read:
//  - while it is plugged in it delivers samples in real time, silence when no pipeline
//    writes, so a pipeline restart is a short silence and never a stall;
//  - what is queued on the way (the device's buffer and its FIFO) stays bounded, even after
//    the pipeline ran a while before anyone recorded, so the delay from the microphone to the
//    virtual microphone stays within the goal on both servers.
// The pipeline runs the real engine with the demo model (inverts and halves) on "Test
// Microphone", which carries what is played into "testfeed". Only generous correctness bounds
// are checked here; the precise figures are the benchmarks' business.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/virtual_audio_fifo.h"
#include "sdk/audio/converter_engine.h"
#include "sdk/audio/vad_device.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/sdk/audio/signal_match.h"
#include "tests/sdk/audio/stamped_recording.h"
#include "tests/support/impulses.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/pulse_servers.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;
using test::PeakIndexes;
using test::StampedRecorder;
using test::StampedRecording;
using test::SteadyNs;

// What a call application may expect: no run without samples longer than this, whatever the
// pipeline does.
constexpr double kGapGoalMs = 200.0;
// Delay goal from the microphone to the virtual microphone: one conversion frame, one 20 ms
// device block and 20 ms; 140 ms for the 100 ms frames used here, 40 ms passed through (no
// frame to fill). Checked only as a correctness bound, with room for a heavily loaded
// machine, whose late threads and sound servers added up to 110 ms here (the stuck backlog of
// a FIFO that runs full shows in what stands in it, below); the precise figures are the
// benchmarks'.
constexpr double kFrameMs = 100.0;
constexpr double kDelayGoalMs = 20.0 + 20.0;
constexpr double kLoadAllowanceMs = 150.0;
// What may stand in the virtual microphone's FIFO all along while it is recorded: the device
// cuts a backlog above 30 ms (a FIFO that runs nearly full holds 200 ms and more).
constexpr int kStandingFifoBytes =
    static_cast<int>(platform::VirtualMicBuffer::kBacklogLimitFrames * platform::VirtualMicBuffer::kFrameBytes);

constexpr int kImpulses = 6;

// 1 ms Hann impulses, 370 ms apart (no multiple of a block or a frame) after 300 ms of
// silence, and 300 ms of silence after the last.
std::vector<float> Impulses(int rate) {
  const size_t lead = static_cast<size_t>(rate) * 3 / 10;
  const size_t spacing = static_cast<size_t>(rate) * 37 / 100;
  std::vector<float> out(lead * 2 + spacing * kImpulses, 0.0f);
  test::PutHannImpulses(out, rate, lead, spacing, kImpulses);
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

class VirtualMicrophonePulseTest : public test::PulseServerTest {
 protected:
  void SetUp() override {
    PulseServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto vadDir = ServerDir() / "vad";
    std::filesystem::create_directories(vadDir);
    ::chmod(vadDir.c_str(), 0700);
    env_.push_back(std::make_unique<test::ScopedEnv>("VADER_VAD_DIR", vadDir.string()));
    fifo_ = vadDir / platform::kVirtualMicFifoName;
    ASSERT_TRUE(OpenVadDevice(VadDeviceHandle(), platform::DefaultPulseConnector()));
    ASSERT_TRUE(JackInDevice(VadDeviceHandle(), true, true));
    models_ = ServerDir() / "models";
    std::filesystem::create_directories(models_);
    test::WriteConverter(models_ / "flip.hdf5", {.model = "vc_delay_flip"});
  }
  void TearDown() override {
    CloseVadDevice(VadDeviceHandle());
    PulseServerTest::TearDown();
  }

  // The microphone pipeline on "Test Microphone" with 100 ms conversion frames.
  std::unique_ptr<ConverterEngine> MakeMicrophonePipeline(bool converted) {
    auto e = std::make_unique<ConverterEngine>(true, platform::DefaultPulseConnector(), nullptr);
    e->Initialize(models_.string(), models_.string(), 20);
    e->LoadModel("flip.hdf5", "voice", 100, nullptr, nullptr);
    e->UseInputDevice("testmic");
    e->EnableSynthesis(converted);
    return e;
  }

  std::unique_ptr<StampedRecorder> Record(const std::string& source, const std::string& name) {
    return std::make_unique<StampedRecorder>([this](const std::vector<std::string>& argv) { return StartClient(argv); },
                                             VADER_TEST_RECORDER, source, ServerDir(), name);
  }

  // Plays `mono` (48 kHz) into "testfeed" with pacat; `latencyMs` 0 keeps pacat's default
  // (a large buffer, as a media player would ask for).
  std::vector<std::string> PlayArgs(const std::vector<float>& mono, const std::string& name, int latencyMs) {
    const auto file = ServerDir() / (name + ".raw");
    test::WriteS16File(file, test::StereoS16(mono));
    std::vector<std::string> argv{"pacat", "-d", "testfeed", "--raw", "--format=s16le", "--rate=48000",
                                  "--channels=2"};
    if (latencyMs > 0) argv.push_back("--latency-msec=" + std::to_string(latencyMs));
    argv.push_back(file.string());
    return argv;
  }

  // Bytes waiting in the virtual microphone's FIFO.
  int FifoFillBytes() const {
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int fill = 0;
    if (::ioctl(fd, FIONREAD, &fill) < 0) fill = -1;
    ::close(fd);
    return fill;
  }

  std::filesystem::path models_;
  std::filesystem::path fifo_;
};

// Whether a recording holds audible samples among those that arrived after `ns`.
bool AudibleAfter(const StampedRecording& rec, int64_t ns) {
  const size_t from = static_cast<size_t>(rec.FramesBy(ns));
  for (size_t i = from; i < rec.left.size(); ++i) {
    if (std::fabs(rec.left[i]) > 0.01f) return true;
  }
  return false;
}

// A media player feeds the microphone the whole time (its large buffer is also what makes a
// monitor-fed microphone start late: PulseAudio's null sink renders that far ahead). The
// pipeline stops, stays stopped for half a second of recorded audio, and starts again; the
// recorder of the virtual microphone never goes without samples for longer than the goal,
// hears silence while no pipeline runs and hears the converted signal again after the start.
TEST_P(VirtualMicrophonePulseTest, APipelineRestartIsAShortSilenceNeverAStall) {
  auto player = StartClient(PlayArgs(test::SignalAt(48000, 20.0), "speech", 0));
  ASSERT_TRUE(player.has_value());
  auto recorder = Record(platform::kVirtualMicSourceName, "vmic");
  auto engine = MakeMicrophonePipeline(true);
  const int64_t began = SteadyNs();
  engine->Start();
  ASSERT_TRUE(engine->IsRunning());
  ASSERT_TRUE(test::WaitFor([&] { return AudibleAfter(recorder->Load(), began); }, 20s))
      << "the converted signal never reached the virtual microphone";

  engine->Stop();
  const int64_t stopped = SteadyNs();
  const size_t framesAtStop = recorder->Load().left.size();
  // No pipeline at all: the virtual microphone goes on, half a second of samples.
  EXPECT_TRUE(test::WaitFor([&] { return recorder->Load().left.size() >= framesAtStop + 8000; }, 10s))
      << "the virtual microphone stalled while no pipeline ran";

  const int64_t restarted = SteadyNs();
  engine->Start();
  ASSERT_TRUE(engine->IsRunning());
  int64_t heardAgain = 0;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        if (!AudibleAfter(recorder->Load(), restarted)) return false;
        heardAgain = SteadyNs();
        return true;
      },
      20s))
      << "the converted signal did not come back after the restart";
  // A little more of the signal after it came back.
  const size_t framesBack = recorder->Load().left.size();
  EXPECT_TRUE(test::WaitFor([&] { return recorder->Load().left.size() >= framesBack + 4800; }, 10s));
  recorder->Stop();
  engine->Stop();
  player->Kill(SIGTERM);
  player->Wait(5s);

  const StampedRecording rec = recorder->Load();
  ASSERT_FALSE(rec.stamps.empty());
  // Silence, not the signal, while stopped: what the device still held when the pipeline
  // stopped (a conversion frame, the FIFO's share) has played out 300 ms later.
  const size_t quietFrom = static_cast<size_t>(rec.FramesBy(stopped + 300'000'000));
  const size_t quietTo = static_cast<size_t>(rec.FramesBy(restarted));
  ASSERT_LT(quietFrom, quietTo) << "nothing recorded while the pipeline was stopped";
  float loudest = 0.0f;
  for (size_t i = quietFrom; i < quietTo; ++i) loudest = std::max(loudest, std::fabs(rec.left[i]));
  EXPECT_EQ(loudest, 0.0f) << "the virtual microphone played something while no pipeline ran";

  int64_t gapEnd = 0;
  const double gapMs = rec.LongestShortfallMs(&gapEnd);
  std::printf("%s: longest run without samples %.0f ms, ending %.0f ms after the stop (stopped for %.0f ms; the "
              "signal was back %.0f ms after the start)\n",
              PipeWire() ? "PipeWire" : "PulseAudio", gapMs, double(gapEnd - stopped) / 1e6,
              double(restarted - stopped) / 1e6, double(heardAgain - restarted) / 1e6);
  EXPECT_LE(gapMs, kGapGoalMs);
}

// The pipeline runs for a while before anyone records (neither server reads an unused
// endpoint, so its FIFO fills up), then the microphone and the virtual microphone are
// recorded side by side; once a tone shows the pipeline's audio flows and a second more has
// passed (enough for the device to cut a backlog the start left), impulses play: each one's
// arrival at the virtual microphone against its arrival at the microphone is the delay a call
// application hears.
TEST_P(VirtualMicrophonePulseTest, TheQueuedAudioStaysBoundedSoTheDelayMeetsTheGoal) {
  for (const bool converted : {false, true}) {
    SCOPED_TRACE(converted ? "converted" : "passed through");
    auto engine = MakeMicrophonePipeline(converted);
    engine->Start();
    ASSERT_TRUE(engine->IsRunning());
    // Nobody records yet: the FIFO takes what the device gives it until it is full or the
    // device keeps it from growing.
    int last = -1;
    int held = 0;
    test::WaitFor(
        [&] {
          const int fill = FifoFillBytes();
          const bool settled = fill >= 6000 && fill == last;
          last = fill;
          held = std::max(held, fill);
          return settled;
        },
        10s);

    auto input = Record("testmic", "in");
    auto output = Record(platform::kVirtualMicSourceName, "out");
    const auto tone = RunClient(PlayArgs(test::Sine(440.0, 48000, 14400, 0.3), "tone", 20));
    ASSERT_TRUE(tone.status.Success()) << tone.output;
    ASSERT_TRUE(test::WaitFor([&] { return AudibleAfter(output->Load(), 0); }, 20s))
        << "the tone never reached the virtual microphone";
    const size_t settling = output->Load().left.size();
    EXPECT_TRUE(test::WaitFor([&] { return output->Load().left.size() >= settling + 16000; }, 10s));

    // While the impulses play, the lowest the FIFO's fill gets is what stands in it all along.
    const int64_t impulsesFrom = SteadyNs();
    auto player = StartClient(PlayArgs(Impulses(48000), "impulses", 20));
    ASSERT_TRUE(player.has_value());
    int standing = FifoFillBytes();
    ASSERT_GE(standing, 0);
    ASSERT_TRUE(test::WaitFor(
        [&] {
          const int fill = FifoFillBytes();
          if (fill >= 0) standing = std::min(standing, fill);
          return player->Wait(0ms).has_value();
        },
        30s))
        << "the impulses did not play";
    // The last impulse and the silence after it reach both recorders.
    const size_t inFrames = input->Load().left.size();
    const size_t outFrames = output->Load().left.size();
    EXPECT_TRUE(test::WaitFor(
        [&] { return input->Load().left.size() >= inFrames + 8000 && output->Load().left.size() >= outFrames + 8000; },
        10s));
    input->Stop();
    output->Stop();
    engine->Stop();

    const StampedRecording in = input->Load();
    const StampedRecording out = output->Load();
    auto peaksFrom = [&](const StampedRecording& rec, float threshold) {
      const size_t from = static_cast<size_t>(rec.FramesBy(impulsesFrom));
      std::vector<int64_t> arrivals;
      for (const size_t k : PeakIndexes(std::vector<float>(rec.left.begin() + long(from), rec.left.end()), threshold)) {
        arrivals.push_back(rec.ArrivalNs(from + k));
      }
      return arrivals;
    };
    const auto inPeaks = peaksFrom(in, 0.3f);
    const auto outPeaks = peaksFrom(out, 0.2f);
    // On a loaded machine a sound server may lose a block now and then, and the device may
    // cut a backlog with an impulse in it: one impulse may be missing on either side.
    ASSERT_GE(inPeaks.size(), size_t(kImpulses - 1)) << "impulses recorded at the microphone";
    ASSERT_LE(inPeaks.size(), size_t(kImpulses));
    EXPECT_LE(outPeaks.size(), size_t(kImpulses)) << "impulses recorded at the virtual microphone";
    // Each impulse against the first one heard after it at the virtual microphone.
    std::vector<double> delays;
    for (const int64_t at : inPeaks) {
      const auto heard = std::lower_bound(outPeaks.begin(), outPeaks.end(), at - 10'000'000);
      if (heard != outPeaks.end() && *heard - at < 300'000'000) delays.push_back(double(*heard - at) / 1e6);
    }
    ASSERT_GE(delays.size(), size_t(kImpulses - 2)) << "impulses heard at the virtual microphone";
    const double median = Median(delays);
    const double largest = *std::max_element(delays.begin(), delays.end());
    const double goal = kDelayGoalMs + (converted ? kFrameMs : 0.0);
    std::printf("%s %s: delay median %.1f ms, largest %.1f ms (%s %.0f ms); the FIFO held %d bytes before anyone "
                "recorded, %d at least while recorded\n",
                PipeWire() ? "PipeWire" : "PulseAudio", converted ? "converted" : "passed", median, largest,
                converted ? "goal" : "the goal without a frame", goal, held, standing);
    EXPECT_LE(standing, kStandingFifoBytes) << "a backlog stood in the FIFO";
    EXPECT_LE(median, goal + kLoadAllowanceMs);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, VirtualMicrophonePulseTest, test::AllPulseServers(), test::PulseServerName);

}  // namespace
}  // namespace vader
