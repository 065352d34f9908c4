/*
 * Turns a local datagram or a termination signal into a callback on a watcher thread. Start opens
 * a stop eventfd, a datagram socket and a self-pipe, then launches Run, which polls all three
 * without a timeout. The signal handler writes only a byte to the pipe, while the socket side
 * checks the sender's uid first. Stop wakes the thread through the eventfd and joins it before
 * closing the descriptors. SignalGracefulShutdown is the sending end and builds the same socket
 * name.
 */
#include "platform/graceful_shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <spdlog/spdlog.h>

#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/locations.h"

namespace vader::platform {

namespace {

// Global because a signal handler receives no object. The pipe is kept after Stop and reused by
// the next Start.
int gSignalPipe[2] = {-1, -1};

void OnTermSignal(int) {
  // The handler can run between a failed call and the check of its errno, so the value must be put
  // back.
  const int saved = errno;
  char c = 1;
  [[maybe_unused]] ssize_t w = ::write(gSignalPipe[1], &c, 1);
  errno = saved;
}

}  // namespace

std::string GracefulShutdownSocketName(uid_t user) {
  return UserSocketNamespace(user) + "." + kGracefulShutdownEventName;
}

bool SignalGracefulShutdown(uid_t user) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!MakeSockaddr(LocalSocketAddress::Abstract(GracefulShutdownSocketName(user)), addr, len)) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  char c = 1;
  // MSG_DONTWAIT makes a full receive queue a failure instead of a wait.
  const bool sent = ::sendto(fd, &c, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), len) == 1;
  ::close(fd);
  return sent;
}

GracefulShutdownWatcher::~GracefulShutdownWatcher() { Stop(); }

bool GracefulShutdownWatcher::Start(std::function<void()> onSignal, bool handleTermSignals) {
  // A running watcher refuses a second Start; Stop joins the thread and makes a new one possible.
  if (thread_.joinable()) return false;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return false;
  const std::string name = GracefulShutdownSocketName(EffectiveUserId());
  sockaddr_un addr{};
  socklen_t len = 0;
  socketFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socketFd_ >= 0) {
    // The kernel then attaches the sender's credentials to every datagram; set before the
    // bind, so no datagram arrives without them.
    const int on = 1;
    // A failure in any of these steps leaves socketFd_ at -1, and the watcher goes on without the
    // socket.
    if (!MakeSockaddr(LocalSocketAddress::Abstract(name), addr, len) ||
        ::setsockopt(socketFd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(socketFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      spdlog::warn("Graceful shutdown: cannot bind @{}: {}; only the termination signals close the app", name,
                   std::strerror(errno));
      ::close(socketFd_);
      socketFd_ = -1;
    }
  }
  // Both ends are non-blocking: the handler cannot hang on a full pipe, and the reading loop in
  // Run ends once the pipe is empty.
  if (handleTermSignals && gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    gSignalPipe[0] = gSignalPipe[1] = -1;
  }
  if (handleTermSignals && gSignalPipe[0] >= 0) {
    struct sigaction sa {};
    sa.sa_handler = OnTermSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    signals_ = true;
  }
  // Started last, since Run reads the descriptors and signals_ once at its beginning, without a
  // lock.
  thread_ = std::thread(&GracefulShutdownWatcher::Run, this, std::move(onSignal));
  return true;
}

void GracefulShutdownWatcher::Run(std::function<void()> onSignal) {
  // poll() skips negative descriptors, so a source that is not available needs no special case.
  pollfd fds[3] = {{stopFd_, POLLIN, 0}, {socketFd_, POLLIN, 0}, {signals_ ? gSignalPipe[0] : -1, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    // Stop is tested first: requests waiting at the same moment are dropped and onSignal is not
    // called.
    if (n < 0 || fds[0].revents) return;
    bool fire = false;
    if (fds[1].revents) fire = DrainSocket();
    if (fds[2].revents) {
      char buf[64];
      while (::read(gSignalPipe[0], buf, sizeof buf) > 0) fire = true;
    }
    if (fire && onSignal) onSignal();
  }
}

bool GracefulShutdownWatcher::DrainSocket() {
  const uid_t self = EffectiveUserId();
  bool allowed = false;
  for (;;) {
    char data[64];
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // An empty queue ends the loop. Datagrams left unread would make the next poll return at once.
    if (::recvmsg(socketFd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) < 0) break;
    std::optional<ucred> sender;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sender = cred;
      }
    }
    // A datagram without credentials counts as refused. One permitted sender is enough for the
    // whole batch, even with refused ones before or after it.
    if (sender && (sender->uid == 0 || sender->uid == self)) {
      allowed = true;
    } else if (!refusalLogged_) {
      // Once per run: any local user can send here, and must not fill the log.
      refusalLogged_ = true;
      spdlog::warn("Graceful shutdown: ignored a request from uid {} pid {}",
                   sender ? static_cast<long>(sender->uid) : -1L, sender ? static_cast<long>(sender->pid) : -1L);
    }
  }
  return allowed;
}

void GracefulShutdownWatcher::Stop() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
  }
  // The join must come before the closes below, as Run may still be polling these descriptors.
  // With the fields back at -1, a second Stop, such as the destructor's, does nothing.
  if (thread_.joinable()) thread_.join();
  if (signals_) {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    signals_ = false;
  }
  if (socketFd_ >= 0) ::close(socketFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  socketFd_ = stopFd_ = -1;
}

}  // namespace vader::platform
