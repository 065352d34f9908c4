// The conversion pipelines end to end under a private PulseAudio daemon, on the real engine
// with a model that flips the polarity and halves the level:
//  - microphone: a signal played into the test microphone -> pipeline -> virtual microphone,
//    recorded with parec;
//  - speaker: pacat into the virtual speaker -> pipeline -> headset, recorded from its monitor.
// Converted, the recording matches the transformed signal and not the input; passed through,
// the reverse. Auto-detection never picks a virtual endpoint.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/virtual_audio_fifo.h"
#include "sdk/audio/converter_engine.h"
#include "sdk/audio/vad_device.h"
#include "tests/sdk/audio/model_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

using namespace std::chrono_literals;

// A band-limited test signal (a sum of incommensurate tones well below 8 kHz, so every
// resampler on the way keeps it), with 10 ms fades.
double Signal(double t, double seconds) {
  static const double kFreqs[] = {173.0, 311.0, 457.0, 619.0, 829.0, 1031.0, 1277.0, 1523.0, 1789.0, 2063.0, 2399.0, 2741.0};
  double v = 0.0;
  int k = 0;
  for (double f : kFreqs) v += 0.035 * std::sin(2.0 * M_PI * f * t + 0.7 * k++);
  const double fade = std::min({1.0, t / 0.01, (seconds - t) / 0.01});
  return v * std::max(fade, 0.0);
}

