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

// The frequency of a recorded tone that silence may cut (blocks played or fed late on a
// loaded machine). Zero crossings are counted within each stretch of sound, against that
// stretch's own number of samples, so gaps and the phase jumps at their edges do not shift the
// result. A stretch ends at `minGap` or more samples quieter than `silence`.
inline double EstimateFrequencyAcrossGaps(const std::vector<float>& x, double rate, float silence = 0.01f,
                                          size_t minGap = 4) {
  int crossings = 0;
  double span = 0.0;
  size_t i = 0;
  while (i < x.size()) {
    while (i < x.size() && std::fabs(x[i]) < silence) ++i;  // leading silence
    // The stretch runs to the first run of minGap quiet samples.
    size_t end = i;
    size_t quiet = 0;
    while (end < x.size() && quiet < minGap) {
      quiet = std::fabs(x[end]) < silence ? quiet + 1 : 0;
      ++end;
    }
    const size_t stop = quiet >= minGap ? end - quiet : end;
    const std::vector<float> stretch(x.begin() + long(i), x.begin() + long(stop));
    double first = -1.0;
    double last = -1.0;
    int n = 0;
    for (size_t k = 1; k < stretch.size(); ++k) {
      if (stretch[k - 1] < 0.0f && stretch[k] >= 0.0f) {
        const double t = double(k - 1) + double(-stretch[k - 1]) / double(stretch[k] - stretch[k - 1]);
        if (first < 0) {
          first = t;
        } else {
          ++n;
        }
        last = t;
      }
    }
    if (n > 0) {
      crossings += n;
      span += last - first;
    }
    i = end;
  }
  return span > 0.0 ? crossings * rate / span : 0.0;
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
