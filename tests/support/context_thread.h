#pragma once
// An asio context run on a thread of its own, as the SDK runs its I/O and audio threads, for
// tests that drive the services directly.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>
#include <optional>
#include <thread>

namespace vader::test {

class ContextThread {
 public:
  explicit ContextThread(asio::io_context& io) : io_(io) {}
  ~ContextThread() { Stop(); }
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;

  void Start() {
    thread_ = std::thread([this] { io_.run(); });
  }
  // As the SDK does at shutdown: the thread ends before the services go, so no work item
  // that holds a service runs after them. Nothing when it does not run.
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Runs `f` on the thread and waits for it.
  template <typename F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  asio::io_context& io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
  std::thread thread_;
};

}  // namespace vader::test
