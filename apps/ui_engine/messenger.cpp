#include "apps/ui_engine/messenger.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vader::ui_engine {

struct Messenger::Core {
  explicit Core(Dispatcher& d) : dispatcher(d) {}
  Dispatcher& dispatcher;
  std::mutex mu;
  std::condition_variable quiet;
  bool alive = true;
  // Handlers and reply callbacks running now, per thread, so that the destructor can wait for
  // the other threads' calls to end (and not for a handler that destroys the messenger).
  std::map<std::thread::id, int> running;
  std::map<std::string, std::shared_ptr<const BinaryMessageHandler>> handlers;

  bool Enter() {
    std::lock_guard lock(mu);
    if (!alive) return false;
    ++running[std::this_thread::get_id()];
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu);
    auto it = running.find(std::this_thread::get_id());
    if (--it->second == 0) running.erase(it);
    quiet.notify_all();
  }
};

// Makes sure the sender's reply runs at most once, and once even when the handler drops it.
struct Messenger::ReplyState {
  ReplyState(std::weak_ptr<Core> c, BinaryReply r) : core(std::move(c)), reply(std::move(r)) {}
  ~ReplyState() { Answer({}); }

  void Answer(Bytes bytes) {
    BinaryReply fn;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      fn = std::move(reply);
    }
    if (!fn) return;
    const std::shared_ptr<Core> c = core.lock();
    if (!c || !c->Enter()) return;
    try {
      fn(std::move(bytes));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Messenger: reply callback failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "Messenger: reply callback failed\n");
    }
    c->Leave();
  }

  std::weak_ptr<Core> core;
  std::mutex mu;
  bool done = false;
  BinaryReply reply;
};

Messenger::Messenger(Dispatcher& dispatcher) : core_(std::make_shared<Core>(dispatcher)) {}

Messenger::~Messenger() {
  std::unique_lock lock(core_->mu);
  core_->alive = false;
  const auto self = std::this_thread::get_id();
  core_->quiet.wait(lock, [&] {
    return core_->running.empty() ||
           (core_->running.size() == 1 && core_->running.begin()->first == self);
  });
}

void Messenger::SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  std::lock_guard lock(core_->mu);
  if (handler) {
    core_->handlers[channel] = std::make_shared<const BinaryMessageHandler>(std::move(handler));
  } else {
    core_->handlers.erase(channel);
  }
}

void Messenger::Send(const std::string& channel, Bytes message, BinaryReply reply) {
  auto state = std::make_shared<ReplyState>(core_, std::move(reply));
  std::weak_ptr<Core> weak = core_;
  auto deliver = [weak, channel, message = std::move(message), state]() mutable {
    const std::shared_ptr<Core> core = weak.lock();
    if (!core) return;
    std::shared_ptr<const BinaryMessageHandler> handler;
    {
      std::lock_guard lock(core->mu);
      if (!core->alive) {
        // Dropped without a reply: nothing of a destroyed messenger runs.
        std::lock_guard state_lock(state->mu);
        state->done = true;
        return;
      }
      if (auto it = core->handlers.find(channel); it != core->handlers.end()) handler = it->second;
      ++core->running[std::this_thread::get_id()];
    }
    if (handler) {
      try {
        (*handler)(message, [state](Bytes bytes) { state->Answer(std::move(bytes)); });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Messenger: handler of channel %s failed: %s\n", channel.c_str(),
                     e.what());
      } catch (...) {
        std::fprintf(stderr, "Messenger: handler of channel %s failed\n", channel.c_str());
      }
    }
    core->Leave();
    // No handler, a throwing one, or one that kept no reply: this answers empty (no-op when the
    // handler has answered). A reply the handler kept answers when it is called or dropped.
    if (!handler) state->Answer({});
    std::shared_ptr<ReplyState> last = std::move(state);
    if (last.use_count() == 1) last->Answer({});
  };
  if (!core_->dispatcher.Post(std::move(deliver))) {
    // The owner thread runs no more tasks; the dropped task's reply state answers empty here.
  }
}

}  // namespace vader::ui_engine
