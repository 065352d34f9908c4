// Dropouts of each conversion pipeline over 60 s under a private PulseAudio daemon: a steady
// tone played into the pipeline's input for a minute, the output recorded, and every run of
// silence of 20 ms or more inside the tone counted (a 440 Hz tone crosses zero every 1.1 ms,
// so such a run is audio lost or played late). Converted against the same path passed
// through, in the same run. Prints runs and milliseconds of silence per path, and how much of
// the tone came out. Needs the generated fixtures (scripts/bench and ctest make them). Takes
// about four minutes.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/bench_log.h"
#include "bench/bench_report.h"
#include "bench/sdk_audio/bench_pulse_setup.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr double kSeconds = 60.0;
constexpr size_t kRun = vader::bench::kRecordRate / 50;  // 20 ms
constexpr float kSilent = 0.01f;

using Path = vader::bench::PipelinePath;

struct Figures {
  int silentRuns = -1;
  double silentMs = -1.0;
  double toneSeconds = -1.0;
};

Figures Measure(vader::bench::PulseBench& bench, const Path& path, bool converted) {
  Figures figures;
  const fs::path outFile = bench.Dir() / "out.raw";
  const fs::path playFile = bench.Dir() / "tone.raw";
  fs::remove(outFile);
  std::vector<float> tone(static_cast<size_t>(kSeconds * path.feedRate));
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(i) / path.feedRate));
  vader::test::WriteS16File(playFile, vader::bench::StereoS16(tone));

  auto e = bench.Pipeline(path.isMic, path.device, converted);
  e->Start();
  if (!e->IsRunning()) return figures;
  auto recorder = bench.Record(path.output, outFile);
  std::error_code ec;
  if (!recorder || !vader::test::WaitFor([&] { return fs::file_size(outFile, ec) > 0 && !ec; })) return figures;
  const auto played = bench.RunClient({"pacat", "-d", path.feed, "--raw", "--format=s16le",
                                        "--rate=" + std::to_string(path.feedRate), "--channels=2", playFile.string()},
                                       std::chrono::seconds(static_cast<int>(kSeconds) + 30));
  const auto size = fs::file_size(outFile, ec);
  vader::test::WaitFor([&] { return fs::file_size(outFile, ec) >= size + vader::bench::kRecordRate; });
  recorder->Kill(SIGINT);
  recorder->Wait(3s);
  e->Stop();
  if (!played.status.Success()) return figures;

  const auto out = vader::bench::ReadMono(outFile);
  size_t first = 0;
  while (first < out.size() && std::fabs(out[first]) < 0.02f) ++first;
  size_t last = out.size();
  while (last > first && std::fabs(out[last - 1]) < 0.02f) --last;
  if (first >= last) return figures;
  figures.toneSeconds = double(last - first) / vader::bench::kRecordRate;
  figures.silentRuns = 0;
  size_t silentSamples = 0;
  size_t run = 0;
  for (size_t i = first; i <= last; ++i) {
    if (i < last && std::fabs(out[i]) < kSilent) {
      ++run;
      continue;
    }
    if (run >= kRun) {
      ++figures.silentRuns;
      silentSamples += run;
    }
    run = 0;
  }
  figures.silentMs = 1000.0 * double(silentSamples) / vader::bench::kRecordRate;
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
    vader::bench::Report(name + "_silent_20ms_runs_per_60s", conv.silentRuns, pass.silentRuns);
    vader::bench::Report(name + "_silent_ms_per_60s", conv.silentMs, pass.silentMs);
    vader::bench::Report(name + "_tone_seconds_out_of_60", conv.toneSeconds, pass.toneSeconds);
  }
  return 0;
}
