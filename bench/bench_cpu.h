#pragma once
// CPU time per second of audio of two ways of doing the same work, for the overhead
// benchmarks. A side may run on threads of its own (a converter's thread), so wall time would
// count the waits between them. A side is the calling thread plus the threads that appeared
// while it was made; the CPU time all of them spend during one call is that call's cost, and
// the median over many calls (the sides taking turns) is the figure, so neither side's
// figure holds the other's work or a burst of load on a busy machine. All threads run on one
// CPU (PinToOneCpu before any is started): a thread's CPU time per frame doubles on a core
// whose sibling is busy, and two sides on two cores differed by as much as that.
#include <sched.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vader::bench {

// Keeps the calling thread, and every thread it starts from now on, on the CPU it runs on;
// returns that CPU, or -1 when the system refused.
inline int PinToOneCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0 ? cpu : -1;
}

// The ids of this process's threads now.
inline std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// Microseconds one thread of this process has run, up to now (0 once it is gone). The clock
// of a thread by its id, as pthread_getcpuclockid makes it: exact also while it runs.
inline double ThreadCpuMicros(pid_t tid) {
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

class CpuPerAudioSecond {
 public:
  // Call around making side 0, then around making side 1 (loading its model, starting its
  // threads): the threads that appear meanwhile are that side's.
  void BeforeMaking() { before_ = ThreadIds(); }
  void AfterMaking(int side) {
    for (const pid_t tid : ThreadIds()) {
      if (before_.count(tid) == 0) threads_[side].insert(tid);
    }
  }

  // Runs `fn`, one call of side 0 or 1 on the calling thread, and keeps its CPU time.
  template <typename Fn>
  void Run(int side, Fn&& fn) {
    const double t0 = Cpu(side);
    fn();
    samples_[side].push_back(Cpu(side) - t0);
  }

  // Milliseconds of CPU per second of audio of a side's median call, each call processing
  // `audioSecondsPerCall`; -1 when it never ran.
  double MsPerAudioSecond(int side, double audioSecondsPerCall) const {
    std::vector<double> v = samples_[side];
    if (v.empty() || audioSecondsPerCall <= 0) return -1.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2] / 1000.0 / audioSecondsPerCall;
  }

 private:
  double Cpu(int side) const {
    double total = ThreadCpuMicros(static_cast<pid_t>(::gettid()));
    for (const pid_t tid : threads_[side]) total += ThreadCpuMicros(tid);
    return total;
  }

  std::set<pid_t> before_;
  std::set<pid_t> threads_[2];
  std::vector<double> samples_[2];
};

}  // namespace vader::bench
