#pragma once
// The graceful-shutdown signal: a datagram on an abstract socket named after the event and the
// user, or SIGTERM/SIGHUP to the process (through a self-pipe). Each signal calls onSignal on
// the watcher's thread.
//
// Abstract names are open to every local user: the name carries the uid, so each user's app
// has its own, and a datagram counts only when the kernel says it comes from root (the
// installation) or from the app's own user.
#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

namespace vader::platform {

inline constexpr const char* kGracefulShutdownEventName =
    "GracefulShutdownEvent_fc94132a6b434d598b113963ea82f977";

// "<user socket namespace of user>.<event name>", without the leading '@'.
std::string GracefulShutdownSocketName(uid_t user);
// Sends one signal to the main app of `user` (an installation running as root names the
// desktop user's); false when nothing listens.
bool SignalGracefulShutdown(uid_t user);

class GracefulShutdownWatcher {
 public:
  GracefulShutdownWatcher() = default;
  ~GracefulShutdownWatcher();
  GracefulShutdownWatcher(const GracefulShutdownWatcher&) = delete;
  GracefulShutdownWatcher& operator=(const GracefulShutdownWatcher&) = delete;

  // Binds the socket of this process's user (when another process holds it, only the
  // signals work) and installs the SIGTERM/SIGHUP handlers. onSignal runs on the watcher's
  // thread. False when the thread or the self-pipe could not be made.
  bool Start(std::function<void()> onSignal, bool handleTermSignals = true);
  void Stop();
  bool socketBound() const { return socketFd_ >= 0; }

 private:
  void Run(std::function<void()> onSignal);
  // Reads every waiting datagram; true when one of them came from an allowed sender.
  bool DrainSocket();
  int socketFd_ = -1;
  int stopFd_ = -1;
  bool signals_ = false;
  bool refusalLogged_ = false;
  std::thread thread_;
};

}  // namespace vader::platform
