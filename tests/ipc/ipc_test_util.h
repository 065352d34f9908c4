#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "ipc/ipc_pipe.h"
#include "platform/process.h"

namespace vader::test {

using namespace std::chrono_literals;

struct Received {
  std::string message;
  IpcPeer peer;
};

// Serves a role and queues every message it receives.
class RecordingPipe : public IpcPipe {
 public:
  using IpcPipe::IpcPipe;
  ~RecordingPipe() override;

  void OnPipeDataReceivedFrom(std::string message, const IpcPeer& peer) override;
  // The next message, waiting at most `timeout`.
  std::optional<Received> Next(std::chrono::milliseconds timeout = 10s);
  size_t Pending();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Received> queue_;
};

// Collects what the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Text();

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<class CaptureSink> sink_;
};

// Polls until pred holds or the time is up (for real processes only).
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// Runs the peer helper with these arguments to its end.
platform::RunResult RunPeer(const std::vector<std::string>& args,
                            const std::vector<std::string>& prefix = {});

}  // namespace vader::test
