#include <spdlog/spdlog.h>

#include "sdk/facade/screen_lock_service.h"

namespace vader {

std::unique_ptr<IScreenLockWatcher> StartLogindScreenLockWatcher(std::function<void(bool)> /*report*/) {
  spdlog::info("ScreenLockDetectService: no session lock source, running without screen-lock events");
  return nullptr;
}

}  // namespace vader
