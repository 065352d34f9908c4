#pragma once
// The update service's endpoint (role 2): takes install requests (message 7) from any local
// user, checks the installer with that user's rights and answers that user's main app
// (message 8).
//
// Request flow: rate check per user -> parse -> type 7 -> version and installer kind the
// updater accepts -> a helper child opens the installer as the requesting user (no link, a
// regular file) and copies it, within a size and a time limit, into a fresh root-only staging
// folder -> hash and signature of the copy, on one descriptor -> the copy is cut to the signed
// payload -> empty the work folder and copy the updater, its listed libraries and the toast
// bundle into it -> start the updater with the staged payload -> reply. Any failure is answered
// with its text and the staging folder removed.
//
// Threads: the endpoint's reader thread calls OnPipeDataReceived* and only queues the request;
// a few worker threads handle requests, at most one per user at a time, so a slow or stalled
// request of one user never holds back another's. Installing (the work folder and the updater
// start) is done by one worker at a time. Run blocks the calling thread; Shutdown may be
// called from any thread.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/ipc_pipe.h"
#include "platform/files.h"

namespace vader {

struct UpdateInstallRequest {
  int msgType = 7;
  struct Body {
    std::string path;
    std::string version;
    std::string hash;
  } body;
};

struct UpdateInstallResponse {
  int msgType = 8;
  struct Body {
    bool success = false;
    std::string errorText;
  } body;
};

// Keys absent keep their defaults; a key of the wrong JSON type throws the library's error.
// msgType must be a JSON integer within int.
void from_json(const nlohmann::json& j, UpdateInstallRequest::Body& body);
void from_json(const nlohmann::json& j, UpdateInstallRequest& request);
void to_json(nlohmann::json& j, const UpdateInstallResponse& response);

// The reply as sent: compact, keys sorted, invalid UTF-8 replaced so it can never throw.
std::string SerializeResponse(const UpdateInstallResponse& response);

// Names in the service folder (the folder of the service's program, or VADER_INSTALL_DIR).
inline constexpr const char* kDesktopUpdateExecutable = "VaderDesktopUpdate";
inline constexpr const char* kToastBundleFolder = "ToastWindow";
// One file name a line: the shared libraries the updater needs beside it.
inline constexpr const char* kRuntimeLibrariesManifest = "VaderDesktopUpdate.libs";

// The service's limits on staging, from the machine key "SOFTWARE\VaderCorp\Vader" (values
// "InstallerSizeLimitMB" and "StagingTimeLimitSeconds"), defaults where a value is missing or
// zero, or when the key could have been written by someone other than root.
struct StagingSettings {
  // A full installer of the suite is a few hundred MB; four times that leaves room to grow
  // while one request can never fill the disk.
  uint64_t maxInstallerBytes = 2048ull * 1024 * 1024;
  // Opening and copying that much from a local disk takes well under a minute; a file that
  // takes longer is on a stalled or hostile file system.
  std::chrono::milliseconds timeLimit{std::chrono::seconds(120)};

  static StagingSettings FromMachineKey();
};

// Requests one user may make: a burst of `burst`, then one every `interval`. A main app sends
// one request per update; a user above this is flooding the service and its log.
class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  RequestBudget(double burst, std::chrono::milliseconds interval)
      : burst_(burst), interval_(interval) {}
  // Takes one request from `uid`'s budget; false when none is left.
  bool Take(uid_t uid, Clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  double burst_;
  std::chrono::milliseconds interval_;
  std::map<uid_t, Bucket> buckets_;
};

// Removes <machine data>/downloads, an old download folder; errors are logged and ignored.
void CleanupLegacyDirectories();
// Empties the work folder, copies the updater, its libraries and the toast bundle into it and
// returns the updater's path there. Throws with the texts the main app is told.
std::filesystem::path CopyDesktopUpdateExecutable();
// Copies the files named in the manifest (plain file names, regular files) into workFolder.
void CopyRuntimeLibraries(const std::filesystem::path& serviceFolder,
                          const std::filesystem::path& workFolder);

class IpcPipeService : public IpcPipe {
 public:
  // Requests handled at the same time; more wait in the queue up to kMaxQueuedRequests.
  static constexpr size_t kWorkers = 4;
  static constexpr size_t kMaxQueuedRequests = 16;
  // Per user: 60 at once, then one every 2 s. A main app sends one request per update; at
  // this rate a flood adds about 1 KB of log every 2 s.
  static constexpr double kRequestBurst = 60;
  static constexpr std::chrono::milliseconds kRequestInterval{2000};

  IpcPipeService();
  ~IpcPipeService() override;

  // Cleans up, serves the endpoint and blocks until Shutdown. `onServing` runs once the
  // endpoint accepts clients. False when the endpoint could not be started.
  bool Run(const std::function<void()>& onServing = {});
  void Shutdown();

  // A message whose sender is unknown is refused: the installer is opened with the sender's
  // rights, and the reply goes to the sender's own app, so without them there is nothing safe
  // to do.
  void OnPipeDataReceived(std::string message) override;
  void OnPipeDataReceivedFrom(std::string message, const IpcPeer& peer) override;

  // One reply to the main app of `requester`, only to a process of that user; no retry, lost
  // when that app does not listen.
  virtual void SendResponse(uid_t requester, bool success, const std::string& errorText);

 private:
  struct Job {
    std::string message;
    IpcPeer peer;
  };
  void WorkerLoop();
  // Handles one request; returns the reply's text (success when "Success").
  std::string HandleRequest(const std::string& message, const IpcPeer& peer, bool& success);
  // Copies the user's file to `staged` (made here, left open in stagedFd); throws with the
  // reply text.
  void StageInstaller(const std::string& path, const IpcPeer& peer,
                      const std::filesystem::path& staged, platform::UniqueFd& stagedFd);
  // Stops the endpoint, cancels copies in progress and lets the workers end; any thread.
  void RequestStop();
  void StopWorkers();

  // Start against Shutdown: the endpoint is never stopped while it is being started.
  std::mutex runMutex_;
  bool shutdownRequested_ = false;
  // Readable once shutting down: cancels a copy in progress.
  platform::UniqueFd cancelFd_;

  // The reader's state: the budget per user, and the refusals not yet logged.
  RequestBudget budget_{kRequestBurst, kRequestInterval};
  std::map<uid_t, uint64_t> refusedUnlogged_;

  // Queued requests and the users with a request queued or in progress. Held only to queue
  // and take jobs; never while a request is handled.
  std::mutex jobsMutex_;
  std::condition_variable jobsCv_;
  std::deque<Job> jobs_;
  std::set<uid_t> busyUsers_;
  size_t inProgress_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;

  // One install at a time: the work folder is emptied and filled for each.
  std::mutex installMutex_;

  // The room on the staging file system that copies in progress may still fill.
  std::mutex stagingMutex_;
  uint64_t stagingReserved_ = 0;
};

}  // namespace vader
