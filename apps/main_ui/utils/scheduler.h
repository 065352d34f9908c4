#pragma once
// The UI thread's event loop as the UI code sees it: queued work, single-shot timers and the
// clock. Everything the UI code awaits resumes through here on a later turn of the loop, so
// tests swap in a scheduler with virtual time and no sleeps.
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>

#include <QDateTime>

#include "apps/ui_engine/messenger.h"

class QObject;

namespace vader::ui {

// Cancels a pending single-shot timer. Copies share the timer; an empty handle does nothing.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool cancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class IScheduler {
 public:
  virtual ~IScheduler() = default;
  // Any thread. Runs task on the UI thread on a later turn of the loop (never inline), in the
  // order posted. False when the loop has stopped and the task is dropped.
  virtual bool post(std::function<void()> task) = 0;
  // UI thread. Runs task once on the UI thread after delay (zero: a later turn).
  virtual TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual QDateTime nowUtc() const = 0;
  // Local time of the machine's time zone.
  virtual QDateTime nowLocal() const = 0;
};

// The messenger's dispatcher over a scheduler: the messenger's owner thread is the UI thread.
class SchedulerDispatcher : public ui_engine::Dispatcher {
 public:
  explicit SchedulerDispatcher(IScheduler& scheduler) : scheduler_(scheduler) {}
  bool Post(std::function<void()> task) override { return scheduler_.post(std::move(task)); }

 private:
  IScheduler& scheduler_;
};

// The Qt event loop of the thread that creates it (the GUI thread). A timer longer than a Qt
// timer can hold (int milliseconds) runs in steps of at most maxTimerStep.
class QtScheduler : public IScheduler {
 public:
  static constexpr std::chrono::milliseconds kMaxTimerStep{std::numeric_limits<int>::max()};

  explicit QtScheduler(std::chrono::milliseconds maxTimerStep = kMaxTimerStep);
  ~QtScheduler() override;
  bool post(std::function<void()> task) override;
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> task) override;
  QDateTime nowUtc() const override;
  QDateTime nowLocal() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::chrono::milliseconds maxTimerStep_;
};

}  // namespace vader::ui
