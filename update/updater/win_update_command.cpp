/*
 * Runs one staged installer, retrying on failure, then cleans up and starts the main app. Execute
 * holds back the main app, checks the request, has a first root run record a recovery task and an
 * attempt count, and calls LaunchInstaller until it succeeds or the attempts run out. A scheduled
 * run after a restart carries on from the stored count. Failures during the install come as
 * exceptions, which Execute turns into result 1 before the shared clean-up. requestLockFd_ and
 * installerLeftRunning_ carry the folder lock and the time-out between the two methods.
 */
#include "update/updater/win_update_command.h"

#include <fcntl.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ipc/ipc_pipe.h"
#include "platform/files.h"
#include "platform/locations.h"
#include "update/common/service_control.h"
#include "update/common/staged_installer.h"
#include "update/common/user_session.h"
#include "update/common/windows_helpers.h"
#include "update/updater/auto_update_task_scheduler.h"
#include "update/updater/toast_notification.h"

namespace fs = std::filesystem;

namespace vader {

namespace {

// Without an override the default stays. The cast truncates: 1500 ms put into a field of whole
// seconds becomes 1 s.
template <typename Duration>
void FromEnv(const char* name, Duration& value) {
  if (const auto ms = platform::UpdateTimingOverride(name)) {
    value = std::chrono::duration_cast<Duration>(*ms);
  }
}

// Exit codes of a successful install. A Linux exit status keeps 8 bits, so "success, restart
// required" (3010) arrives as 3010 & 0xFF.
bool IsSuccessCode(uint32_t code) { return code == 0 || code == 3010 || code == (3010u & 0xFFu); }

// The ".msi" runner: the machine key's "InstallerRunner", else "msiexec" on PATH. The runner
// is run as root: one named by a key that others could have written is refused.
std::string InstallerRunner() {
  windows::Registry key(platform::KeyRoot::kLocalMachine, windows::kSuiteRegistryKey,
                        platform::kKeyRead);
  std::string runner;
  // A closed key, a missing value and an empty one all mean the default; nothing from the key is
  // used then, so its protection is not checked.
  if (!key.IsOpen() || !key.GetStringValue("InstallerRunner", runner) || runner.empty()) {
    return "msiexec";
  }
  std::string why;
  if (!key.IsProtected(&why)) {
    throw std::runtime_error("The installer runner is not trusted: " + why);
  }
  return runner;
}

// The name is made anew for each launch, so attempts in different seconds get separate logs. The
// stamp is 19 characters for a four-digit year and fits the buffer.
std::string InstallerLogPath(const std::string& logsDir) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &local);
  return (fs::path(logsDir) / (std::string("Vader.Autoupdate.Installer_") + stamp + ".log")).string();
}

}  // namespace

// Fields not listed here, such as lockTries and attemptPause, keep their defaults.
UpdateRunTimings UpdateRunTimings::FromEnvironment() {
  UpdateRunTimings t;
  FromEnv("LOCK_INTERVAL", t.lockRetryInterval);
  FromEnv("WAIT_SLICE", t.waitSlice);
  FromEnv("TIME_LIMIT", t.installerTimeLimit);
  FromEnv("DELETE_INTERVAL", t.deleteRetryInterval);
  FromEnv("SERVICE_POLL", t.servicePollInterval);
  return t;
}

WinUpdateCommand::WinUpdateCommand(std::string exePath, std::string logsDir, bool scheduled,
                                   std::string installerPath, std::string installerVersion,
                                   UpdateRunTimings timings)
    : exePath_(std::move(exePath)),
      logsDir_(std::move(logsDir)),
      scheduled_(scheduled),
      installerPath_(std::move(installerPath)),
      installerVersion_(std::move(installerVersion)),
      timings_(timings) {
  spdlog::info("{}", "vader::WinUpdateCommand::WinUpdateCommand");
}

WinUpdateCommand::~WinUpdateCommand() { spdlog::info("{}", "vader::WinUpdateCommand::~WinUpdateCommand"); }

