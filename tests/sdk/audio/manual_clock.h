#pragma once
// A service clock the test moves by hand: Advance posts every handler that came due, in
// deadline order, to its timer's I/O context. Timers may be armed from any thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "sdk/audio/service_clock.h"

namespace vader::test {

class ManualClock : public IServiceClock, public std::enable_shared_from_this<ManualClock> {
 public:
  std::shared_ptr<IServiceTimer> MakeTimer(asio::io_context& io) override {
    return std::make_shared<Timer>(shared_from_this(), io);
  }

  // Moves the clock on; handlers that came due are queued on their I/O context (run it to
  // see them).
  void Advance(std::chrono::milliseconds step) {
    std::vector<Pending> due;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline <= now_) {
          due.push_back(std::move(it->second));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::stable_sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.deadline < b.deadline; });
    for (Pending& p : due) asio::post(*p.io, std::move(p.handler));
  }

  std::chrono::milliseconds Now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  size_t PendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  struct Pending {
    std::chrono::milliseconds deadline{0};
    asio::io_context* io = nullptr;
    std::function<void()> handler;
  };

  class Timer : public IServiceTimer {
   public:
    Timer(std::shared_ptr<ManualClock> clock, asio::io_context& io) : clock_(std::move(clock)), io_(&io) {}
    ~Timer() override { Cancel(); }
    void Wait(std::chrono::milliseconds delay, std::function<void()> onExpired) override {
      std::lock_guard lock(clock_->mutex_);
      clock_->pending_.erase(id_);
      id_ = ++clock_->nextId_;
      clock_->pending_[id_] = Pending{clock_->now_ + delay, io_, std::move(onExpired)};
    }
    void Cancel() override {
      std::function<void()> dropped;  // destroyed outside the lock: it may own this timer
      std::lock_guard lock(clock_->mutex_);
      auto it = clock_->pending_.find(id_);
      if (it != clock_->pending_.end()) {
        dropped = std::move(it->second.handler);
        clock_->pending_.erase(it);
      }
    }

   private:
    std::shared_ptr<ManualClock> clock_;
    asio::io_context* io_;
    uint64_t id_ = 0;
  };

  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  uint64_t nextId_ = 0;
  std::map<uint64_t, Pending> pending_;
};

}  // namespace vader::test