std::vector<float> SignalAt(int rate, double seconds) {
  std::vector<float> out(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(Signal(double(i) / rate, seconds));
  return out;
}

struct Match {
  double corrInput = 0.0;  // Pearson correlation with the input at the best alignment
  double gain = 0.0;       // level of the recording against the input there
  long lag = -1;
};

// Aligns the second 0.5 s .. 1.5 s of the signal with the recording (near where the
// recording first turns loud) and measures there.
Match Align(const std::vector<float>& rec, const std::vector<float>& ref, int rate) {
  Match m;
  size_t onset = 0;
  while (onset < rec.size() && std::fabs(rec[onset]) < 0.01f) ++onset;
  if (onset == rec.size()) return m;
  const size_t from = static_cast<size_t>(rate / 2);
  const size_t len = static_cast<size_t>(rate);
  double refSum = 0.0, refSq = 0.0;
  for (size_t j = 0; j < len; ++j) {
    refSum += ref[from + j];
    refSq += double(ref[from + j]) * ref[from + j];
  }
  const double refMean = refSum / double(len);
  const double refVar = refSq / double(len) - refMean * refMean;
  double best = 0.0;
  const long lo = static_cast<long>(onset) - rate / 10;
  const long hi = static_cast<long>(onset) + rate / 10;
  for (long lag = std::max(lo, 0L); lag <= hi; ++lag) {
    const size_t base = static_cast<size_t>(lag) + from;
    if (base + len > rec.size()) break;
    double s = 0.0, sq = 0.0, cross = 0.0;
    for (size_t j = 0; j < len; ++j) {
      const double x = rec[base + j];
      s += x;
      sq += x * x;
      cross += x * ref[from + j];
    }
    const double mean = s / double(len);
    const double var = sq / double(len) - mean * mean;
    if (var <= 0.0) continue;
    const double c = (cross / double(len) - mean * refMean) / std::sqrt(var * refVar);
    if (std::fabs(c) > std::fabs(best)) {
      best = c;
      m.lag = lag;
      m.gain = std::sqrt(var / refVar);
    }
  }
  m.corrInput = best;
  return m;
}

struct Pieces {
  double median = 0.0;  // median Pearson correlation of the pieces with the input
  int jumps = 0;        // pieces whose alignment differs from the previous one's
  size_t count = 0;
};

// Aligns each 100 ms piece of the signal (16 kHz) on its own, near the last piece that
// matched, so a stream that jumps (a block lost, a block of silence put in, a backlog cut
// back after the sound server stalled on a loaded machine) is still compared piece by piece.
// A piece that matches nothing nearby (it straddles a jump, or the jump is longer) is looked
// for up to 300 ms away.
Pieces AlignPieces(const std::vector<float>& rec, const std::vector<float>& input16, long startLag) {
  Pieces result;
  constexpr size_t kPiece = 1600;
  auto search = [&](size_t from, long center, long range, long* bestLag) {
    double best = 0.0;
    *bestLag = center;
    for (long d = -range; d <= range; ++d) {
      const long base = center + d + static_cast<long>(from);
      if (base < 0 || size_t(base) + kPiece > rec.size()) continue;
      double c = 0.0, ee = 0.0, rr = 0.0;
      for (size_t j = 0; j < kPiece; ++j) {
        const double x = rec[size_t(base) + j];
        const double r = input16[from + j];
        c += x * r;
        ee += x * x;
        rr += r * r;
      }
      const double n = ee > 0 && rr > 0 ? c / std::sqrt(ee * rr) : 0.0;
      if (std::fabs(n) > std::fabs(best)) {
        best = n;
        *bestLag = center + d;
      }
    }
    return best;
  };
  std::vector<double> corr;
  long lag = startLag;
  long goodLag = startLag;
  int jumps = 0;
  for (size_t piece = 1; piece + 1 < input16.size() / kPiece; ++piece) {
    const size_t from = piece * kPiece;
    long bestLag = goodLag;
    double best = search(from, goodLag, 800, &bestLag);
    if (std::fabs(best) < 0.9) {
      long wideLag = goodLag;
      const double wide = search(from, goodLag, 4800, &wideLag);
      if (std::fabs(wide) > std::fabs(best)) {
        best = wide;
        bestLag = wideLag;
      }
    }
    if (bestLag != lag && piece > 1) ++jumps;
    lag = bestLag;
    if (std::fabs(best) >= 0.9) goodLag = bestLag;
    corr.push_back(best);
  }
  std::sort(corr.begin(), corr.end());
  result.median = corr.empty() ? 0.0 : corr[corr.size() / 2];
  result.jumps = jumps;
  result.count = corr.size();
  return result;
}

std::vector<float> LeftChannel(const std::filesystem::path& file) {
  const auto stereo = test::ReadS16File(file);
  std::vector<float> left;
  for (size_t i = 0; i + 1 < stereo.size(); i += 2) left.push_back(stereo[i] / 32768.0f);
  return left;
}

std::vector<int16_t> StereoS16(const std::vector<float>& mono) {
  std::vector<int16_t> out(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) {
    out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(std::lround(mono[i] * 32767.0f));
  }
  return out;
}

// Impulses (1 ms Hann pulses, well inside every resampler's band) every 300 ms after a
// lead-in of silence long enough for the speaker pipeline's start to settle, then silence.
constexpr int kImpulses = 5;
std::vector<float> ImpulsesAt(int rate) {
  const size_t lead = static_cast<size_t>(rate) * 3;
  const size_t spacing = static_cast<size_t>(rate) * 3 / 10;
  std::vector<float> out(lead + spacing * (kImpulses + 1), 0.0f);
  const size_t width = static_cast<size_t>(rate / 1000);
  for (int k = 0; k < kImpulses; ++k) {
    for (size_t j = 0; j <= width; ++j) {
      out[lead + spacing * size_t(k) + j] = 0.8f * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * double(j) / double(width)));
    }
  }
  return out;
}

// The peaks of a recording above `threshold`, at least 150 ms apart (16 kHz): the sample of
// the largest magnitude of each.
std::vector<float> Peaks(const std::vector<float>& rec, float threshold) {
  std::vector<float> peaks;
  for (size_t i = 0; i < rec.size();) {
    if (std::fabs(rec[i]) < threshold) {
      ++i;
      continue;
    }
    float peak = rec[i];
    const size_t end = std::min(rec.size(), i + 2400);
    for (size_t j = i; j < end; ++j) {
      if (std::fabs(rec[j]) > std::fabs(peak)) peak = rec[j];
    }
    peaks.push_back(peak);
    i = end;
  }
  return peaks;
}

