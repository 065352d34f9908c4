// The gap a call application sees on the virtual microphone when the microphone pipeline
// restarts, under a private PulseAudio daemon and under PipeWire's PulseAudio server: a
// recorder of the virtual microphone (parec, 16 kHz mono, 10 ms latency) runs while the
// pipeline is moved to another microphone and back, then switched off and on (stopped, model
// loaded, started, as when accent translation falls back to noise cancellation and back); a
// watcher stamps each arrival of audio in the recording, and the figure is the longest time
// between two arrivals from the first restart to the end. Converted against the same
// restarts of a pipeline that passes the audio through (the baseline), in the same run. Goal:
// at most 200 ms on both servers. The gap of each restart goes to stderr.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_log.h"
#include "bench/bench_report.h"
#include "bench/sdk_audio/bench_pulse_setup.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vader::bench::Clock;

namespace {

// Long enough after each restart for the pipeline to deliver steadily again before the next,
// even when the restart stalls the virtual microphone for two seconds.
constexpr auto kSettle = 3000ms;

struct Restart {
  const char* name;
  std::function<void(vader::ConverterEngine&)> change;  // done while the pipeline is stopped
};

// The longest time, in milliseconds, between two arrivals of audio of which the later one
// comes in (from, to]; `arrivals` ends with the end of the recording, so audio that never came
// back counts up to there.
double LongestGapMs(const std::vector<Clock::time_point>& arrivals, Clock::time_point from, Clock::time_point to) {
  double longest = 0.0;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i] <= from || arrivals[i] > to) continue;
    longest = std::max(longest, std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  return longest;
}

// The longest gap over all restarts of a pipeline that converts (or passes through).
double Measure(vader::bench::PulseBench& bench, bool converted, const char* label) {
  const fs::path file = bench.Dir() / "virtual_mic.raw";
  fs::remove(file);
  auto e = bench.Pipeline(true, "testmic", converted);
  e->Start();
  if (!e->IsRunning()) return -1.0;
  vader::bench::Watcher watch({file});
  auto recorder = bench.Record(vader::platform::kVirtualMicSourceName, file);
  std::error_code ec;
  if (!recorder || !vader::test::WaitFor([&] { return fs::file_size(file, ec) > 0 && !ec; })) return -1.0;
  std::this_thread::sleep_for(kSettle);

  const std::vector<Restart> restarts{
      {"other microphone", [](vader::ConverterEngine& p) { p.UseInputDevice("hsmic"); }},
      {"microphone back", [](vader::ConverterEngine& p) { p.UseInputDevice("testmic"); }},
      {"conversion off",
       [](vader::ConverterEngine& p) {
         p.LoadModel("flip.hdf5", "voice", 100, nullptr, nullptr);
         p.EnableSynthesis(false);
       }},
      {"conversion on",
       [converted](vader::ConverterEngine& p) {
         p.LoadModel("flip.hdf5", "voice", 100, nullptr, nullptr);
         p.EnableSynthesis(converted);
       }},
  };
  std::vector<Clock::time_point> starts;
  for (const Restart& r : restarts) {
    starts.push_back(Clock::now());
    e->Stop();
    r.change(*e);
    e->Start();
    if (!e->IsRunning()) {
      std::fprintf(stderr, "restart gap (%s): the pipeline did not start again after '%s'\n", label, r.name);
      return -1.0;
    }
    std::this_thread::sleep_for(kSettle);
  }
  const Clock::time_point end = Clock::now();
  std::vector<Clock::time_point> arrivals;
  for (const auto& [size, when] : watch.Stamps(0)) {
    if (when < end) arrivals.push_back(when);
  }
  arrivals.push_back(end);
  recorder->Kill(SIGINT);
  recorder->Wait(3s);
  e->Stop();

  double longest = -1.0;
  for (size_t i = 0; i < restarts.size(); ++i) {
    const double gap = LongestGapMs(arrivals, starts[i], i + 1 < starts.size() ? starts[i + 1] : end);
    std::fprintf(stderr, "restart gap (%s): %s %.0f ms\n", label, restarts[i].name, gap);
    longest = std::max(longest, gap);
  }
  return longest;
}

}  // namespace

int main() {
  vader::bench::LogToStderr();
  const int rc = vader::bench::ForEachServer([](vader::bench::PulseBench& bench, const std::string& name) {
    const double converted = Measure(bench, true, (name + ", converted").c_str());
    const double passed = Measure(bench, false, (name + ", passed through").c_str());
    vader::bench::Report("restart_gap_max_ms_" + name, converted, passed);
    return converted >= 0 && passed >= 0;
  });
  std::fprintf(stderr, "restart_gap_max_ms: goal <= 200 ms\n");
  return rc;
}
