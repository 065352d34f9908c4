#pragma once
// Shared helpers of the audio tests: log capture, tones, frequency estimates, sequences.
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace vader::test {

// Routes the default logger into a string for the life of the object. Text() may be called
// while other threads log.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string Text() { return sink_->Text(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string Text() {
      std::lock_guard lock(this->mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      this->formatter_->format(msg, formatted);
      text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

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

// Where `recorded` (mono) starts inside the sequence, by its first `probe` samples; -1 if
// nowhere within `limit`.
inline int64_t FindInSequence(const std::vector<int16_t>& recorded, size_t start, uint32_t limit,
                              size_t probe = 16) {
  if (recorded.size() < start + probe) return -1;
  for (uint32_t off = 0; off < limit; ++off) {
    bool match = true;
    for (size_t k = 0; k < probe && match; ++k) {
      match = recorded[start + k] == SequenceSample(off + static_cast<uint32_t>(k));
    }
    if (match) return off;
  }
  return -1;
}

}  // namespace vader::test
