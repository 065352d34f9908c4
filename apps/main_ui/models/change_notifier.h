#pragma once
// Base of the UI's state models: a QObject whose changed() signal tells the screens to
// rebuild, plus what every model needs to reach the outside (native channel, loop, log,
// inter-app messages). UI thread only.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <QObject>

#include "apps/native_api/types.h"

namespace vader::ui {

class Channel;
class IScheduler;
class IpcMgr;
class Logger;

// The services a model talks through; all must outlive the model.
struct ModelServices {
  Channel& channel;
  IScheduler& scheduler;
  Logger& log;
  IpcMgr& ipc;
};

class ChangeNotifier : public QObject {
  Q_OBJECT

 public:
  ChangeNotifier() : alive_(std::make_shared<bool>(true)) {}

 signals:
  void changed();

 protected:
  void notifyListeners() { emit changed(); }

  // Wraps a continuation so that it does nothing once the model is gone (a native answer can
  // arrive after the model was destroyed).
  template <typename F> auto guarded(F fn) {
    return [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)](auto&&... args) mutable {
      if (alive.expired()) return;
      fn(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<bool> alive_;
};

// "NativeApiError(code, message)" as the models log a channel error.
std::string nativeErrorText(const vader_api::NativeApiError& error);

}  // namespace vader::ui
