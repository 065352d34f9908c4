/*
 * Connects the pipe's receive callback to waiting tests through a mutex-guarded queue, and runs
 * the helper program to completion for tests that need a second process.
 */
#include "tests/ipc/ipc_test_util.h"

#include <thread>

namespace vader::test {

RecordingPipe::~RecordingPipe() {
  // Stop and join before the members go: a callback still running would otherwise use a destroyed
  // queue and mutex.
  Stop();
  Join();
}

void RecordingPipe::OnPipeDataReceivedFrom(std::string message, const IpcPeer& peer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({std::move(message), peer});
  }
  cv_.notify_all();
}

std::optional<Received> RecordingPipe::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also covers a message queued before this wait began.
  if (!cv_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
  Received r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

size_t RecordingPipe::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

platform::RunResult RunPeer(const std::vector<std::string>& args,
                            const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back(IPC_TEST_PEER);
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::RunProcess(argv, 20s);
}

}  // namespace vader::test
