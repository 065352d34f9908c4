#include <spdlog/spdlog.h>

#include "platform/session_lock_watcher.h"
#include "sdk/facade/screen_lock_service.h"

namespace vader {

namespace {

class LogindWatcher : public IScreenLockWatcher {
 public:
  explicit LogindWatcher(std::unique_ptr<platform::SessionLockWatcher> watcher) : watcher_(std::move(watcher)) {}

 private:
  std::unique_ptr<platform::SessionLockWatcher> watcher_;
};

}  // namespace

std::unique_ptr<IScreenLockWatcher> StartLogindScreenLockWatcher(std::function<void(bool)> report) {
  std::string error;
  auto watcher = platform::SessionLockWatcher::Start(std::move(report), error);
  if (!watcher) {
    spdlog::warn("ScreenLockDetectService: no screen-lock events, {}", error);
    return nullptr;
  }
  spdlog::info("ScreenLockDetectService: watching session {}", watcher->SessionPath());
  return std::make_unique<LogindWatcher>(std::move(watcher));
}

}  // namespace vader
