#pragma once
// A private X server (Xvfb) for one test: it picks a free display number itself.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.h"

namespace vader::test {

class XvfbServer {
 public:
  XvfbServer() {
    platform::ProcessOptions options;
    options.captureOutput = true;  // -displayfd 1: the display number arrives on stdout
    process_ = platform::Process::Start(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, options);
    if (!process_) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (process_->Wait(std::chrono::milliseconds(20))) return;  // ended: no server
      // Its messages share the pipe: the display is the line that holds only digits.
      const std::string& out = process_->Output();
      size_t start = 0;
      for (size_t nl = out.find('\n'); nl != std::string::npos; start = nl + 1, nl = out.find('\n', start)) {
        const std::string line = out.substr(start, nl - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
          display_ = ":" + line;
          return;
        }
      }
    }
  }
  ~XvfbServer() {
    if (process_) {
      process_->Kill(SIGTERM);
      process_->Wait(std::chrono::seconds(5));
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", or empty when the server could not start.
  const std::string& display() const { return display_; }

 private:
  std::optional<platform::Process> process_;
  std::string display_;
};

}  // namespace vader::test
