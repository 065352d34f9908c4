#include "update/service/ipc_pipe_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "ipc/install_dir.h"
#include "platform/files.h"
#include "platform/user_file.h"
#include "update/common/installer_validator.h"
#include "update/common/machine_folders.h"
#include "update/common/staged_installer.h"
#include "update/common/windows_helpers.h"

namespace vader {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

// A value that is neither an object nor null fails with the library's type error.
static void RequireObject(const json& j, const char* key) {
  if (!j.is_object()) (void)j.at(key);
}

void from_json(const json& j, UpdateInstallRequest::Body& body) {
  if (j.is_null()) return;
  RequireObject(j, "path");
  if (j.contains("path")) j.at("path").get_to(body.path);
  if (j.contains("version")) j.at("version").get_to(body.version);
  if (j.contains("hash")) j.at("hash").get_to(body.hash);
}

void from_json(const json& j, UpdateInstallRequest& request) {
  if (j.is_null()) return;
  RequireObject(j, "msgType");
  if (j.contains("msgType")) j.at("msgType").get_to(request.msgType);
  if (j.contains("body")) j.at("body").get_to(request.body);
}

void to_json(json& j, const UpdateInstallResponse& response) {
  j = json{{"msgType", response.msgType},
           {"body", {{"success", response.body.success}, {"errorText", response.body.errorText}}}};
}

std::string SerializeResponse(const UpdateInstallResponse& response) {
  return json(response).dump(-1, ' ', false, json::error_handler_t::replace);
}

void CleanupLegacyDirectories() {
  const fs::path legacy = GetMachineDataFolder() / "downloads";
  try {
    if (fs::exists(legacy)) {
      const auto removed = fs::remove_all(legacy);
      spdlog::info("{}: Deleted: {}, {}", "CleanupLegacyDirectories", removed, legacy.string());
    }
  } catch (const std::exception& e) {
    spdlog::error("{}: {}", "CleanupLegacyDirectories", e.what());
  }
}

void CopyRuntimeLibraries(const fs::path& serviceFolder, const fs::path& workFolder) {
  std::ifstream manifest(serviceFolder / kRuntimeLibrariesManifest);
  for (std::string name; std::getline(manifest, name);) {
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (name.empty() || name[0] == '#') continue;
    // Names only: the manifest cannot reach outside the service folder.
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
      Fail(fmt::format("Invalid runtime library name: {}", name));
    }
    const fs::path source = serviceFolder / name;
    if (!fs::is_regular_file(fs::symlink_status(source))) {
      Fail(fmt::format("Runtime library is not a file: {}", source.string()));
    }
    fs::copy_file(source, workFolder / name, fs::copy_options::overwrite_existing);
  }
}

