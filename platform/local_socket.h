#pragma once
// Local stream sockets in place of named pipes: a listening server whose waits can be
// interrupted from another thread (an eventfd polled beside every socket), the peer's
// credentials of each connection, and a one-shot client that connects without waiting,
// writes one message and closes.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.h"

namespace vader::platform {

// Who is at the other end of a connected local socket (taken by the kernel at connect/listen).
struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

struct LocalSocketAddress {
  bool abstract = true;
  std::string name;  // abstract name without its leading NUL, or the socket file's path

  static LocalSocketAddress Abstract(std::string name);
  static LocalSocketAddress File(const std::filesystem::path& path);
  // "@name" for an abstract name (as ss shows it), else the path.
  std::string ToString() const;
};

// The socket address to bind or connect to; false (errno EINVAL or ENAMETOOLONG) when the
// name cannot be one.
bool MakeSockaddr(const LocalSocketAddress& address, sockaddr_un& sa, socklen_t& len);

// One accepted client; closes its socket when destroyed.
class LocalConnection {
 public:
  LocalConnection(int fd, PeerCredentials peer) : fd_(fd), peer_(peer) {}
  LocalConnection(LocalConnection&& other) noexcept;
  LocalConnection& operator=(LocalConnection&& other) noexcept;
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;
  ~LocalConnection();

  int Fd() const { return fd_; }
  const PeerCredentials& Peer() const { return peer_; }

 private:
  int fd_ = -1;
  PeerCredentials peer_;
};

enum class ReadStatus {
  kComplete,     // the client closed its end; `out` holds everything it wrote
  kTooLarge,     // the client wrote more than the limit; the rest was not read
  kTimedOut,     // the client did not finish its message in time
  kInterrupted,  // Interrupt() was called
  kError,
};

// What Receive hands back: one message, or the end of a client that sent none.
enum class ReceiveStatus {
  kMessage,   // the client wrote `data` and closed its end
  kRefused,   // acceptPeer turned the client down; nothing was read
  kTooLarge,  // the client wrote more than maxBytes
  kTimedOut,  // the client did not finish its message within the time-out
  kDropped,   // the table of clients being read was full and this one was the longest idle
  kError,     // reading failed (`error`)
};

struct Received {
  ReceiveStatus status = ReceiveStatus::kError;
  PeerCredentials peer;
  std::string data;
  int error = 0;
};

struct ReceiveLimits {
  size_t maxBytes = 0;               // largest message
  std::chrono::milliseconds timeout; // for each client's whole message, from its connect
  size_t maxPending = 1;             // clients read at the same time
};

class LocalSocketServer {
 public:
  // Binds and listens. Only one server can hold an address: a second one fails with
  // EADDRINUSE. A file address needs a folder that belongs to this user and that nobody else
  // can write to (EPERM otherwise); the socket file is made connectable by every local user,
  // and a stale file left by a server that died is replaced. `error` receives an errno value.
  static std::unique_ptr<LocalSocketServer> Listen(const LocalSocketAddress& address,
                                                   int* error = nullptr);
  ~LocalSocketServer();
  LocalSocketServer(const LocalSocketServer&) = delete;
  LocalSocketServer& operator=(const LocalSocketServer&) = delete;

  // Waits for the next client; nullopt once Interrupt() has been called.
  std::optional<LocalConnection> Accept();

  // Reads until the client closes its end, at most maxBytes. The client has `timeout` for the
  // whole message, so a silent or dripping client cannot hold the server.
  ReadStatus ReadAll(const LocalConnection& connection, size_t maxBytes,
                     std::chrono::milliseconds timeout, std::string& out);

  // Reads every connected client at once, each against its own deadline, and returns the
  // next finished one; nullopt once Interrupt() has been called. Silent or dripping clients
  // therefore cannot hold back one that writes at once. When maxPending clients are being
  // read, the one idle the longest is dropped for a new one. Called by one thread only; do
  // not mix with Accept on the same server.
  std::optional<Received> Receive(const ReceiveLimits& limits,
                                  const std::function<bool(const PeerCredentials&)>& acceptPeer);

  // Wakes Accept, ReadAll and Receive now and makes every later call return at once. Any thread.
  void Interrupt();
  bool Interrupted() const;

 private:
  LocalSocketServer(LocalSocketAddress address, int listenFd, int wakeFd,
                    std::optional<FileLock> lock);
  // Polls fd (when >= 0) and the wake eventfd; 1 fd ready, 0 time-out, -1 interrupted.
  int WaitReadable(int fd, int timeoutMs) const;

  struct PendingRead {
    LocalConnection connection;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point lastActivity;
  };
  // Reads what the client has sent so far; true when the client is finished (result queued).
  bool ReadPending(PendingRead& pending, size_t maxBytes, bool pastDeadline);
  void AcceptPending(const ReceiveLimits& limits,
                     const std::function<bool(const PeerCredentials&)>& acceptPeer);

  LocalSocketAddress address_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  // File addresses: held while serving, so a stale socket file is safe to remove.
  std::optional<FileLock> lock_;
  // Receive's state: clients being read and finished results not yet handed out.
  std::vector<PendingRead> pending_;
  std::deque<Received> ready_;
  std::chrono::steady_clock::time_point acceptPausedUntil_{};
};

enum class SendStatus {
  kSent,
  kAbsent,        // nobody serves the address
  kBusy,          // the server's queue of waiting clients is full
  kPeerRefused,   // the server is not who acceptServer expects
  kError,
};

// Connects without waiting, lets acceptServer (when set) judge the server's credentials,
// writes all of data (a stalled server gives up after a few seconds) and closes.
SendStatus LocalSocketSend(const LocalSocketAddress& address, std::string_view data,
                           const std::function<bool(const PeerCredentials&)>& acceptServer = {},
                           int* error = nullptr);

}  // namespace vader::platform
