// Latency of each conversion pipeline under a private PulseAudio daemon, converted against the
// same path passed through (the baseline), in the same run:
//  - start to first sample: a tone is already playing into the pipeline's input when Start is
//    called; the time from the call until the tone is first heard at the pipeline's output;
//  - steady latency: impulses played later, each one's arrival at the pipeline's input against
//    its arrival at the output, in samples at 16 kHz (median and largest over the impulses).
// microphone: testfeed -> testmic -> pipeline -> virtual microphone;
// speaker:    virtual speaker -> pipeline -> headset (recorded from its monitor).
// Both ends are recorded with parec (16 kHz mono, 10 ms latency) into files that a watcher
// thread stamps as they grow (every millisecond), so a sample's time is its chunk's arrival;
// the two recorders share that bias, and the baseline shares all of it. The converted figure includes the test
// model's own delay (64 samples). Needs the generated fixtures (scripts/bench and ctest make
// them).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/bench_log.h"
#include "bench/bench_report.h"
#include "bench/sdk_audio/bench_pulse_setup.h"
#include "tests/support/impulses.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = vader::bench::kRecordRate;
constexpr double kToneSeconds = 3.0;
constexpr double kGapSeconds = 1.0;
// Spaced by no multiple of a block or a frame, so the impulses meet the conversion frames
// at spread phases (the frame they land in is filled for a different time each).
constexpr int kImpulses = 10;
constexpr double kSpacingSeconds = 0.37;

// The tone the pipeline starts on, silence, then 1 ms Hann impulses.
std::vector<float> Stimulus(int rate) {
  const size_t tone = static_cast<size_t>(kToneSeconds * rate);
  const size_t gap = static_cast<size_t>(kGapSeconds * rate);
  const size_t spacing = static_cast<size_t>(kSpacingSeconds * rate);
  std::vector<float> out(tone + gap + spacing * (kImpulses + 2), 0.0f);
  for (size_t i = 0; i < tone; ++i) out[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(i) / rate));
  vader::test::PutHannImpulses(out, rate, tone + gap, spacing, kImpulses);
  return out;
}

using Path = vader::bench::PipelinePath;

struct Figures {
  double startMs = -1.0;
  double steadySamples = -1.0;  // median
  double worstSamples = -1.0;
  int impulses = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figures Measure(vader::bench::PulseBench& bench, const Path& path, bool converted) {
  using vader::bench::ReadMono;
  Figures figures;
  auto e = bench.Pipeline(path.isMic, path.device, converted);

  const fs::path inFile = bench.Dir() / "in.raw";
  const fs::path outFile = bench.Dir() / "out.raw";
  const fs::path playFile = bench.Dir() / "play.raw";
  for (const auto& f : {inFile, outFile}) fs::remove(f);
  vader::test::WriteS16File(playFile, vader::bench::StereoS16(Stimulus(path.feedRate)));
  vader::bench::Watcher watch({inFile, outFile});
  auto inRec = bench.Record(path.input, inFile);
  auto outRec = bench.Record(path.output, outFile);
  if (!inRec || !outRec) return figures;
  std::error_code ec;
  vader::test::WaitFor([&] { return fs::file_size(inFile, ec) > 0 && !ec; });

  auto player = bench.StartClient({"pacat", "-d", path.feed, "--raw", "--format=s16le",
                                    "--rate=" + std::to_string(path.feedRate), "--channels=2", playFile.string()});
  if (!player) return figures;
  // The tone is at the pipeline's input: start it.
  vader::test::WaitFor([&] {
    const auto in = ReadMono(inFile);
    return std::any_of(in.begin(), in.end(), [](float v) { return std::fabs(v) > 0.05f; });
  });
  const Clock::time_point started = Clock::now();
  e->Start();
  if (!e->IsRunning()) return figures;
  player->Wait(30s);
  const auto size = fs::file_size(outFile, ec);
  vader::test::WaitFor([&] { return fs::file_size(outFile, ec) >= size + kRate; });  // half a second more
  inRec->Kill(SIGINT);
  outRec->Kill(SIGINT);
  inRec->Wait(3s);
  outRec->Wait(3s);
  e->Stop();

  const auto in = ReadMono(inFile);
  const auto out = ReadMono(outFile);
  // Start: the first sound at the output after the call.
  for (size_t i = watch.IndexAt(1, started); i < out.size(); ++i) {
    if (std::fabs(out[i]) > 0.02f) {
      if (auto t = watch.TimeOf(1, i)) figures.startMs = std::chrono::duration<double, std::milli>(*t - started).count();
      break;
    }
  }
  // Steady: each impulse at the input (after the tone), then the largest sample at the
  // output within 600 ms of it and before the next one.
  size_t toneStart = 0;
  while (toneStart < in.size() && std::fabs(in[toneStart]) < 0.05f) ++toneStart;
  const size_t toneEnd = toneStart + static_cast<size_t>(kToneSeconds * kRate);
  const std::vector<double> lags = vader::bench::ImpulseLags(in, out, watch, toneEnd + kRate / 2);
  figures.steadySamples = Median(lags);
  if (!lags.empty()) figures.worstSamples = *std::max_element(lags.begin(), lags.end());
  figures.impulses = static_cast<int>(lags.size());
  return figures;
}

}  // namespace

int main() {
  vader::bench::LogToStderr();
  vader::bench::PulseBench bench;
  if (!bench.Error().empty()) {
    std::fprintf(stderr, "%s\n", bench.Error().c_str());
    return 1;
  }
  for (const auto& [name, path] : vader::bench::PipelinePaths()) {
    const Figures conv = Measure(bench, path, true);
    const Figures pass = Measure(bench, path, false);
    vader::bench::Report(name + "_start_to_first_sample_ms", conv.startMs, pass.startMs);
    vader::bench::Report(name + "_impulse_latency_samples", conv.steadySamples, pass.steadySamples);
    vader::bench::Report(name + "_impulse_latency_max_samples", conv.worstSamples, pass.worstSamples);
    std::fprintf(stderr, "%s: impulses measured %d converted, %d passed through (of %d)\n", name.c_str(), conv.impulses,
                 pass.impulses, kImpulses);
  }
  return 0;
}
