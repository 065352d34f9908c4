#pragma once
// What a daemon needs from its supervisor in place of a service control manager: the status
// hand-shake of systemd's Type=notify services (READY=1, STOPPING=1, STATUS=...) over the
// datagram socket named by NOTIFY_SOCKET, and signals (SIGTERM as the stop control) taken on a
// thread of their own instead of in an asynchronous handler.
#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace vader::platform {

// Whether a supervisor waits for our status (NOTIFY_SOCKET is set).
bool HasSupervisor();

// Sends "KEY=value" lines to the supervisor. False with `error` (an errno value) when there is
// none or the datagram cannot be sent.
bool NotifySupervisor(const std::string& state, int* error = nullptr);

// Blocks the signals in the calling thread and every thread it starts later. Call in main
// before any thread exists, so only a SignalWatcher ever takes them.
void BlockSignals(std::initializer_list<int> signals);

// Calls onSignal on its own thread for each of the (blocked) signals that arrives, until
// destroyed. onSignal must not destroy the watcher.
class SignalWatcher {
 public:
  SignalWatcher(std::initializer_list<int> signals, std::function<void(int)> onSignal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  bool ok() const { return signalFd_ >= 0; }

 private:
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace vader::platform