class ConversionPipelinePulseTest : public test::PulseDaemonTest {
 protected:
  void SetUp() override {
    PulseDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto vadDir = daemon_->Dir() / "vad";
    std::filesystem::create_directories(vadDir);
    ::chmod(vadDir.c_str(), 0700);
    vadEnv_ = std::make_unique<test::ScopedEnv>("VADER_VAD_DIR", vadDir.string());
    ASSERT_TRUE(OpenVadDevice(VadDeviceHandle()));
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
    auto e = std::make_unique<ConverterEngine>(isMic, nullptr);
    e->Initialize(models_.string(), models_.string(), 20);
    e->LoadModel("flip.hdf5", "voice", procBufMs, nullptr, nullptr);
    return e;
  }

  // Records `device` while `play` runs and a little after, then gives the left channel.
  std::vector<float> Record(const std::string& device, int rate, const std::function<void()>& play) {
    const auto file = daemon_->Dir() / ("rec-" + device + ".raw");
    std::filesystem::remove(file);
    auto recorder = daemon_->StartRecorder(device, rate, file);
    EXPECT_TRUE(recorder.has_value());
    if (!recorder) return {};
    play();
    // Half a second more reaches the file (bounded), so the tail of the signal is in.
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    test::WaitFor([&] { return std::filesystem::file_size(file, ec) >= size + size_t(rate) * 4 / 2; });
    recorder->Kill(SIGINT);
    recorder->Wait(3s);
    return LeftChannel(file);
  }

  void Play(const std::string& sink, const std::vector<float>& mono, int rate) {
    const auto file = daemon_->Dir() / "play.raw";
    test::WriteS16File(file, StereoS16(mono));
    const auto r = daemon_->RunClient({"pacat", "-d", sink, "--raw", "--format=s16le", "--rate=" + std::to_string(rate),
                                       "--channels=2", file.string()},
                                      30s);
    EXPECT_TRUE(r.status.Success()) << r.output;
  }

  // corr: correlation with the input; the transformed signal is -0.5 x the input.
  static void ExpectMatch(double corr, double gain, bool converted) {
    if (converted) {
      EXPECT_GE(-corr, 0.9);
      EXPECT_LE(corr, 0.1);
      EXPECT_NEAR(gain, 0.5, 0.1);
    } else {
      EXPECT_GE(corr, 0.9);
      EXPECT_LE(-corr, 0.1);
      EXPECT_NEAR(gain, 1.0, 0.2);
    }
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
    const auto rec = Record(platform::kVirtualMicSourceName, 16000, [&] { Play("testfeed", input48, 48000); });
    e->Stop();
    const Match m = Align(rec, input16, 16000);
    ASSERT_GE(m.lag, 0) << "the signal never arrived";
    const Pieces p = AlignPieces(rec, input16, m.lag);
    ExpectMatch(p.median, m.gain, converted);
    std::printf("microphone %s: median piece correlation %.3f, gain %.3f, jumps %d in %zu pieces\n",
                converted ? "converted" : "passed", p.median, m.gain, p.jumps, p.count);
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
    const auto rec = Record("headset.monitor", 16000, [&] { Play(platform::kVirtualSpeakerSinkName, input16, 16000); });
    e->Stop();
    const Match m = Align(rec, input16, 16000);
    ASSERT_GE(m.lag, 0) << "the signal never arrived";
    const Pieces p = AlignPieces(rec, input16, m.lag);
    ExpectMatch(p.median, m.gain, converted);
    std::printf("speaker %s: median piece correlation %.3f, gain %.3f, jumps %d in %zu pieces\n",
                converted ? "converted" : "passed", p.median, m.gain, p.jumps, p.count);
  }
}

// An impulse goes through each path and arrives, flipped and halved when converted, as it
// is when passed through (how late is the benchmark's business). The speaker pipeline may cut
// back a backlog left by a stall of the sound server, so one of its impulses may go with it.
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
  for (const Path& path : {Path{true, "testmic", "testfeed", 48000, platform::kVirtualMicSourceName, 0},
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
      const auto rec = Record(path.recorded, 16000, [&] { Play(path.feed, ImpulsesAt(path.feedRate), path.feedRate); });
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
