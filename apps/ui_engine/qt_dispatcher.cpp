#include "apps/ui_engine/qt_dispatcher.h"

#include <QMetaObject>

namespace vader::ui_engine {

QtDispatcher::QtDispatcher(QObject* context) : state_(std::make_shared<State>()) {
  state_->context = context;
  std::weak_ptr<State> weak = state_;
  destroyed_ = QObject::connect(context, &QObject::destroyed, [weak] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      state->stopped = true;
      state->context = nullptr;
    }
  });
}

QtDispatcher::~QtDispatcher() {
  Stop();
  QObject::disconnect(destroyed_);
}

void QtDispatcher::Stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->context = nullptr;
}

bool QtDispatcher::Post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped || !state_->context) return false;
  // The context keeps the event; Qt drops it when the context goes. The flag covers a stop
  // that comes while the task is still queued.
  std::shared_ptr<State> state = state_;
  QMetaObject::invokeMethod(
      state_->context,
      [state, task = std::move(task)]() mutable {
        if (state->stopped) return;
        task();
      },
      Qt::QueuedConnection);
  return true;
}

}  // namespace vader::ui_engine