// Tries to take the main app's single-instance name for that user, so that an app started
// meanwhile finds it in use. A false answer from the probe means this process now holds the name,
// until Execute releases it.
void WinUpdateCommand::LockMainApp() {
  constexpr const char* kName = "vader::WinUpdateCommand::LockMainApp";
  spdlog::info("{}: Locking main app ...", kName);
  // Lock names are per user: as root, the main app to hold back is the console user's.
  uid_t user = platform::EffectiveUserId();
  if (user == 0) {
    if (auto session = windows::UserToken::ForActiveSessionUser()) user = session->Uid();
  }
  for (int attempt = 1; attempt <= timings_.lockTries; ++attempt) {
    // The probe forwards nothing to a running main app.
    if (!IpcPipe::CheckSingleInstanceOf(kIpcServerMainApp, user)) {
      spdlog::info("{}: Locked main app ...", kName);
      return;
    }
    std::this_thread::sleep_for(timings_.lockRetryInterval);
  }
  // Running out of tries does not stop the update: the method returns normally after about
  // lockTries times lockRetryInterval.
  spdlog::warn("{}: Unable to lock main app.", kName);
  spdlog::info("{}: Locked main app ...", kName);
}

int WinUpdateCommand::Execute() {
  constexpr const char* kName = "vader::WinUpdateCommand::Execute";
  spdlog::info("{}: Scheduled: {}, Version: {}, Path:: {}", kName, scheduled_, installerVersion_,
               installerPath_);
  LockMainApp();

  auto token = windows::UserToken::ForCurrentProc();
  if (!token) {
    spdlog::error("{}: {}", kName, "Unable to get user toke");
    return -1;
  }
  const bool isSystem = token->IsSystem();
  auto toast = std::make_unique<windows::ToastNotification>(
      fs::path(exePath_).parent_path().string(), isSystem);
  auto scheduler = std::make_unique<windows::AutoUpdateTaskScheduler>(kRecoveryTaskName);

  int result = 1;
  // These two live outside the try because the clean-up after it needs them on the failure path
  // too.
  std::unique_ptr<windows::Registry> key;
  platform::UniqueFd requestLock;
  try {
    key = std::make_unique<windows::Registry>(platform::KeyRoot::kLocalMachine,
                                              windows::kSuiteRegistryKey, platform::kKeyReadWrite);
    // Opening for writing fails without write rights, as the registry's would.
    if (!key->IsOpen() || !platform::CanWrite(key->FilePath())) {
      throw std::runtime_error("Unable to open registry key");
    }

    // Both values reach a root run later through the task: refuse them before storing.
    if (!IsValidInstallerVersion(installerVersion_)) {
      throw std::runtime_error("Invalid installer version: " + installerVersion_);
    }
    if (!IsInStagingFolder(installerPath_)) {
      throw std::runtime_error("Installer is not in the staging folder: " + installerPath_);
    }
    // Held for the run, so a service that starts meanwhile leaves the folder alone.
    requestLock = LockRequestFolder(installerPath_);
    if (!requestLock) spdlog::warn("{}: the request folder of {} is not locked", kName, installerPath_);
    // A borrowed copy for LaunchInstaller; requestLock stays the owner, so both are cleared
    // together at the end.
    requestLockFd_ = requestLock.Get();

    // Only a first run by root starts the count afresh. A scheduled run must not: if one failed
    // attempt was stored before a restart, it reads 1 and goes on with attempt 2.
    if (!scheduled_ && isSystem) {
      scheduler->CreateTask(exePath_, {"--scheduler", "--installerPath", installerPath_,
                                       "--installerVersion", installerVersion_});
      key->SetIntValue("ReinstallAttemptCount", 0);
      key->SetStringValue("ReinstallUpdateVersion", installerVersion_);
    }
    uint32_t counter = 0;
    key->GetIntValue("ReinstallAttemptCount", counter);
    toast->Show();

    bool installed = false;
    // A stored count already at the limit skips the loop, and the run ends as failed without
    // launching anything.
    while (counter < kMaxInstallAttempts) {
      ++counter;
      spdlog::info("{}: Trying to run update installer, attempt: {}", kName, counter);
      // A failing exit code is retried, but an exception from here leaves the loop for good.
      const int code = LaunchInstaller(installerPath_, logsDir_, scheduled_);
      spdlog::info("{}: Installer completed with code: {}", kName, code);
      // 3010 is 0xBC2, so its low byte is 0xC2, and a runner that exits with 3010 is seen as 194.
      if (IsSuccessCode(static_cast<uint32_t>(code))) {
        key->DeleteValue("ReinstallAttemptCount");
        key->DeleteValue("ReinstallUpdateVersion");
        DeleteInstallerFile(installerPath_);
        result = 0;
        installed = true;
        break;
      }
      // Stored before the pause, so a restart during it does not lose the attempt.
      key->SetIntValue("ReinstallAttemptCount", counter);
      std::this_thread::sleep_for(timings_.attemptPause);
    }
    if (!installed) {
      spdlog::info("{}: Rolling back to previous app. version ...", kName);
      StartUpdateService();
      result = 1;
    }
  } catch (const std::exception& e) {
    spdlog::error("{}: Failed: {}", kName, e.what());
    // The exception may come from before or after the service was stopped, so the start is asked
    // for in both cases.
    StartUpdateService();
    result = 1;
  }

  key.reset();
  spdlog::info("{}: Update status: {}. Closing toast window ...", kName, result);
  toast->Close();
  // Must come before StartApp, or the new main app would find its single-instance name still held.
  IpcPipe::ReleaseInstanceMutex(kIpcServerMainApp);
  spdlog::info("{}: Released main app mutex ...", kName);
  spdlog::info("{}: Deleting scheduled task ...", kName);
  // Deleted after a failure too: the task is left for a run that never got this far, such as one
  // cut off by a restart.
  scheduler->DeleteTask();
  // Whatever the outcome, the staged copy is not needed any more: nothing else removes it.
  if (!installerLeftRunning_ && IsInStagingFolder(installerPath_)) {
    // The folder test is repeated because the run may have failed on that very test, and a path
    // outside staging must not be removed.
    std::string error;
    if (!RemoveRequestFolder(installerPath_, &error)) {
      spdlog::error("{}: cannot remove the request folder of {}: {}", kName, installerPath_, error);
    }
  }
  // Kept until the folder has been dealt with, since StartUpdateService may already have the
  // service running again.
  requestLock.Reset();
  requestLockFd_ = -1;
  StartApp();
  scheduler.reset();
  toast.reset();
  token.reset();
  return result;
}