fs::path CopyDesktopUpdateExecutable() {
  spdlog::info("{}: Copying VaderDesktopUpdate executable ...", "CopyDesktopUpdateExecutable");
  const fs::path serviceFolder = GetInstallDir();
  const fs::path source = serviceFolder / kDesktopUpdateExecutable;
  const fs::path workFolder = GetUpdateWorkFolder();
  std::string why;
  if (!EnsureOwnedFolder(GetMachineDataFolder(), kMachineFolderMode, &why) ||
      !EnsureOwnedFolder(workFolder, kMachineFolderMode, &why)) {
    spdlog::error("{}: {}", "CopyDesktopUpdateExecutable", why);
    Fail(fmt::format("No work directory: {}", workFolder.string()));
  }
  // Nothing of an earlier request stays where a root program is started and loads libraries.
  for (const auto& entry : fs::directory_iterator(workFolder)) fs::remove_all(entry.path());

  const fs::path destination = workFolder / kDesktopUpdateExecutable;
  if (!fs::copy_file(source, destination, fs::copy_options::overwrite_existing)) {
    Fail(fmt::format("{}: {}", "Unable to copy Desktop Update executable", source.string()));
  }
  CopyRuntimeLibraries(serviceFolder, workFolder);
  const fs::path toastSource = serviceFolder / kToastBundleFolder;
  const fs::path toastDestination = workFolder / kToastBundleFolder;
  spdlog::info("{}: Copying ToastWindow bundle. From: {}. To: {}", "CopyDesktopUpdateExecutable",
               toastSource.string(), toastDestination.string());
  fs::copy(toastSource, toastDestination,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return destination;
}

IpcPipeService::IpcPipeService() : IpcPipe(kIpcServerUpdateService) {
  spdlog::info("{}", "IpcPipeService");
}

IpcPipeService::~IpcPipeService() {
  spdlog::info("{}", "~IpcPipeService");
  // The reader calls our overrides: end it while they still exist.
  Stop();
  Join();
}

bool IpcPipeService::Run(const std::function<void()>& onServing) {
  CleanupLegacyDirectories();
  if (!Start()) {
    spdlog::error("{}: Pipe thread can't be started", "Run");
    return false;
  }
  spdlog::info("{}: Pipe thread started", "Run");
  if (onServing) onServing();
  Join();
  spdlog::info("{}: Pipe thread joined", "Run");
  return true;
}

void IpcPipeService::Shutdown() {
  spdlog::info("{}", "Shutdown");
  Stop();
}

void IpcPipeService::OnPipeDataReceived(std::string message) {
  spdlog::error("{}: a message without a known sender is not handled", "OnPipeDataReceived");
  (void)message;
  SendResponse(false, "Unknown sender");
}

fs::path IpcPipeService::StageInstaller(const std::string& path, const IpcPeer& peer,
                                        fs::path& stagingDir,
                                        platform::UniqueFd& stagedFd) {
  if (path.empty()) Fail(fmt::format("Installer file does not exist: {}", path));
  // Opened once, with the requester's rights: they learn nothing about files they cannot read.
  const platform::UserOpenResult opened = platform::OpenRegularFileAsUser(path, peer.uid, peer.gid);
  switch (opened.status) {
    case platform::UserOpenStatus::kOpened:
      break;
    case platform::UserOpenStatus::kMissing:
      Fail(fmt::format("Installer file does not exist: {}", path));
    case platform::UserOpenStatus::kNoAccess:
      Fail(fmt::format("Installer file cannot be read: {}", path));
    case platform::UserOpenStatus::kSymlink:
      Fail(fmt::format("Installer file is a symbolic link: {}", path));
    case platform::UserOpenStatus::kNotRegular:
      Fail(fmt::format("Installer file is not a regular file: {}", path));
    case platform::UserOpenStatus::kError:
      Fail(fmt::format("Installer file cannot be opened: {}. Error: {}", path,
                       windows::GetWindowsErrorText(opened.error)));
  }
  const platform::UniqueFd source(opened.fd);

  std::string why;
  if (!EnsureOwnedFolder(GetMachineDataFolder(), kMachineFolderMode, &why) ||
      !EnsureOwnedFolder(GetStagingFolder(), kStagingFolderMode, &why)) {
    spdlog::error("{}: {}", "OnPipeDataReceived", why);
    Fail(fmt::format("No staging directory: {}", GetStagingFolder().string()));
  }
  std::string folder = (GetStagingFolder() / "request-XXXXXX").string();
  int err = 0;
  if (!platform::MakeUniqueFolder(folder, &err)) {
    Fail(fmt::format("No staging directory: {}. Error: {}", folder,
                     windows::GetWindowsErrorText(err)));
  }
  stagingDir = folder;
  // The installer keeps its name: the updater tells installer kinds apart by it.
  const fs::path staged = stagingDir / fs::path(path).filename();
  stagedFd = platform::CreateNewFile(staged, 0700, &err);
  if (!stagedFd || !platform::CopyToEnd(source.Get(), stagedFd.Get(), &err) ||
      !platform::SyncFile(stagedFd.Get(), &err)) {
    Fail(fmt::format("Unable to stage the installer: {}. Error: {}", staged.string(),
                     windows::GetWindowsErrorText(err)));
  }
  return staged;
}

void IpcPipeService::OnPipeDataReceivedFrom(std::string message, const IpcPeer& peer) {
  fs::path stagingDir;
  platform::UniqueFd staged;
  try {
    spdlog::info("{}:'{}'", "OnPipeDataReceived", message);
    spdlog::info("{}: Request validation ...", "OnPipeDataReceived");
    const UpdateInstallRequest request = json::parse(message).get<UpdateInstallRequest>();
    if (request.msgType != 7) Fail("Unexpected message type");

    spdlog::info("{}: Checking the installer file ...", "OnPipeDataReceived");
    const fs::path stagedPath = StageInstaller(request.body.path, peer, stagingDir, staged);

    spdlog::info("{}: Checking the installer hash and signature ...", "OnPipeDataReceived");
    windows::InstallerValidator validator;
    if (!validator.IsHashValid(staged.Get(), stagedPath.string(), request.body.hash)) {
      Fail("Installer hash is invalid");
    }
    if (!validator.IsSignatureValid(staged.Get(), stagedPath.string(),
                                    windows::InstallerValidator::ExpectedPublisher())) {
      Fail("Installer signature is invalid");
    }
    spdlog::info("{}: Installer is valid", "OnPipeDataReceived");
    // The updater checks the staged copy against this before each attempt.
    std::string hashError;
    if (!RecordStagedHash(staged.Get(), stagedPath, &hashError)) {
      Fail("Unable to record the installer hash: " + hashError);
    }

    const fs::path updater = CopyDesktopUpdateExecutable();
    const std::vector<std::string> argv = {updater.string(), "--installerPath", stagedPath.string(),
                                           "--installerVersion", request.body.version};
    const std::string commandLine = windows::CommandLineText(argv);
    spdlog::info("{}: Starting VaderDesktopUpdate ... Command line: {}", "OnPipeDataReceived",
                 commandLine);
    if (!windows::Process::Create(argv, "")) {
      Fail(fmt::format("Unable to start process {}", commandLine));
    }
    spdlog::info("{}: VaderDesktopUpdate started", "OnPipeDataReceived");
    stagingDir.clear();  // the staged installer now belongs to the updater
    SendResponse(true, "Success");
    return;
  } catch (const std::exception& e) {
    spdlog::error("{}: {}", "OnPipeDataReceived", e.what());
    if (!stagingDir.empty()) {
      std::error_code ec;
      fs::remove_all(stagingDir, ec);
    }
    SendResponse(false, e.what());
  }
}

void IpcPipeService::SendResponse(bool success, const std::string& errorText) {
  UpdateInstallResponse response;
  response.body.success = success;
  response.body.errorText = errorText;
  Send(kIpcServerMainApp, SerializeResponse(response));
}

}  // namespace vader
