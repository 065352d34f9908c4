/*
 * Swaps spdlog's default logger for one that writes to an in-memory ring while the object lives,
 * then puts the previous logger back. Tests search the formatted lines, either by whole-line match
 * or by substring.
 */
#pragma once
// Collects what the SDK writes through spdlog's default logger during a test.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vader::test {

class LogCapture {
 public:
  // The ring keeps the newest 1000 messages and drops older ones, so a chatty test can lose early
  // lines.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    sink_->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  // Lines as "<level> <text>", e.g. "warning Got empty file: 'x'".
  std::vector<std::string> Lines() const { return sink_->last_formatted(); }
  bool Contains(const std::string& line) const {
    // Formatted messages end in a line break, so each copy is trimmed before the whole-line
    // comparison.
    for (auto l : Lines()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l == line) return true;
    }
    return false;
  }
  bool ContainsText(const std::string& part) const {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vader::test
