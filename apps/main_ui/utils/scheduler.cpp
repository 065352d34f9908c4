#include "apps/main_ui/utils/scheduler.h"

#include <algorithm>
#include <mutex>

#include <QObject>
#include <QTimer>

namespace vader::ui {

// The context object lives on the creating thread; posts from other threads reach it through
// queued invocations. The mutex keeps a post from racing the destructor.
struct QtScheduler::State {
  std::mutex mu;
  QObject* context = nullptr;
};

QtScheduler::QtScheduler(std::chrono::milliseconds maxTimerStep)
    : state_(std::make_shared<State>()), maxTimerStep_(std::clamp(maxTimerStep, std::chrono::milliseconds(1), kMaxTimerStep)) {
  state_->context = new QObject();
}

QtScheduler::~QtScheduler() {
  std::lock_guard lock(state_->mu);
  delete state_->context;  // queued invocations for it are discarded by Qt
  state_->context = nullptr;
}

bool QtScheduler::post(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->context == nullptr) return false;
  return QMetaObject::invokeMethod(state_->context, std::move(task), Qt::QueuedConnection);
}

namespace {

// Arms one step of a timer: Qt's timers take int milliseconds (about 24.8 days), so a longer
// delay runs in steps of at most maxStep, each re-arming the rest, and the task runs once at
// the end of the whole delay.
void armStep(QObject* context, std::chrono::milliseconds remaining, std::chrono::milliseconds maxStep,
             std::shared_ptr<std::atomic<bool>> cancelled, std::shared_ptr<std::function<void()>> task) {
  const auto step = std::clamp(remaining, std::chrono::milliseconds(0), maxStep);
  QTimer::singleShot(step, context, [context, rest = remaining - step, maxStep, cancelled, task] {
    if (cancelled->load()) return;
    if (rest > std::chrono::milliseconds(0)) {
      armStep(context, rest, maxStep, cancelled, task);
      return;
    }
    (*task)();
  });
}

}  // namespace

TimerHandle QtScheduler::singleShot(std::chrono::milliseconds delay, std::function<void()> task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  armStep(state_->context, delay, maxTimerStep_, cancelled, std::make_shared<std::function<void()>>(std::move(task)));
  return TimerHandle(cancelled);
}

QDateTime QtScheduler::nowUtc() const { return QDateTime::currentDateTimeUtc(); }
QDateTime QtScheduler::nowLocal() const { return QDateTime::currentDateTime(); }

}  // namespace vader::ui
