#pragma once
// The inter-app endpoint every program carries: the server of its own role (read on a thread
// of its own), a client that writes single messages to other roles, the single-instance lock
// of a role, and the start of a companion program that is not running.
//
// Linux form: a role's endpoint is a local stream socket (abstract name for the user
// programs, a socket file in a root-owned folder for the update service); one connection
// carries one whole message of at most kMaxIpcMessageSize bytes; the server checks who sent it.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ipc/ipc_message.h"
#include "platform/files.h"
#include "platform/local_socket.h"

namespace vader {

// Largest message a connection carries; senders refuse longer ones.
inline constexpr size_t kMaxIpcMessageSize = 64 * 1024;

// The sender of a received message, as the kernel reports it.
using IpcPeer = platform::PeerCredentials;

class IpcPipeBase {
 public:
  virtual ~IpcPipeBase() = default;
  // Called on the reader thread with each message read from the own endpoint.
  virtual void OnPipeDataReceived(std::string message) { (void)message; }
  virtual bool Send(int server, std::string message) = 0;
  virtual bool SendByStarting(int server, std::string message) = 0;
  virtual bool Start() = 0;
  virtual void Join() = 0;
  virtual void Stop() = 0;
};

class IpcPipe : public IpcPipeBase {
 public:
  explicit IpcPipe(int ownServer);
  // Stops and joins the reader, then releases onParentExit. A derived class whose
  // OnPipeDataReceived uses its own members should Stop and Join in its own destructor.
  ~IpcPipe() override;
  IpcPipe(const IpcPipe&) = delete;
  IpcPipe& operator=(const IpcPipe&) = delete;

  // With the sender's credentials; by default hands the message to OnPipeDataReceived.
  // The update service overrides this to act with the rights of the requesting user.
  virtual void OnPipeDataReceivedFrom(std::string message, const IpcPeer& peer);

  // Creates the own endpoint and the reader thread; false when the endpoint cannot be made
  // (for example when another process already serves the role).
  bool Start() override;
  void Stop() override;
  void Join() override;

  // One message to a role's endpoint: true when written, and for an empty message. Never
  // waits for a busy or absent endpoint; refuses messages over kMaxIpcMessageSize.
  bool Send(int server, std::string message) override;
  // One message to the endpoint of `server` that belongs to `user` (a user-side role), written
  // only when the process serving it runs as that user: root answers a request this way, and
  // no other user can take the reply. Never waits, like Send.
  bool SendToUser(int server, uid_t user, std::string message);
  // Starts the program of role 1, 3 or 4 with the message as its only argument.
  bool SendByStarting(int server, std::string message) override;
  bool SendOrStart(int server, std::string message, bool start);
  // Up to 4 attempts of Send, 100 ms apart.
  void SendWithRetry(int server, std::string message);

  // Takes the role's single-instance lock. True: another instance runs (the command line has
  // been forwarded to it, unless empty) or no lock could be made; false: this process owns it.
  static bool CheckSingleInstance(int server, std::string commandLine);
  // The same lock under the name of `user`'s programs, forwarding nothing: the updater running
  // as root keeps the console user's main app from starting while it installs.
  static bool CheckSingleInstanceOf(int server, uid_t user);
  // Gives up a lock taken by CheckSingleInstance; nothing when none is kept.
  static void ReleaseInstanceMutex(int server);

  static std::string GetServerId(int server);
  // "@<namespace>.u<uid>.pipe.<id>" (abstract socket) of this process's user, or the socket
  // file for the update service.
  static std::string GetPipeName(int server);
  // The same for the programs of `user` (the update service answers a requester's own role).
  static std::string GetPipeName(int server, uid_t user);
  // "@<namespace>.u<uid>.mutex.<id>".
  static std::string GetMutexName(int server);
  // Program of role 1, 3 or 4 in the install folder; workingDirectory = the install folder.
  // Empty for other roles.
  static std::string GetServerAppPath(int server, std::string& workingDirectory);
  static int GetMessageTarget(std::string_view message) { return RouteIpcMessage(message); }

  // Whether a sender may write to the endpoint of `server`: the same user; root as well for
  // the main app and the toast window; anyone for the update service.
  static bool IsSenderAllowed(int server, const IpcPeer& peer) { return IsSenderAllowed(server, peer, platform::EffectiveUserId()); }
  // The same rule for an endpoint owned by `self`.
  static bool IsSenderAllowed(int server, const IpcPeer& peer, uid_t self);

  int OwnServer() const { return ownServer_; }

 protected:
  // Set by the companions' parent watcher; released by the destructor.
  std::function<void()> onParentExit;

 private:
  void ReadLoop();
  static bool CheckSingleInstanceAs(int server, uid_t user, std::string commandLine);

  int ownServer_;
  std::unique_ptr<platform::LocalSocketServer> pipe_;
  std::thread reader_;
  std::atomic<bool> running_{true};
};

}  // namespace vader
