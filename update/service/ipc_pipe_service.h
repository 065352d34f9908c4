#pragma once
// The update service's endpoint (role 2): takes install requests (message 7) from any local
// user, checks the installer with that user's rights and answers the main app (message 8).
//
// Request flow: parse -> type 7 -> open the installer as the requesting user (no link, a
// regular file) -> copy it through that descriptor into a fresh root-only staging folder ->
// hash and signature of the copy, on one descriptor -> empty the work folder and copy the
// updater, its listed libraries and the toast bundle into it -> start the updater with the
// staged copy -> reply. Any failure is answered with its text and the staging folder removed.
//
// Threads: OnPipeDataReceived* run on the endpoint's reader thread, one request at a time;
// Run blocks the calling thread; Shutdown may be called from any thread.
#include <filesystem>
#include <functional>
#include <string>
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
  IpcPipeService();
  ~IpcPipeService() override;

  // Cleans up, serves the endpoint and blocks until Shutdown. `onServing` runs once the
  // endpoint accepts clients. False when the endpoint could not be started.
  bool Run(const std::function<void()>& onServing = {});
  void Shutdown();

  // A message whose sender is unknown is refused: the installer is opened with the sender's
  // rights, so without them there is nothing safe to do.
  void OnPipeDataReceived(std::string message) override;
  void OnPipeDataReceivedFrom(std::string message, const IpcPeer& peer) override;

  // One reply to the main app, no retry; lost when the main app does not listen.
  virtual void SendResponse(bool success, const std::string& errorText);

 private:
  // Returns the staged installer's path; throws with the reply text.
  std::filesystem::path StageInstaller(const std::string& path, const IpcPeer& peer,
                                       std::filesystem::path& stagingDir,
                                       platform::UniqueFd& stagedFd);
};

}  // namespace vader
