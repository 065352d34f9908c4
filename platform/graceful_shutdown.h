#pragma once
// The graceful-shutdown signal: a datagram on an abstract socket named after the event, or
// SIGTERM/SIGHUP to the process (through a self-pipe). Each signal calls onSignal on the
// watcher's thread.
#include <functional>
#include <string>
#include <thread>

namespace vader::platform {

inline constexpr const char* kGracefulShutdownEventName =
    "GracefulShutdownEvent_fc94132a6b434d598b113963ea82f977";

// "<socket namespace>.<event name>", without the leading '@'.
std::string GracefulShutdownSocketName();
// Sends one signal; false when nothing listens.
bool SignalGracefulShutdown();

class GracefulShutdownWatcher {
 public:
  GracefulShutdownWatcher() = default;
  ~GracefulShutdownWatcher();
  GracefulShutdownWatcher(const GracefulShutdownWatcher&) = delete;
  GracefulShutdownWatcher& operator=(const GracefulShutdownWatcher&) = delete;

  // Binds the socket (when another process holds it, only the signals work) and installs the
  // SIGTERM/SIGHUP handlers. onSignal runs on the watcher's thread. False when the thread or
  // the self-pipe could not be made.
  bool Start(std::function<void()> onSignal, bool handleTermSignals = true);
  void Stop();
  bool socketBound() const { return socketFd_ >= 0; }

 private:
  void Run(std::function<void()> onSignal);
  int socketFd_ = -1;
  int stopFd_ = -1;
  bool signals_ = false;
  std::thread thread_;
};

}  // namespace vader::platform
