// The delay a call application hears on the virtual microphone, under a private PulseAudio
// daemon and under PipeWire's PulseAudio server: with the microphone pipeline running steadily
// on the test model with 100 ms frames (the accent model's), impulses are played into the
// test microphone; recorders of the test microphone and of the virtual microphone (parec,
// 16 kHz mono, 10 ms latency, as a call application records) run throughout, a watcher stamps
// when each chunk arrives, and each impulse's arrival at the virtual microphone is timed
// against its arrival at the test microphone. Median and largest delay in milliseconds,
// converted against the same pipeline passing the audio through (the baseline), in the same
// run. Goal: at most one model frame + one 20 ms block + 20 ms (140 ms), and PipeWire within
// 20 ms of PulseAudio. The converted figure includes the test model's own 4 ms.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_log.h"
#include "bench/bench_model.h"
#include "bench/bench_report.h"
#include "bench/sdk_audio/bench_pulse_setup.h"
#include "tests/support/impulses.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kFeedRate = 48000;
// Spaced by no multiple of a block or a frame, so the impulses meet the conversion frames at
// spread phases (the delay depends on where in its frame an impulse lands).
constexpr int kImpulses = 30;
constexpr double kSpacingSeconds = 0.37;

struct Delays {
  double medianMs = -1.0;
  double maxMs = -1.0;
  int impulses = 0;
};

// Half a second of silence, then 1 ms Hann impulses.
std::vector<float> Impulses(int rate) {
  const size_t lead = static_cast<size_t>(rate / 2);
  const size_t spacing = static_cast<size_t>(kSpacingSeconds * rate);
  std::vector<float> out(lead + spacing * (kImpulses + 1), 0.0f);
  vader::test::PutHannImpulses(out, rate, lead, spacing, kImpulses);
  return out;
}

Delays Measure(vader::bench::PulseBench& bench, bool converted) {
  Delays delays;
  const fs::path inFile = bench.Dir() / "in.raw";
  const fs::path outFile = bench.Dir() / "out.raw";
  const fs::path playFile = bench.Dir() / "impulses.raw";
  for (const auto& f : {inFile, outFile}) fs::remove(f);
  vader::test::WriteS16File(playFile, vader::bench::StereoS16(Impulses(kFeedRate)));

  auto e = bench.Pipeline(true, "testmic", converted);
  e->Start();
  if (!e->IsRunning()) return delays;
  vader::bench::Watcher watch({inFile, outFile});
  auto inRec = bench.Record("testmic", inFile);
  auto outRec = bench.Record(vader::platform::kVirtualMicSourceName, outFile);
  std::error_code ec;
  if (!inRec || !outRec || !vader::test::WaitFor([&] {
        return fs::file_size(inFile, ec) > 0 && fs::file_size(outFile, ec) > 0 && !ec;
      })) {
    return delays;
  }
  std::this_thread::sleep_for(1s);  // steady before the first impulse
  const auto played = bench.RunClient({"pacat", "-d", "testfeed", "--raw", "--format=s16le",
                                       "--rate=" + std::to_string(kFeedRate), "--channels=2", playFile.string()},
                                      60s);
  const auto size = fs::file_size(outFile, ec);
  vader::test::WaitFor([&] { return fs::file_size(outFile, ec) >= size + vader::bench::kRecordRate; });
  inRec->Kill(SIGINT);
  outRec->Kill(SIGINT);
  inRec->Wait(3s);
  outRec->Wait(3s);
  e->Stop();
  if (!played.status.Success()) return delays;

  std::vector<double> lags =
      vader::bench::ImpulseLags(vader::bench::ReadMono(inFile), vader::bench::ReadMono(outFile), watch, 0);
  if (lags.empty()) return delays;
  for (double& lag : lags) lag = lag * 1000.0 / vader::bench::kRecordRate;
  delays.impulses = static_cast<int>(lags.size());
  delays.maxMs = *std::max_element(lags.begin(), lags.end());
  delays.medianMs = vader::bench::Median(lags);
  return delays;
}

}  // namespace

int main() {
  vader::bench::LogToStderr();
  const int rc = vader::bench::ForEachServer([](vader::bench::PulseBench& bench, const std::string& name) {
    const Delays converted = Measure(bench, true);
    const Delays passed = Measure(bench, false);
    vader::bench::Report("call_delay_median_ms_" + name, converted.medianMs, passed.medianMs);
    vader::bench::Report("call_delay_max_ms_" + name, converted.maxMs, passed.maxMs);
    std::fprintf(stderr, "call delay (%s): impulses measured %d converted, %d passed through (of %d)\n", name.c_str(),
                 converted.impulses, passed.impulses, kImpulses);
    return converted.impulses > 0 && passed.impulses > 0;
  });
  std::fprintf(stderr, "call_delay_*_ms: goal <= 140 ms (100 ms frames), PipeWire within 20 ms of PulseAudio\n");
  return rc;
}
