#pragma once
// Measures of recorded tones that hold on a loaded machine.
#include <cmath>
#include <cstddef>
#include <vector>

namespace vader::test {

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

}  // namespace vader::test
