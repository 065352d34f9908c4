#pragma once
// The event thread of one PulseAudio client (real or fake): events and posted tasks are
// queued by whoever learns of them and run here one at a time, in order, with no lock of the
// producer held, so a handler may call back into the client.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/pulse_client.h"

namespace vader::platform {

class PulseEventQueue {
 public:
  PulseEventQueue() = default;
  ~PulseEventQueue();  // stops the thread; queued items are dropped
  PulseEventQueue(const PulseEventQueue&) = delete;
  PulseEventQueue& operator=(const PulseEventQueue&) = delete;

  // Producers: any thread, never blocks. Events wait for a handler's turn; without a handler
  // they are dropped when their turn comes.
  void PushEvent(PulseEvent event);
  void PushTask(std::function<void()> task);

  void SetHandler(PulseEventHandler handler);
  // On return no handler runs, unless called on the event thread itself.
  void ClearHandler();

  // True once nothing is queued or running (used by tests through the fake server).
  bool Idle() const;
  bool OnEventThread() const;

 private:
  using Item = std::variant<PulseEvent, std::function<void()>>;
  void Push(Item item);
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;  // a handler call ended
  std::deque<Item> items_;
  PulseEventHandler handler_;
  bool running_ = false;  // an item is being run
  bool stop_ = false;
  std::thread thread_;  // started with the first item
};

}  // namespace vader::platform
