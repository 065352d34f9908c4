#include "tests/ipc/ipc_test_util.h"

#include <spdlog/sinks/base_sink.h>

#include <thread>

namespace vader::test {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

RecordingPipe::~RecordingPipe() {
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
  if (!cv_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return std::nullopt;
  Received r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

size_t RecordingPipe::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

LogCapture::LogCapture()
    : previous_(spdlog::default_logger()), sink_(std::make_shared<CaptureSink>()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::string LogCapture::Text() { return sink_->Text(); }

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

platform::RunResult RunPeer(const std::vector<std::string>& args,
                            const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back(IPC_TEST_PEER);
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::RunProcess(argv, 20s);
}

}  // namespace vader::test
