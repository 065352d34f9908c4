#pragma once
// Impulses for timing audio paths: 1 ms Hann pulses (well inside every resampler's band), and
// finding them again in a recording.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace vader::test {

// Writes `count` 1 ms Hann pulses of peak 0.8 into `out` at `rate`, the first at frame
// `first`, then every `spacing` frames.
inline void PutHannImpulses(std::vector<float>& out, int rate, size_t first, size_t spacing, int count) {
  const size_t width = static_cast<size_t>(rate / 1000);
  for (int k = 0; k < count; ++k) {
    for (size_t j = 0; j <= width; ++j) {
      out.at(first + spacing * size_t(k) + j) =
          0.8f * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * double(j) / double(width)));
    }
  }
}

// Frame index of each impulse in a recording: the largest magnitude of each stretch above
// `threshold`, stretches at least 2400 frames (150 ms at 16 kHz) apart.
inline std::vector<size_t> PeakIndexes(const std::vector<float>& rec, float threshold) {
  std::vector<size_t> peaks;
  for (size_t i = 0; i < rec.size();) {
    if (std::fabs(rec[i]) < threshold) {
      ++i;
      continue;
    }
    size_t best = i;
    const size_t end = std::min(rec.size(), i + 2400);
    for (size_t j = i; j < end; ++j) {
      if (std::fabs(rec[j]) > std::fabs(rec[best])) best = j;
    }
    peaks.push_back(best);
    i = end;
  }
  return peaks;
}

}  // namespace vader::test
