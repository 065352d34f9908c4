#pragma once
// Shared helpers of the audio tests: tones, frequency estimates, a known sample sequence.
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace vader::test {

inline std::vector<float> Sine(double freq, double rate, size_t count, double amplitude,
                               size_t offset = 0) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * double(i + offset) / rate));
  }
  return out;
}

// Frequency from rising zero crossings (sub-sample interpolated) over the whole signal.
inline double EstimateFrequency(const std::vector<float>& x, double rate) {
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
      if (first < 0) {
        first = t;
      } else {
        ++crossings;
      }
      last = t;
    }
  }
  if (crossings == 0) return 0.0;
  return crossings * rate / (last - first);
}

inline double Rms(const std::vector<float>& x) {
  double sum = 0.0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

// A pseudo-random sequence of 16-bit samples (no zeros), so any stretch of it is unique.
inline int16_t SequenceSample(uint32_t index) {
  uint32_t h = index * 2654435761u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  int32_t v = static_cast<int32_t>(h % 40001u) - 20000;
  if (v == 0) v = 1;
  return static_cast<int16_t>(v);
}

}  // namespace vader::test
