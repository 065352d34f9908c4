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

#include "platform/locations.h"

namespace vader::platform {

namespace {

int gSignalPipe[2] = {-1, -1};

void OnTermSignal(int) {
  const int saved = errno;
  char c = 1;
  [[maybe_unused]] ssize_t w = ::write(gSignalPipe[1], &c, 1);
  errno = saved;
}

socklen_t AbstractAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t len = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

}  // namespace

std::string GracefulShutdownSocketName() { return SocketNamespace() + "." + kGracefulShutdownEventName; }

bool SignalGracefulShutdown() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  const socklen_t len = AbstractAddress(GracefulShutdownSocketName(), addr);
  char c = 1;
  const bool sent = ::sendto(fd, &c, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), len) == 1;
  ::close(fd);
  return sent;
}

GracefulShutdownWatcher::~GracefulShutdownWatcher() { Stop(); }

bool GracefulShutdownWatcher::Start(std::function<void()> onSignal, bool handleTermSignals) {
  if (thread_.joinable()) return false;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return false;
  socketFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socketFd_ >= 0) {
    sockaddr_un addr;
    const socklen_t len = AbstractAddress(GracefulShutdownSocketName(), addr);
    if (::bind(socketFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(socketFd_);
      socketFd_ = -1;
    }
  }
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
  thread_ = std::thread(&GracefulShutdownWatcher::Run, this, std::move(onSignal));
  return true;
}

void GracefulShutdownWatcher::Run(std::function<void()> onSignal) {
  pollfd fds[3] = {{stopFd_, POLLIN, 0}, {socketFd_, POLLIN, 0}, {signals_ ? gSignalPipe[0] : -1, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents) return;
    bool fire = false;
    char buf[64];
    if (fds[1].revents) {
      while (::recv(socketFd_, buf, sizeof buf, MSG_DONTWAIT) > 0) fire = true;
    }
    if (fds[2].revents) {
      while (::read(gSignalPipe[0], buf, sizeof buf) > 0) fire = true;
    }
    if (fire && onSignal) onSignal();
  }
}

void GracefulShutdownWatcher::Stop() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
  }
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
