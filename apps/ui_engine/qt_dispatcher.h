#pragma once
// The messenger's owner thread as the Qt GUI thread: tasks are posted to a context object with a
// queued invocation, so they run in order on the object's thread and are dropped with it.
#include <QObject>

#include <atomic>
#include <memory>
#include <mutex>

#include "apps/ui_engine/messenger.h"

namespace vader::ui_engine {

class QtDispatcher : public Dispatcher {
 public:
  // context not owned; its destruction stops the dispatcher.
  explicit QtDispatcher(QObject* context);
  ~QtDispatcher() override;
  QtDispatcher(const QtDispatcher&) = delete;
  QtDispatcher& operator=(const QtDispatcher&) = delete;

  bool Post(std::function<void()> task) override;
  // Later posts are refused and tasks still queued are skipped. Any thread.
  void Stop();

 private:
  struct State {
    std::mutex mutex;
    QObject* context = nullptr;
    std::atomic<bool> stopped{false};
  };
  std::shared_ptr<State> state_;
  QMetaObject::Connection destroyed_;
};

}  // namespace vader::ui_engine
