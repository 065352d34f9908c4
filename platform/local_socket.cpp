#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vader::platform {

namespace {

constexpr int kSendTimeoutSeconds = 5;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool ReadPeer(int fd, PeerCredentials& peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  return true;
}

// The folder of a service socket must be ours alone, or another user could have put a
// socket of their own under our name.
bool FolderIsPrivateToUs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace

bool MakeSockaddr(const LocalSocketAddress& address, sockaddr_un& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (address.name.empty() || address.name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  // An abstract name follows a leading NUL; a path ends with one.
  const size_t offset = address.abstract ? 1 : 0;
  if (address.name.size() + 1 > sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(sa.sun_path + offset, address.name.data(), address.name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.name.size() + 1);
  return true;
}

LocalSocketAddress LocalSocketAddress::Abstract(std::string name) {
  return LocalSocketAddress{true, std::move(name)};
}

LocalSocketAddress LocalSocketAddress::File(const std::filesystem::path& path) {
  return LocalSocketAddress{false, path.string()};
}

std::string LocalSocketAddress::ToString() const { return abstract ? "@" + name : name; }

LocalConnection::LocalConnection(LocalConnection&& other) noexcept
    : fd_(other.fd_), peer_(other.peer_) {
  other.fd_ = -1;
}

LocalConnection& LocalConnection::operator=(LocalConnection&& other) noexcept {
  if (this != &other) {
    CloseFd(fd_);
    fd_ = other.fd_;
    peer_ = other.peer_;
    other.fd_ = -1;
  }
  return *this;
}

LocalConnection::~LocalConnection() { CloseFd(fd_); }

LocalSocketServer::LocalSocketServer(LocalSocketAddress address, int listenFd, int wakeFd,
                                     std::optional<FileLock> lock)
    : address_(std::move(address)),
      listenFd_(listenFd),
      wakeFd_(wakeFd),
      lock_(std::move(lock)) {}

std::unique_ptr<LocalSocketServer> LocalSocketServer::Listen(const LocalSocketAddress& address,
                                                             int* error) {
  int listenFd = -1, wakeFd = -1;
  std::optional<FileLock> lock;
  auto fail = [&](int err) -> std::unique_ptr<LocalSocketServer> {
    CloseFd(listenFd);
    CloseFd(wakeFd);
    if (error != nullptr) *error = err;
    return nullptr;
  };

  sockaddr_un sa{};
  socklen_t len = 0;
  if (!MakeSockaddr(address, sa, len)) return fail(errno);

  if (!address.abstract) {
    const std::filesystem::path path(address.name);
    if (!FolderIsPrivateToUs(path.parent_path())) return fail(errno);
    // The lock decides who owns the name; only its holder may remove a stale socket file.
    int err = 0;
    lock = FileLock::TryLock(address.name + ".lock", &err);
    if (!lock) return fail(err == EWOULDBLOCK ? EADDRINUSE : err);
    if (::unlink(address.name.c_str()) != 0 && errno != ENOENT) return fail(errno);
  }

  listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) return fail(errno);
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) return fail(errno);
  if (!address.abstract && ::chmod(address.name.c_str(), 0666) != 0) {
    const int err = errno;
    ::unlink(address.name.c_str());
    return fail(err);
  }
  if (::listen(listenFd, SOMAXCONN) != 0) return fail(errno);
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return fail(errno);
  return std::unique_ptr<LocalSocketServer>(
      new LocalSocketServer(address, listenFd, wakeFd, std::move(lock)));
}

LocalSocketServer::~LocalSocketServer() {
  // Removed while the lock is still held: lock_ is released only after this body.
  if (lock_) ::unlink(address_.name.c_str());
  CloseFd(listenFd_);
  CloseFd(wakeFd_);
}

void LocalSocketServer::Interrupt() {
  const uint64_t one = 1;
  // The counter only grows, so the eventfd stays readable: every later wait returns at once.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool LocalSocketServer::Interrupted() const {
  pollfd p{wakeFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

int LocalSocketServer::WaitReadable(int fd, int timeoutMs) const {
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
  const nfds_t n = fd >= 0 ? 2 : 1;
  for (;;) {
    const int r = ::poll(fds, n, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (fds[0].revents != 0) return -1;
    return r == 0 ? 0 : 1;
  }
}

std::optional<LocalConnection> LocalSocketServer::Accept() {
  for (;;) {
    if (WaitReadable(listenFd_, -1) < 0) return std::nullopt;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      PeerCredentials peer;
      ReadPeer(fd, peer);  // on failure the peer stays unknown and fails every check
      return LocalConnection(fd, peer);
    }
    switch (errno) {
      case EAGAIN:
      case EINTR:
      case ECONNABORTED:
        continue;
      default:
        // Out of descriptors or memory: pause instead of spinning, still waking for Interrupt.
        if (WaitReadable(-1, 100) < 0) return std::nullopt;
    }
  }
}

ReadStatus LocalSocketServer::ReadAll(const LocalConnection& connection, size_t maxBytes,
                                      std::chrono::milliseconds timeout, std::string& out) {
  out.clear();
  char buf[8192];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline: take only what has already arrived.
    const int ready =
        WaitReadable(connection.Fd(), static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0) return ReadStatus::kInterrupted;
    if (ready == 0) return ReadStatus::kTimedOut;
    // One byte past the limit tells a message of exactly maxBytes from a longer one.
    const size_t room = maxBytes + 1 - out.size();
    const ssize_t n = ::recv(connection.Fd(), buf, room < sizeof buf ? room : sizeof buf,
                             MSG_DONTWAIT);
    if (n == 0) return ReadStatus::kComplete;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadStatus::kError;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > maxBytes) {
      out.resize(maxBytes);
      return ReadStatus::kTooLarge;
    }
  }
}

bool LocalSocketServer::ReadPending(PendingRead& pending, size_t maxBytes, bool pastDeadline) {
  char buf[8192];
  auto finish = [&](ReceiveStatus status, int err) {
    Received r;
    r.status = status;
    r.peer = pending.connection.Peer();
    r.error = err;
    if (status == ReceiveStatus::kMessage) r.data = std::move(pending.data);
    ready_.push_back(std::move(r));
    return true;
  };
  for (;;) {
    // One byte past the limit tells a message of exactly maxBytes from a longer one.
    const size_t room = maxBytes + 1 - pending.data.size();
    const ssize_t n = ::recv(pending.connection.Fd(), buf, std::min(room, sizeof buf), MSG_DONTWAIT);
    if (n == 0) return finish(ReceiveStatus::kMessage, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Past the deadline only what had already arrived counts.
        return pastDeadline ? finish(ReceiveStatus::kTimedOut, 0) : false;
      }
      return finish(ReceiveStatus::kError, errno);
    }
    pending.data.append(buf, static_cast<size_t>(n));
    pending.lastActivity = std::chrono::steady_clock::now();
    if (pending.data.size() > maxBytes) return finish(ReceiveStatus::kTooLarge, 0);
  }
}

