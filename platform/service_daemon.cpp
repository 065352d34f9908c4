/*
 * Reports status to the supervisor through sd_notify and turns signals into ordinary calls on a
 * thread. The signals are blocked, so they stay pending until the watcher's thread reads them from
 * a signalfd; an eventfd polled beside it ends that thread when the watcher is destroyed.
 */
#include "platform/service_daemon.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <systemd/sd-daemon.h>

namespace vader::platform {

bool HasSupervisor() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

bool NotifySupervisor(const std::string& state, int* error) {
  // The 0 keeps NOTIFY_SOCKET in the environment for later calls. A result of 0 means that the
  // variable is not set, reported as ENOTCONN.
  const int r = ::sd_notify(0, state.c_str());
  if (r > 0) return true;
  if (error != nullptr) *error = r < 0 ? -r : ENOTCONN;
  return false;
}

void BlockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::initializer_list<int> signals,
                             std::function<void(int)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Blocked here as well, in case the caller forgot: a signalfd only sees blocked signals.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd_ < 0 || wakeFd_ < 0) {
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    // With -1 in both, ok() is false, no thread starts and the destructor has nothing to close.
    signalFd_ = wakeFd_ = -1;
    return;
  }
  thread_ = std::thread([this, onSignal = std::move(onSignal)] {
    for (;;) {
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop comes first: signals that arrive together with it are not handed to onSignal.
      if (fds[0].revents != 0) return;
      signalfd_siginfo info{};
      // Several signals may be pending after one poll; the non-blocking read fails once they are
      // drained.
      while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        onSignal(static_cast<int>(info.ssi_signo));
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

}  // namespace vader::platform
