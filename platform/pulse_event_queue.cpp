/*
 * Runs queued events and tasks one after another on a thread started by the first push. Producers
 * append under mutex_ and signal wake_; Run takes the front item, drops the lock for the call,
 * then signals finished_. SetHandler and ClearHandler wait for that signal before they touch
 * handler_.
 */
#include "platform/pulse_event_queue.h"

namespace vader::platform {

PulseEventQueue::~PulseEventQueue() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    items_.clear();
    // Moved out under the lock but joined without it, since Run needs mutex_ to see stop_ and
    // return.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // destroyed from its own handler: it returns and ends on its own
    } else {
      thread.join();
    }
  }
}

void PulseEventQueue::PushEvent(PulseEvent event) { Push(std::move(event)); }

void PulseEventQueue::PushTask(std::function<void()> task) { Push(std::move(task)); }

void PulseEventQueue::Push(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    items_.push_back(std::move(item));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

void PulseEventQueue::SetHandler(PulseEventHandler handler) {
  std::unique_lock lock(mutex_);
  // On the event thread this wait would never end: running_ is cleared only after the current item
  // returns.
  if (!OnEventThread()) finished_.wait(lock, [this] { return !running_; });
  handler_ = std::move(handler);
}

void PulseEventQueue::ClearHandler() {
  std::unique_lock lock(mutex_);
  if (!OnEventThread()) finished_.wait(lock, [this] { return !running_; });
  handler_ = nullptr;
  items_.clear();  // posted tasks belong to the handler's owner too
}

bool PulseEventQueue::Idle() const {
  std::lock_guard lock(mutex_);
  return items_.empty() && !running_;
}

bool PulseEventQueue::OnEventThread() const {
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void PulseEventQueue::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !items_.empty(); });
    if (stop_) return;
    Item item = std::move(items_.front());
    items_.pop_front();
    // Set under the same lock as the pop, so Idle cannot return true while the item is in neither
    // place.
    running_ = true;
    // The handler is copied so that ClearHandler, waiting for this call, may reset it.
    PulseEventHandler handler = handler_;
    lock.unlock();
    if (auto* event = std::get_if<PulseEvent>(&item)) {
      if (handler) handler(*event);
    } else {
      auto& task = std::get<std::function<void()>>(item);
      if (task) task();
    }
    lock.lock();
    running_ = false;
    finished_.notify_all();
  }
}

}  // namespace vader::platform
