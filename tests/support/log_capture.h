#pragma once
// Collects what a logger writes during a test: by default the default logger, which is
// replaced for the object's life; or a given logger, which gets the capture as an extra sink
// until the object goes. Text() and the line views may be read while other threads log.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace vader::test {

class LogCapture {
 public:
  // Lines are formatted with `pattern`, "<level> <text>" unless told otherwise.
  explicit LogCapture(const std::string& pattern = "%l %v", spdlog::level::level_enum level = spdlog::level::trace)
      : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    sink_->set_pattern(pattern);
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
  }
  explicit LogCapture(std::shared_ptr<spdlog::logger> target, const std::string& pattern = "%l %v")
      : sink_(std::make_shared<Sink>()), target_(std::move(target)) {
    sink_->set_pattern(pattern);
    target_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    if (target_) {
      auto& sinks = target_->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    } else {
      spdlog::set_default_logger(previous_);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything so far, one formatted line after another.
  std::string Text() const { return sink_->Text(); }
  // The lines, without their line ends.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  // Whether one line is exactly `line`.
  bool Contains(const std::string& line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Whether one line holds `part`.
  bool ContainsText(const std::string& part) const {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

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

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> target_;
};

}  // namespace vader::test
