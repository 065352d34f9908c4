/*
 * Runs a callback on a separate thread once the parent process recorded at start-up has ended.
 * RecordParentProcess has to come before Start, because Run reads the stored id once and takes 0
 * as a parent already gone. Stop wakes Run through an eventfd polled beside the parent's pidfd.
 */
#include "platform/parent_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/locations.h"

namespace vader::platform {

namespace {
std::atomic<pid_t> gParent{0};

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
}  // namespace

pid_t RecordParentProcess() {
  const pid_t parent = ::getppid();
  const std::optional<pid_t> starter = StarterProcessId();
  // With starter 500 but current parent 1, 0 is stored; without a starter variable the current
  // parent is taken.
  gParent = starter && *starter != parent ? 0 : parent;
  return gParent;
}

pid_t RecordedParentProcess() { return gParent; }

ParentWatcher::~ParentWatcher() { Stop(); }

bool ParentWatcher::Start(std::function<void()> onExit) {
  if (thread_.joinable()) return false;
  cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelFd_ < 0) return false;
  try {
    thread_ = std::thread(&ParentWatcher::Run, this, std::move(onExit));
  } catch (...) {
    ::close(cancelFd_);
    cancelFd_ = -1;
    return false;
  }
  return true;
}

void ParentWatcher::Run(std::function<void()> onExit) {
  const pid_t parent = gParent;
  // Opened before the check against getppid(): a parent that ends after the check is still
  // the process the pidfd refers to.
  int pidfd = parent > 1 ? OpenPidfd(parent) : -1;
  const bool gone = parent <= 1 || pidfd < 0 || ::getppid() != parent;
  if (!gone) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // cannot wait: act as if the parent ended
      // Checked before the pidfd, so when both are ready the stop wins and onExit is not called.
      if (fds[1].revents) {
        ::close(pidfd);
        return;  // stopped
      }
      if (fds[0].revents) break;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (onExit) onExit();
}

void ParentWatcher::Stop() {
  if (cancelFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(cancelFd_, &one, sizeof one);
  }
  // onExit may itself lead here, on the watcher's thread; a thread can't join itself, so it is
  // detached.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  else if (thread_.joinable()) thread_.detach();
  // Closed only after the join, since Run may be polling it until then.
  if (cancelFd_ >= 0) {
    ::close(cancelFd_);
    cancelFd_ = -1;
  }
}

}  // namespace vader::platform
