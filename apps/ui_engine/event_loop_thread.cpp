/*
 * Runs tasks on its own thread from a queue that Post fills under mu_; stopping_, once set, makes
 * Post refuse and Run return.
 */
#include "apps/ui_engine/event_loop_thread.h"

#include <utility>

namespace vader::ui_engine {

// thread_ is declared last, so the mutex, the condition variable and the queue exist before Run
// uses them.
EventLoopThread::EventLoopThread() : thread_([this] { Run(); }) {}

EventLoopThread::~EventLoopThread() { Stop(); }

bool EventLoopThread::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void EventLoopThread::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    dropped.swap(tasks_);
  }
  // Destroyed outside the lock: a dropped task may post again (and be refused).
  dropped.clear();
}

void EventLoopThread::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Checked before the queue, so tasks still waiting are left for Stop to drop.
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace vader::ui_engine
