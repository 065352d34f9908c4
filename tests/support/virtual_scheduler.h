#pragma once
// A UI event loop with virtual time for the UI tests: nothing runs until the test turns the
// loop, and timers fire only when the test advances the clock. post() may come from any thread
// (the messenger's events from a host thread); everything runs on the test's thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <QDateTime>
#include <QTimeZone>

#include "apps/main_ui/utils/scheduler.h"

namespace vader::test {

class VirtualScheduler : public vader::ui::IScheduler {
 public:
  using ms = std::chrono::milliseconds;

  // Starts at start (UTC) in the machine's local zone.
  explicit VirtualScheduler(QDateTime start = QDateTime(QDate(2025, 3, 7), QTime(9, 15, 2),
                                                        QTimeZone::utc()))
      : now_(start.toUTC()) {}

  // ---- IScheduler ----
  bool post(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      posted_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
  }
  vader::ui::TimerHandle singleShot(ms delay, std::function<void()> task) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    timers_.emplace(std::make_pair(now_.addMSecs(delay.count()), seq_++),
                    Timer{std::move(task), cancelled});
    return vader::ui::TimerHandle(cancelled);
  }
  QDateTime nowUtc() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  QDateTime nowLocal() const override { return nowUtc().toLocalTime(); }

  // ---- driving the loop ----
  // One turn: runs the tasks that were queued when the turn began (tasks they post wait for the
  // next turn). Returns how many ran.
  size_t runOneTurn() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(posted_);
    }
    for (auto& task : batch) task();
    ++turns_;
    return batch.size();
  }
  // Turns the loop until nothing is queued (timers stay pending). Returns the tasks run.
  size_t runUntilIdle(size_t maxTurns = 100000) {
    size_t total = 0;
    for (size_t i = 0; i < maxTurns; ++i) {
      const size_t n = runOneTurn();
      if (n == 0) break;
      total += n;
    }
    return total;
  }
  // Moves the clock forward, firing due timers in order (each followed by the work it queues).
  void advance(ms delta) {
    QDateTime target;
    {
      std::lock_guard lock(mu_);
      target = now_.addMSecs(delta.count());
    }
    runUntilIdle();
    for (;;) {
      Timer timer;
      {
        std::lock_guard lock(mu_);
        auto it = timers_.begin();
        if (it == timers_.end() || it->first.first > target) break;
        now_ = std::max(now_, it->first.first);
        timer = std::move(it->second);
        timers_.erase(it);
      }
      if (!timer.cancelled->load()) timer.task();
      runUntilIdle();
    }
    std::lock_guard lock(mu_);
    now_ = std::max(now_, target);
  }
  // Bounded wait for work posted from another thread; true when some is queued.
  bool waitForPosted(ms timeout = ms(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return !posted_.empty(); });
  }
  // Sets the clock (UTC); pending timers keep their due times.
  void setNow(const QDateTime& utc) {
    std::lock_guard lock(mu_);
    now_ = utc.toUTC();
  }
  // Later posts are refused, as by a loop that has ended.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  size_t queued() const {
    std::lock_guard lock(mu_);
    return posted_.size();
  }
  size_t pendingTimers() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [key, t] : timers_) n += t.cancelled->load() ? 0 : 1;
    return n;
  }
  uint64_t turns() const { return turns_; }

 private:
  struct Timer {
    std::function<void()> task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  QDateTime now_;
  std::deque<std::function<void()>> posted_;
  std::map<std::pair<QDateTime, uint64_t>, Timer> timers_;
  uint64_t seq_ = 0;
  uint64_t turns_ = 0;
  bool stopped_ = false;
};

}  // namespace vader::test
