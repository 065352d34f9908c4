#pragma once
// Serves an IPC role for a test and keeps every message it receives.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ipc/ipc_pipe.h"

namespace vader::test {

class PipeListener : public IpcPipe {
 public:
  explicit PipeListener(int role) : IpcPipe(role) { EXPECT_TRUE(Start()); }
  ~PipeListener() override {
    Stop();
    Join();
  }
  void OnPipeDataReceived(std::string message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace vader::test
