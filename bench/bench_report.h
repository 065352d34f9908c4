#pragma once
// Every benchmark prints one line per figure: name, value, baseline, ratio (value/baseline),
// with the baseline measured in the same run.
#include <chrono>
#include <cstdio>
#include <string>

namespace vader::bench {

inline void Report(const std::string& name, double value, double baseline) {
  std::printf("%s %.3f %.3f %.3f\n", name.c_str(), value, baseline,
              baseline > 0 ? value / baseline : 0.0);
  std::fflush(stdout);
}

// Mean microseconds per call of fn over n calls.
template <typename Fn>
double MicrosPerCall(int n, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn(i);
  const std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return d.count() / n;
}

}  // namespace vader::bench