// Returns the installer's exit code, whatever it is, and throws when it gets none: a refused file,
// a failed start or a time-out.
int WinUpdateCommand::LaunchInstaller(const std::string& installerPath, const std::string& logsDir,
                                      bool scheduled) {
  constexpr const char* kName = "vader::WinUpdateCommand::LaunchInstaller";
  spdlog::info("{}: By scheduler: {}. Installer path: {}", kName, scheduled, installerPath);
  if (!fs::exists(installerPath)) {
    throw std::runtime_error(fmt::format("{}: Installer does not exist: {}", kName, installerPath));
  }
  // Case-sensitive, as the installer names are made.
  const std::string extension = fs::path(installerPath).extension().string();
  std::vector<std::string> argv;
  if (extension == ".exe") {
    argv = {installerPath, "/qn"};
  } else if (extension == ".msi") {
    // Paths keep their '/' here; the runner takes each argument as it is.
    argv = {InstallerRunner(), "/q", "/i", installerPath, "/l*v", InstallerLogPath(logsDir)};
  } else {
    throw std::runtime_error(
        fmt::format("{}: Invalid File Extension for path: {}", kName, installerPath));
  }
  // Recovery runs included: only an unchanged, signed, staged installer is run as root.
  VerifyStagedInstaller(installerPath);

  // The checks above come first, so a refused installer leaves the service running.
  spdlog::info("{}: Stopping Vader Auto Update service ...", kName);
  if (auto service = windows::Service::Open(kUpdateServiceName)) {
    service->Stop();
    service->Wait(windows::ServiceState::kStopped, timings_.servicePollInterval,
                  timings_.servicePollTries, true);
  } else {
    spdlog::error("{}: Unable to stop the update service: it cannot be opened", kName);
  }

  const std::string commandLine = windows::CommandLineText(argv);
  spdlog::info("{}: Trying to start installer by command line: {}", kName, commandLine);
  // A steady clock, so a change of the system time during the install does not shift the limit.
  const auto started = std::chrono::steady_clock::now();
  // The installer inherits the request folder's lock: should it outrun the time
  // limit, a service starting meanwhile still leaves its files alone.
  if (requestLockFd_ >= 0) ::fcntl(requestLockFd_, F_SETFD, 0);
  auto process = windows::Process::Create(argv, "");
  // Restored even when the start failed, so that programs started later, such as the main app, do
  // not inherit the lock.
  if (requestLockFd_ >= 0) ::fcntl(requestLockFd_, F_SETFD, FD_CLOEXEC);
  if (!process) {
    throw std::runtime_error(
        fmt::format("{}: Unable to start installer. Command line: {}", kName, commandLine));
  }
  uint32_t code = 0;
  const auto slice = static_cast<uint32_t>(timings_.waitSlice.count());
  // The limit is tested after a slice runs out, so it can be passed by about one slice: a 60 s
  // limit with 25 s slices is noticed at 75 s.
  while (!process->Wait(slice, code)) {
    if (std::chrono::steady_clock::now() - started >= timings_.installerTimeLimit) {
      // The installer is left running: ending it halfway could leave a broken install.
      installerLeftRunning_ = true;
      // Thrown rather than returned, so Execute does not retry beside the running installer; the
      // flag makes it keep the request folder.
      throw std::runtime_error(fmt::format(
          "{}: Process never exited in expected time: {} minutes. Command line: {}", kName,
          std::chrono::duration_cast<std::chrono::minutes>(timings_.installerTimeLimit).count(),
          commandLine));
    }
  }
  return static_cast<int>(code);
}

