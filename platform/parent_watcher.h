#pragma once
// Tells when the parent process ends. The parent is recorded in main before any thread starts
// (RecordParentProcess); the watcher opens it as a pidfd, so a reused process id is never
// mistaken for it, and waits on it together with an eventfd, so the watcher can be stopped
// and joined.
#include <sys/types.h>

#include <functional>
#include <thread>

namespace vader::platform {

// Call first thing in main. Returns the recorded parent id.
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