void LocalSocketServer::AcceptPending(
    const ReceiveLimits& limits, const std::function<bool(const PeerCredentials&)>& acceptPeer) {
  const size_t maxPending = std::max<size_t>(1, limits.maxPending);
  for (;;) {
    // Finished results are handed out before more clients are taken: memory stays bounded.
    if (ready_.size() >= maxPending) return;
    if (pending_.size() >= maxPending) {
      // Clients that have written and closed already make room without losing anything.
      for (size_t i = 0; i < pending_.size();) {
        if (ReadPending(pending_[i], limits.maxBytes, false)) {
          pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: stop accepting for a moment instead of spinning.
      if (errno != EAGAIN) {
        acceptPausedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      }
      return;
    }
    PeerCredentials peer;
    ReadPeer(fd, peer);  // on failure the peer stays unknown and fails every check
    LocalConnection connection(fd, peer);
    if (acceptPeer && !acceptPeer(peer)) {
      ready_.push_back(Received{ReceiveStatus::kRefused, peer, {}, 0});
      continue;
    }
    if (pending_.size() >= maxPending) {
      // Every client being read is still unfinished: the longest idle one makes room.
      auto idlest = std::min_element(pending_.begin(), pending_.end(),
                                     [](const PendingRead& a, const PendingRead& b) {
                                       return a.lastActivity < b.lastActivity;
                                     });
      ready_.push_back(Received{ReceiveStatus::kDropped, idlest->connection.Peer(), {}, 0});
      pending_.erase(idlest);
    }
    const auto now = std::chrono::steady_clock::now();
    pending_.push_back(PendingRead{std::move(connection), {}, now + limits.timeout, now});
  }
}

std::optional<Received> LocalSocketServer::Receive(
    const ReceiveLimits& limits, const std::function<bool(const PeerCredentials&)>& acceptPeer) {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> fds;
  for (;;) {
    if (Interrupted()) return std::nullopt;
    if (!ready_.empty()) {
      Received r = std::move(ready_.front());
      ready_.pop_front();
      return r;
    }
    // Clients past their deadline end now, keeping a message that was already complete.
    auto now = Clock::now();
    for (size_t i = 0; i < pending_.size();) {
      if (pending_[i].deadline <= now && ReadPending(pending_[i], limits.maxBytes, true)) {
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (!ready_.empty()) continue;

    int timeoutMs = -1;
    auto wake = Clock::time_point::max();
    for (const auto& p : pending_) wake = std::min(wake, p.deadline);
    const bool accepting = now >= acceptPausedUntil_;
    if (!accepting) wake = std::min(wake, acceptPausedUntil_);
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
    }
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
    for (const auto& p : pending_) fds.push_back({p.connection.Fd(), POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), timeoutMs);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r <= 0) continue;
    if (fds[0].revents != 0) return std::nullopt;
    // Read the clients that have data first, oldest first so messages keep their order,
    // then take new ones, so a full table never drops a client whose message is here.
    std::vector<bool> finished(pending_.size(), false);
    for (size_t i = 0; i < pending_.size(); ++i) {
      finished[i] = fds[i + 2].revents != 0 && ReadPending(pending_[i], limits.maxBytes, false);
    }
    for (size_t i = pending_.size(); i-- > 0;) {
      if (finished[i]) pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents != 0) AcceptPending(limits, acceptPeer);
  }
}

SendStatus LocalSocketSend(const LocalSocketAddress& address, std::string_view data,
                           const std::function<bool(const PeerCredentials&)>& acceptServer,
                           int* error) {
  int fd = -1;
  auto done = [&](SendStatus status, int err) {
    CloseFd(fd);
    if (error != nullptr) *error = err;
    return status;
  };
  sockaddr_un sa{};
  socklen_t len = 0;
  if (!MakeSockaddr(address, sa, len)) return done(SendStatus::kError, errno);
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return done(SendStatus::kError, errno);
  // A non-blocking connect never waits: a full queue of waiting clients gives EAGAIN.
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    switch (err) {
      case ECONNREFUSED:
      case ENOENT:
        return done(SendStatus::kAbsent, err);
      case EAGAIN:
        return done(SendStatus::kBusy, err);
      default:
        return done(SendStatus::kError, err);
    }
  }
  if (acceptServer) {
    PeerCredentials server;
    if (!ReadPeer(fd, server)) return done(SendStatus::kError, errno);
    if (!acceptServer(server)) return done(SendStatus::kPeerRefused, EPERM);
  }
  // The write itself may block (briefly) on a large message, bounded by a send time-out.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return done(SendStatus::kError, errno);
  }
  timeval tv{kSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done(SendStatus::kError, errno);
    }
    sent += static_cast<size_t>(n);
  }
  return done(SendStatus::kSent, 0);
}

}  // namespace vader::platform
