#pragma once
// Reports the session's lock and unlock to the SDK's I/O thread. The watching itself is done
// by a platform watcher (logind over D-Bus by default) on its own thread.
#include <asio/io_context.hpp>

#include <functional>
#include <memory>

#include "sdk/core/service.h"

namespace vader {

// A running watcher; destroying it stops its thread and drops its subscription.
class IScreenLockWatcher {
 public:
  virtual ~IScreenLockWatcher() = default;
};

class ScreenLockDetectService : public IService {
 public:
  using Handler = std::function<void(bool locked)>;
  // Starts a watcher that calls `report` on its own thread; null when there is no source of
  // lock events (the factory logs why).
  using WatcherFactory = std::function<std::unique_ptr<IScreenLockWatcher>(std::function<void(bool)> report)>;

  ScreenLockDetectService(asio::io_context& ioContext, Handler handler, WatcherFactory factory = {});
  // Stops the watcher first, so no report is queued after it returns.
  ~ScreenLockDetectService() override;
  ScreenLockDetectService(const ScreenLockDetectService&) = delete;
  ScreenLockDetectService& operator=(const ScreenLockDetectService&) = delete;

  void Start();
  // Queues the handler on the I/O thread.
  void PostLockState(bool locked);
  bool Watching() const { return watcher_ != nullptr; }

 private:
  asio::io_context& ioContext;
  Handler handler;
  WatcherFactory factory_;
  std::unique_ptr<IScreenLockWatcher> watcher_;
};

// The default factory: the logind session watcher of platform/.
std::unique_ptr<IScreenLockWatcher> StartLogindScreenLockWatcher(std::function<void(bool)> report);

}  // namespace vader
