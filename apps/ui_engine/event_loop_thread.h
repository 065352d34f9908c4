#pragma once
// A Dispatcher with a thread of its own: runs posted tasks one at a time, in order. The owner
// thread of a messenger in programs and tests that have no Qt event loop.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "apps/ui_engine/messenger.h"

namespace vader::ui_engine {

// Threads: Post from any thread, never blocks on a running task. Stop and the destructor from
// any thread but the loop's own: they let the running task end, drop the queued ones and join.
class EventLoopThread : public Dispatcher {
 public:
  EventLoopThread();
  ~EventLoopThread() override;
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;

  bool Post(std::function<void()> task) override;
  void Stop();
  bool IsLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vader::ui_engine
