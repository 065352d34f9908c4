#pragma once
// The main UI's side of automatic updates: judges the SDK's update offers, waits for the
// offer's daily window, downloads the installer inside it, keeps the toast program informed
// (401/404), announces a version change once (402), asks the update service to install (7)
// and closes the main window when the service has started the updater (8).
//
// Thread: GUI thread only. Every entry point, listener and continuation runs on the UI loop
// (the scheduler); nothing here may be called from another thread.
//
// Public interface used by other models and screens:
//   loadInstallerState(done)   once after start-up
//   onActivated() / onDeActivated()   from the activation model (sign-in / sign-out)
//   onUpdateNowClick()         from the update sheet (message 3 arrives by itself)
//   resetHasBeenUpdated(), shouldShowBottomSheet(), withinScheduledPeriod()
//   state(), hasBeenUpdated(), restartRequired(), startTimeText(), endTimeText(),
//   forceTimeText(), changed() (ChangeNotifier)
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QDateTime>

#include "apps/main_ui/channel/ipc_mgr.h"
#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/models/change_notifier.h"
#include "apps/main_ui/utils/auto_update_db.h"
#include "apps/main_ui/utils/file_downloader.h"
#include "apps/main_ui/utils/scheduler.h"
#include "apps/main_ui/utils/window_facility.h"

namespace vader::ui {

enum class AutoUpdateReason { kAppStart, kForceUpdate, kUser };
std::string autoUpdateReasonText(AutoUpdateReason reason);  // "AutoUpdateReason.kUser"

// The offer as the log shows it: the download address without its query (signed addresses
// carry their signature there).
std::string offerLogText(const vader_api::AutoUpdateEventData& offer);

class AutoUpdateModel : public ChangeNotifier {
 public:
  static constexpr std::chrono::seconds kForceUpdateDelay{600};
  static constexpr std::chrono::seconds kRetryDelay{180};
  static constexpr std::chrono::seconds kAutoLaunchLimit{120};
  static constexpr std::chrono::seconds kWindowEndMargin{60};
  static constexpr int kMaxRetries = 3;

  // keyText: the UI's storage key (setupStorage); empty or one that does not decode: the
  // update state is not kept between runs. The store must be initialised. Registers on the
  // channel's update slot and on the messaging client; creates the download folder.
  AutoUpdateModel(bool isAutoLaunched, bool restartRequired, const std::string& keyText,
                  IScheduler& loop, Channel& channel, IpcMgr& ipcMgr, IWindowFacility& window,
                  BoxStore& store = BoxStore::instance());
  ~AutoUpdateModel();
  AutoUpdateModel(const AutoUpdateModel&) = delete;
  AutoUpdateModel& operator=(const AutoUpdateModel&) = delete;

  void loadInstallerState(std::function<void()> done = {});
  void onActivated();
  void onDeActivated();
  void onUpdateNowClick();
  void resetHasBeenUpdated();
  bool shouldShowBottomSheet();
  bool withinScheduledPeriod();
  void toggleToastWindow(AutoUpdateState state);

  AutoUpdateState state() const { return state_; }
  bool hasBeenUpdated() const { return hasBeenUpdated_; }
  bool restartRequired() const { return restartRequired_; }
  const std::optional<std::string>& startTimeText() const { return startTimeText_; }
  const std::optional<std::string>& endTimeText() const { return endTimeText_; }
  const std::optional<std::string>& forceTimeText() const { return forceTimeText_; }
  int retryCount() const { return retryCount_; }
  const InstallerState& installerState() const { return installerState_; }

 private:
  void _setInternalState(AutoUpdateState next, bool displayToast = true);
  void _handleCoreUpdateEventData(const vader_api::AutoUpdateEventData& offer);
  bool _matchPreConditions(const vader_api::AutoUpdateEventData& offer);
  bool _isUrlFromWhitelistedDomain(const std::string& address);
  std::chrono::milliseconds _delayTo(const std::string& timeText) const;
  std::string _formatTime(const QDateTime& time) const;
  void _onStartDownloadTick();
  void _onDownloadComplete(const std::string& filePath);
  bool _checkForceUpdateCondition();
  void _triggerForceUpdate();
  void _triggerStartInstall(AutoUpdateReason reason, bool displayToast = true);
  void _onIpcEventReceived(const IpcMessage& message);
  void _onServiceResponseReceived(const std::optional<ServiceResponseBody>& body);
  void _onDownloadError(const std::string& error);
  void _onRetryDownloadTimerTick();
  void _onScheduledPeriodEndedTimerTick();
  void _cancel();
  void _cleanupIncompleteDownload(const std::optional<std::string>& excludeMask = ".part");
  void _checkHasBeenUpdated();
  void _setTimer(TimerHandle& field, std::chrono::milliseconds delay, void (AutoUpdateModel::*fn)());
  void _disposeAllTimers();

  IScheduler& loop_;
  Channel& channel_;
  IpcMgr& ipcMgr_;
  IWindowFacility& window_;
  AutoUpdateDb _db;
  InstallerState installerState_;
  FileDownloader fileDownloader_;
  IpcMgr::ListenerId ipcListener_ = 0;

  QDateTime startedAt_;
  std::map<AutoUpdateState, bool> sheetShown_;
  AutoUpdateState state_ = AutoUpdateState::kUnknown;
  std::optional<vader_api::AutoUpdateEventData> updateDetails_;
  TimerHandle startDownloadTimer_, periodEndTimer_, forceUpdateTimer_, retryDownloadTimer_;
  int retryCount_ = 0;
  bool hasBeenUpdated_ = false;
  bool checkUpdatedPending_ = true;
  bool restartRequired_ = false;
  bool isAutoLaunched_ = false;
  std::optional<std::string> startTimeText_, endTimeText_, forceTimeText_;
  uint64_t downloadGeneration_ = 0;  // answers for a cancelled or replaced start are dropped
  // Set when an install request goes to the update service, cleared by its answer: an answer
  // nobody asked for (a stale or forged one) is not acted on.
  bool installRequestOutstanding_ = false;
};

}  // namespace vader::ui
