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

#include "ipc/ipc_pipe.h"
#include "platform/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"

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

// Runs the peer helper with these arguments to its end.
platform::RunResult RunPeer(const std::vector<std::string>& args,
                            const std::vector<std::string>& prefix = {});

}  // namespace vader::test
