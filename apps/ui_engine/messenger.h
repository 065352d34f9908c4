#pragma once
// The UI engine's messenger: named channels on which one side sends a message of bytes and the
// side that set a handler answers it with exactly one reply of bytes (empty means no payload).
// Qt-free: the owner thread is reached through a Dispatcher, so the same core serves the Qt
// engine and plain event-loop threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vader::ui_engine {

using Bytes = std::vector<uint8_t>;

// Runs tasks one at a time, in order, on one thread: the messenger's owner thread.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Any thread. Queues the task and returns at once; never runs it inline. False when the
  // dispatcher has stopped and will run no more tasks (the task is then dropped).
  virtual bool Post(std::function<void()> task) = 0;
};

// The reply to one message; an empty vector is a reply without payload.
using BinaryReply = std::function<void(Bytes reply)>;
// Called on the owner thread; must call reply once, now or later, from any thread. A reply
// that is dropped uncalled, or a handler that throws, answers with an empty reply.
using BinaryMessageHandler = std::function<void(const Bytes& message, BinaryReply reply)>;

// Threads: Send and SetMessageHandler may be called from any thread and never block on a
// handler. Handlers run on the dispatcher's thread. A reply callback runs on the thread that
// replies (the owner thread when the handler answers before it returns); when the dispatcher
// has stopped, it runs with an empty reply on the thread that sends (or that stops the
// dispatcher with the message still queued). The destructor may run on any thread: it waits
// for handlers and reply callbacks running on other threads; once it has returned, no handler
// and no reply callback of this messenger runs again (queued messages are dropped unanswered).
class Messenger {
 public:
  explicit Messenger(Dispatcher& dispatcher);
  ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Delivers message to the channel's handler on the owner thread; reply (may be empty) gets
  // exactly one call: the handler's answer, or an empty reply when the channel has no handler.
  void Send(const std::string& channel, Bytes message, BinaryReply reply = {});
  // Sets the channel's handler; an empty handler removes it.
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler);

 private:
  struct Core;
  struct ReplyState;
  std::shared_ptr<Core> core_;
};

}  // namespace vader::ui_engine