// Gives up after three failures without failing the update; Execute still tries to remove the
// whole request folder afterwards.
void WinUpdateCommand::DeleteInstallerFile(const std::string& path) {
  constexpr const char* kName = "vader::WinUpdateCommand::DeleteInstallerFile";
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string error;
    if (DeleteStagedInstaller(path, &error)) return;
    spdlog::error("{}: Failed: {}", kName, error);
    std::this_thread::sleep_for(timings_.deleteRetryInterval);
  }
}

void WinUpdateCommand::StartUpdateService() {
  constexpr const char* kName = "vader::WinUpdateCommand::StartUpdateService";
  if (auto service = windows::Service::Open(kUpdateServiceName)) {
    service->Start();
    service->Wait(windows::ServiceState::kRunning, timings_.servicePollInterval,
                  timings_.servicePollTries, true);
  } else {
    spdlog::error("{}: Unable to start the update service: it cannot be opened", kName);
  }
}

// The early returns just log, so a main app that cannot be started this way does not change the
// exit code.
void WinUpdateCommand::StartApp() {
  constexpr const char* kName = "vader::WinUpdateCommand::StartApp";
  spdlog::info("{} Starting app ...", kName);
  std::string appPath;
  {
    windows::Registry key(platform::KeyRoot::kLocalMachine, windows::kSuiteRegistryKey,
                          platform::kKeyRead);
    if (!key.IsOpen() || !key.GetStringValue("AppExecPath", appPath) || appPath.empty()) {
      spdlog::warn("{}: Can't start as path to the app missed: {}\\{}", kName,
                   windows::kSuiteRegistryKey, "AppExecPath");
      return;
    }
    // Root starts this program in the console user's session: only a path root wrote counts.
    std::string why;
    if (!key.IsProtected(&why)) {
      spdlog::warn("{}: Can't start application: {}", kName, why);
      return;
    }
  }
  // Looked up now rather than at the start of the run, as the session may have changed during the
  // install; without a session user no app is started.
  auto token = windows::UserToken::ForActiveSessionUser();
  if (!token) {
    spdlog::warn("{}: Can't get active session user token", kName);
    return;
  }
  const std::vector<std::string> argv = {appPath, "--installer"};
  if (windows::Process::CreateAsUser(*token, argv, fs::path(appPath).parent_path().string())) {
    spdlog::info("{} Launching application", kName);
  } else {
    spdlog::warn("{}: Can't start application", kName);
  }
}

}  // namespace vader
