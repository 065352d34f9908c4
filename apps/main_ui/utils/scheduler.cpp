#include "apps/main_ui/utils/scheduler.h"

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

QtScheduler::QtScheduler() : state_(std::make_shared<State>()) { state_->context = new QObject(); }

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

TimerHandle QtScheduler::singleShot(std::chrono::milliseconds delay, std::function<void()> task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  QTimer::singleShot(delay, state_->context, [cancelled, task = std::move(task)] {
    if (!cancelled->load()) task();
  });
  return TimerHandle(cancelled);
}

QDateTime QtScheduler::nowUtc() const { return QDateTime::currentDateTimeUtc(); }
QDateTime QtScheduler::nowLocal() const { return QDateTime::currentDateTime(); }

}  // namespace vader::ui
