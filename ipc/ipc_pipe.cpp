#include "ipc/ipc_pipe.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "ipc/install_dir.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/local_socket.h"
#include "platform/locations.h"
#include "platform/process.h"

extern char** environ;

namespace vader {

namespace {

using namespace std::chrono_literals;

// A client writes its message at once; one that takes longer must not hold the reader.
constexpr auto kReadTimeout = 5s;
// Clients read at the same time. Any local user may connect to the update service, so a few
// silent clients must not hold back a real sender; 64 clients cost at most 64 x 64 KiB of
// buffers, and beyond that the longest idle one makes room.
constexpr size_t kMaxPendingClients = 64;
constexpr int kSendRetryAttempts = 4;
constexpr auto kSendRetryPause = 100ms;

bool IsRole(int server) { return server >= 0 && server <= 4; }

bool IsFileRole(int server) { return server == kIpcServerUpdateService; }

// The user-side roles' names carry the user's uid; the update service has one file socket.
platform::LocalSocketAddress PipeAddress(int server, uid_t user) {
  const std::string id = IpcPipe::GetServerId(server);
  if (IsFileRole(server)) {
    return platform::LocalSocketAddress::File(platform::ServiceSocketDir() / (id + ".sock"));
  }
  return platform::LocalSocketAddress::Abstract(platform::UserSocketNamespace(user) + ".pipe." + id);
}

platform::LocalSocketAddress PipeAddress(int server) {
  return PipeAddress(server, platform::EffectiveUserId());
}

std::string MutexName(int server, uid_t user) {
  return platform::UserSocketNamespace(user) + ".mutex." + IpcPipe::GetServerId(server);
}

std::string MutexName(int server) { return MutexName(server, platform::EffectiveUserId()); }

// The folder of the update service's socket: made when missing, never writable by others.
// Listen refuses a folder that is not ours alone.
bool PrepareServiceFolder(const std::filesystem::path& dir) {
  if (!platform::EnsureDir(dir)) return false;
  namespace fs = std::filesystem;
  // A folder of another owner or a link is left as it is; Listen judges it.
  platform::SetOwnFolderMode(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  return true;
}

// Abstract names are shared by every user of the machine: write only to a server of our own
// user (root writes to the user's programs); the update service runs as root.
bool IsServerTrusted(int server, const platform::PeerCredentials& peer) {
  const uid_t self = platform::EffectiveUserId();
  if (self == 0 || peer.uid == self) return true;
  return IsFileRole(server) && peer.uid == 0;
}

// This process's environment, naming it as the starter: a companion whose parent is another
// process was adopted after its starter ended, and closes at once (its parent watcher).
std::vector<std::string> StartedProgramEnvironment() {
  const std::string entry = std::string(platform::kStarterPidVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind(entry, 0) != 0) env.emplace_back(*e);
  }
  env.push_back(entry + std::to_string(::getpid()));
  return env;
}

std::mutex& InstanceTableMutex() {
  static std::mutex m;
  return m;
}

std::map<int, platform::InstanceLock>& InstanceTable() {
  static std::map<int, platform::InstanceLock> table;
  return table;
}

}  // namespace

IpcPipe::IpcPipe(int ownServer) : ownServer_(ownServer) {}

IpcPipe::~IpcPipe() {
  if (reader_.joinable()) {
    Stop();
    reader_.join();
  }
  pipe_.reset();
  onParentExit = nullptr;
}

void IpcPipe::OnPipeDataReceivedFrom(std::string message, const IpcPeer& /*peer*/) {
  OnPipeDataReceived(std::move(message));
}

bool IpcPipe::Start() {
  if (pipe_ || reader_.joinable()) return false;
  if (!IsRole(ownServer_)) {
    spdlog::error("IpcPipe::Start: role {} has no endpoint", ownServer_);
    return false;
  }
  const platform::LocalSocketAddress address = PipeAddress(ownServer_);
  if (IsFileRole(ownServer_) &&
      !PrepareServiceFolder(std::filesystem::path(address.name).parent_path())) {
    spdlog::error("IpcPipe::Start: cannot prepare the folder of {}", address.ToString());
    return false;
  }
  int err = 0;
  pipe_ = platform::LocalSocketServer::Listen(address, &err);
  if (!pipe_) {
    spdlog::error("IpcPipe::Start: cannot serve {}: {}", address.ToString(), std::strerror(err));
    return false;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void IpcPipe::Stop() {
  if (running_.exchange(false) && pipe_) pipe_->Interrupt();
}

void IpcPipe::Join() {
  if (reader_.joinable()) reader_.join();
}

void IpcPipe::ReadLoop() {
  const platform::ReceiveLimits limits{kMaxIpcMessageSize, kReadTimeout, kMaxPendingClients};
  const auto allowed = [this](const IpcPeer& peer) { return IsSenderAllowed(ownServer_, peer); };
  while (running_.load()) {
    std::optional<platform::Received> received = pipe_->Receive(limits, allowed);
    if (!received) return;  // stopped
    const IpcPeer& peer = received->peer;
    switch (received->status) {
      case platform::ReceiveStatus::kMessage:
        break;
      case platform::ReceiveStatus::kRefused:
        spdlog::warn("IpcPipe: refused a message to {} from uid {} pid {}", GetPipeName(ownServer_),
                     static_cast<long>(peer.uid), static_cast<long>(peer.pid));
        continue;
      case platform::ReceiveStatus::kTooLarge:
        spdlog::error("IpcPipe: dropped a message of more than {} bytes from pid {}",
                      kMaxIpcMessageSize, static_cast<long>(peer.pid));
        continue;
      case platform::ReceiveStatus::kTimedOut:
        spdlog::warn("IpcPipe: dropped a connection from pid {} that did not send its message in time",
                     static_cast<long>(peer.pid));
        continue;
      case platform::ReceiveStatus::kDropped:
        spdlog::warn("IpcPipe: dropped an idle connection from pid {}: {} clients are waiting",
                     static_cast<long>(peer.pid), kMaxPendingClients);
        continue;
      case platform::ReceiveStatus::kError:
        spdlog::warn("IpcPipe: reading a message from pid {} failed: {}",
                     static_cast<long>(peer.pid), std::strerror(received->error));
        continue;
    }
    if (received->data.empty()) continue;  // a client that connected and wrote nothing
    try {
      OnPipeDataReceivedFrom(std::move(received->data), peer);
    } catch (const std::exception& e) {
      spdlog::error("IpcPipe: handling a message failed: {}", e.what());
    } catch (...) {
      spdlog::error("IpcPipe: handling a message failed");
    }
  }
}

bool IpcPipe::Send(int server, std::string message) {
  if (message.empty()) return true;
  if (message.size() > kMaxIpcMessageSize) {
    spdlog::error("IpcPipe::Send: message of {} bytes to role {} refused, the limit is {} bytes",
                  message.size(), server, kMaxIpcMessageSize);
    return false;
  }
  if (!IsRole(server)) return false;
  int err = 0;
  const auto status = platform::LocalSocketSend(
      PipeAddress(server), message,
      [server](const platform::PeerCredentials& peer) { return IsServerTrusted(server, peer); },
      &err);
  if (status == platform::SendStatus::kPeerRefused) {
    spdlog::warn("IpcPipe::Send: {} is served by another user; message not sent",
                 GetPipeName(server));
  } else if (status == platform::SendStatus::kError) {
    spdlog::warn("IpcPipe::Send: writing to {} failed: {}", GetPipeName(server),
                 std::strerror(err));
  }
  return status == platform::SendStatus::kSent;
}

bool IpcPipe::SendToUser(int server, uid_t user, std::string message) {
  if (message.empty()) return true;
  if (message.size() > kMaxIpcMessageSize || !IsRole(server) || IsFileRole(server)) return false;
  int err = 0;
  const auto status = platform::LocalSocketSend(
      PipeAddress(server, user), message,
      [user](const platform::PeerCredentials& peer) { return peer.uid == user; }, &err);
  if (status == platform::SendStatus::kPeerRefused) {
    spdlog::warn("IpcPipe::SendToUser: {} is not served by uid {}; message not sent",
                 GetPipeName(server, user), static_cast<long>(user));
  } else if (status == platform::SendStatus::kError) {
    spdlog::warn("IpcPipe::SendToUser: writing to {} failed: {}", GetPipeName(server, user),
                 std::strerror(err));
  }
  return status == platform::SendStatus::kSent;
}

bool IpcPipe::SendByStarting(int server, std::string message) {
  std::string workingDirectory;
  const std::string path = GetServerAppPath(server, workingDirectory);
  if (path.empty()) return false;
  // The message travels as one argument: it must be whole and fit in one.
  if (message.find('\0') != std::string::npos || message.size() > kMaxIpcMessageSize) {
    spdlog::error("IpcPipe::SendByStarting: message of {} bytes cannot be passed to {}",
                  message.size(), path);
    return false;
  }
  platform::ProcessOptions options;
  options.workingDir = workingDirectory;
  options.newSession = true;
  options.environment = StartedProgramEnvironment();
  std::string error;
  auto process = platform::Process::Start({path, message}, options, &error);
  if (!process) {
    spdlog::error("IpcPipe::SendByStarting: {}", error);
    return false;
  }
  process->Detach();  // runs on; reaped in the background when it ends
  return true;
}

bool IpcPipe::SendOrStart(int server, std::string message, bool start) {
  if (Send(server, message)) return true;
  if (!start) return false;
  // The message is its own argument, so it needs no quoting.
  return SendByStarting(server, std::move(message));
}

void IpcPipe::SendWithRetry(int server, std::string message) {
  for (int attempt = 0; attempt < kSendRetryAttempts; ++attempt) {
    if (Send(server, message)) return;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kSendRetryPause);
  }
}

bool IpcPipe::CheckSingleInstance(int server, std::string commandLine) {
  return CheckSingleInstanceAs(server, platform::EffectiveUserId(), std::move(commandLine));
}

bool IpcPipe::CheckSingleInstanceOf(int server, uid_t user) { return CheckSingleInstanceAs(server, user, ""); }

bool IpcPipe::CheckSingleInstanceAs(int server, uid_t user, std::string commandLine) {
  platform::InstanceLock::Status status = platform::InstanceLock::Status::kFailed;
  int err = 0;
  std::optional<platform::InstanceLock> lock =
      platform::InstanceLock::TryAcquire(MutexName(server, user), &status, &err);
  if (status == platform::InstanceLock::Status::kHeld) {
    if (!commandLine.empty()) {
      IpcPipe client(server);
      client.SendWithRetry(server, std::move(commandLine));
    }
    return true;
  }
  if (!lock) {
    spdlog::error("IpcPipe::CheckSingleInstance: no lock @{}: {}", MutexName(server, user),
                  std::strerror(err));
    return true;
  }
  std::lock_guard<std::mutex> guard(InstanceTableMutex());
  InstanceTable().insert_or_assign(server, std::move(*lock));
  return false;
}

void IpcPipe::ReleaseInstanceMutex(int server) {
  std::lock_guard<std::mutex> guard(InstanceTableMutex());
  InstanceTable().erase(server);
}

std::string IpcPipe::GetServerId(int server) {
  switch (server) {
    case kIpcServerMainApp:
      return "fc94132a6b434d798b113963ea82f9a2";
    case kIpcServerToastWindow:
      return "b570b7442b014ba8ae136e33eaabfd5d";
    case kIpcServerUpdateService:
      return "363207dca2fa44e7817d0fe5d2d09152";
    case kIpcServerWidget:
      return "a3ed33d9f88b4d6aa0d49f720a6c975e";
    case kIpcServerPersonalisation:
      return "bb3d4370f06345dda000617da4c9ef76";
    default:
      return "InvalidServer";
  }
}

std::string IpcPipe::GetPipeName(int server) { return PipeAddress(server).ToString(); }

std::string IpcPipe::GetPipeName(int server, uid_t user) { return PipeAddress(server, user).ToString(); }

std::string IpcPipe::GetMutexName(int server) { return "@" + MutexName(server); }

std::string IpcPipe::GetServerAppPath(int server, std::string& workingDirectory) {
  const char* relative = nullptr;
  switch (server) {
    case kIpcServerToastWindow:
      relative = "ToastWindow/VaderToastWindow";
      break;
    case kIpcServerWidget:
      relative = "Widget/VaderWidget";
      break;
    case kIpcServerPersonalisation:
      relative = "Personalisation/VaderPersonalisation";
      break;
    default:
      return {};
  }
  const std::filesystem::path folder = GetInstallDir();
  if (folder.empty()) return {};
  workingDirectory = folder.string();
  return (folder / relative).string();
}

bool IpcPipe::IsSenderAllowed(int server, const IpcPeer& peer, uid_t self) {
  if (peer.uid == static_cast<uid_t>(-1)) return false;  // the kernel did not say who it is
  switch (server) {
    case kIpcServerUpdateService:
      return true;
    case kIpcServerMainApp:
    case kIpcServerToastWindow:
      // Root too: the update service's answer, the updater's toast messages.
      return peer.uid == self || peer.uid == 0;
    default:
      return peer.uid == self;
  }
}

}  // namespace vader
