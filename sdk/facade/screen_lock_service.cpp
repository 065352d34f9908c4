#include "sdk/facade/screen_lock_service.h"

#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include <utility>

namespace vader {

ScreenLockDetectService::ScreenLockDetectService(asio::io_context& io, Handler h, WatcherFactory factory)
    : ioContext(io), handler(std::move(h)), factory_(std::move(factory)) {
  if (!factory_) factory_ = StartLogindScreenLockWatcher;
}

ScreenLockDetectService::~ScreenLockDetectService() {
  watcher_.reset();
  handler = nullptr;
}

void ScreenLockDetectService::Start() {
  if (watcher_) return;
  watcher_ = factory_([this](bool locked) { PostLockState(locked); });
}

void ScreenLockDetectService::PostLockState(bool locked) {
  asio::post(ioContext, [this, locked] {
    if (handler) handler(locked);
  });
}

}  // namespace vader
