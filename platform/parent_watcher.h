#pragma once
// Tells when the parent process ends. The parent is recorded in main before any thread starts
// (RecordParentProcess); the watcher opens it as a pidfd, so a reused process id is never
// mistaken for it, and waits on it together with an eventfd, so the watcher can be stopped
// and joined.
//
// A starter that ended before the record leaves this process adopted by init or by a
// subreaper (a user's service manager is one), which is not the starter: the pipe endpoint
// names the starter in the environment (StarterProcessId), and a parent other than it counts
// as already ended.
#include <sys/types.h>

#include <functional>
#include <thread>

namespace vader::platform {

// Call first thing in main. Returns the recorded parent id: 0 when the starter named in the
// environment is no longer the parent.
pid_t RecordParentProcess();
pid_t RecordedParentProcess();

class ParentWatcher {
 public:
  ParentWatcher() = default;
  ~ParentWatcher();  // Stop()
  ParentWatcher(const ParentWatcher&) = delete;
  ParentWatcher& operator=(const ParentWatcher&) = delete;

  // Calls onExit once, on the watcher's thread, when the recorded parent ends. At once (on
  // that thread) when there is no recorded parent, it is init (1), it is no longer our parent,
  // or it cannot be opened. False when already started or no thread could be made.
  bool Start(std::function<void()> onExit);
  // Ends the wait without a call (unless it was already made) and joins the thread.
  void Stop();

 private:
  void Run(std::function<void()> onExit);
  int cancelFd_ = -1;
  std::thread thread_;
};

}  // namespace vader::platform
