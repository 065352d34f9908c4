#include "sdk/core/named_thread.h"

#include <system_error>

#include "sdk/core/string_utils.h"

namespace vader {

NamedThread::NamedThread(const std::string& name, std::function<void()> body)
    : name_(name), thread_([threadName = name, fn = std::move(body)]() {
        if (!threadName.empty()) SetCurrentThreadName(threadName);
        if (fn) fn();
      }) {}

NamedThread::~NamedThread() noexcept(false) {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself; detaching keeps the member's destructor from
    // terminating the process while the error propagates.
    thread_.detach();
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "NamedThread destroyed on its own thread");
  }
  thread_.join();
}

}  // namespace vader
