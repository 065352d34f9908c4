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
      const std::string& out = process_->Output();
      const size_t nl = out.find('\n');
      if (nl != std::string::npos) {
        display_ = ":" + out.substr(0, nl);
        return;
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
