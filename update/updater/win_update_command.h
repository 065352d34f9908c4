#pragma once
// The update run: lock the main app, show the toast, run the staged installer (at most three
// counted attempts across runs, the count kept in the machine key so that the recovery task
// carries on after a restart), restart the update service when it fails, close the toast and
// start the main app again as the session user.
#include <chrono>
#include <cstdint>
#include <string>

#include "update/common/staged_installer.h"
#include "update/updater/command.h"

namespace vader {

// The run's waits. The defaults are the product's; tests shorten them through the
// environment (VADER_UPDATE_*_MS, see FromEnvironment).
struct UpdateRunTimings {
  std::chrono::milliseconds lockRetryInterval{1000};    // _LOCK_INTERVAL_MS
  int lockTries = 5;
  std::chrono::milliseconds waitSlice{5000};            // _WAIT_SLICE_MS
  std::chrono::milliseconds installerTimeLimit{std::chrono::minutes(10)};  // _TIME_LIMIT_MS
  std::chrono::microseconds attemptPause{2000};
  std::chrono::milliseconds deleteRetryInterval{30000};  // _DELETE_INTERVAL_MS
  std::chrono::microseconds servicePollInterval{std::chrono::seconds(5)};  // _SERVICE_POLL_MS
  uint32_t servicePollTries = 3;

  static UpdateRunTimings FromEnvironment();
};

// The service the run stops and starts again.
inline constexpr const char* kUpdateServiceName = "Vader Desktop Service";
inline constexpr const char* kRecoveryTaskName = "Vader.Auto.Update";
inline constexpr uint32_t kMaxInstallAttempts = 3;

class WinUpdateCommand : public Command {
 public:
  WinUpdateCommand(std::string exePath, std::string logsDir, bool scheduled,
                   std::string installerPath, std::string installerVersion,
                   UpdateRunTimings timings = UpdateRunTimings::FromEnvironment());
  ~WinUpdateCommand() override;

  // 0 installed, 1 not installed, -1 no process token.
  int Execute() override;

 private:
  void LockMainApp();
  int LaunchInstaller(const std::string& installerPath, const std::string& logsDir, bool scheduled);
  void DeleteInstallerFile(const std::string& path);
  void StartUpdateService();
  void StartApp();

  std::string exePath_;
  std::string logsDir_;
  bool scheduled_;
  std::string installerPath_;
  std::string installerVersion_;
  UpdateRunTimings timings_;
  // An installer that outran the time limit may still read its file: its folder stays, and
  // the installer holds the folder's lock (requestLockFd_, inherited) for as long as it runs.
  bool installerLeftRunning_ = false;
  int requestLockFd_ = -1;
};

}  // namespace vader
