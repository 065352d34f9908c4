/*
 * Drives an update offer through a state machine, from the check of the offer to the request to
 * install. Offers are posted to the UI loop, checked, and then either start a download at once or
 * arm a timer for the next window. A finished download is stored and leads to an immediate
 * install, a scheduled forced install or a wait for the user. State changes go through
 * _setInternalState, which notifies listeners and normally updates the toast, so texts the toast
 * shows must be set before it. _cancel() drops the offer, the timers and the running download
 * together, and a generation counter discards answers that arrive afterwards.
 */
#include "apps/main_ui/models/auto_update_model.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <QLocale>
#include <QUrl>

#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/duration_parser.h"
#include "apps/main_ui/utils/installation_status.h"
#include "apps/main_ui/utils/log_text.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/utils/paths.h"
#include "apps/main_ui/utils/storage.h"
#include "platform/locations.h"

namespace vader::ui {

namespace fs = std::filesystem;
using vader_api::AutoUpdateEventData;

namespace {

constexpr const char* kPrefix = "AutoUpdateModel: ";

// The four helpers drop their text while no logger is set, so the model can also run without one.
void logInfo(const std::string& t) {
  if (hasLogger()) logger().info(kPrefix + t);
}
void logDebug(const std::string& t) {
  if (hasLogger()) logger().debug(kPrefix + t);
}
void logWarning(const std::string& t) {
  if (hasLogger()) logger().warning(kPrefix + t);
}
void logError(const std::string& t) {
  if (hasLogger()) logger().error(kPrefix + t);
}

// No usable key: the model runs without the update state (the start-up has said that the key
// is not set; a key that is set but does not decode is said here).
std::optional<BoxKey> decodeKey(const std::string& keyText) {
  auto key = decodeStorageKey(keyText);
  if (!key && !keyText.empty()) logWarning("the storage key does not decode; the update state is not kept");
  return key;
}

// Cuts at the first "?" or "#", whichever comes first: "a.exe?sig=1" and "a.exe#x" both become
// "a.exe?***".
std::string maskedAddress(const std::string& address) {
  const size_t q = address.find_first_of("?#");
  return q == std::string::npos ? address : address.substr(0, q) + "?***";
}

}  // namespace

std::string autoUpdateReasonText(AutoUpdateReason reason) {
  switch (reason) {
    case AutoUpdateReason::kAppStart: return "AutoUpdateReason.kAppStart";
    case AutoUpdateReason::kForceUpdate: return "AutoUpdateReason.kForceUpdate";
    case AutoUpdateReason::kUser: return "AutoUpdateReason.kUser";
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can
  // still warn about an enumerator that is not handled.
  return "AutoUpdateReason.unknown";
}

std::string offerLogText(const AutoUpdateEventData& o) {
  return "{isEnabled: " + boolText(o.isEnabled) + ", version: " + o.version +
         ", downloadUrl: " + maskedAddress(o.downloadUrl) + ", sha256Hash: " + o.sha256Hash +
         ", forceUpdateDays: " + std::to_string(o.forceUpdateDays) +
         ", networkThrottlingSpeedInKbps: " + std::to_string(o.networkThrottlingSpeedInKbps) +
         ", updateStartTime: " + o.updateStartTime + ", updateEndTime: " + o.updateEndTime +
         ", isScreenUnlockEvent: " + boolText(o.isScreenUnlockEvent) + "}";
}

// Members are initialised in the order the class declares them, so _db must stay declared before
// installerState_, which receives it. startedAt_ is the base for the auto-launch limit in
// _onDownloadComplete.
AutoUpdateModel::AutoUpdateModel(bool isAutoLaunched, bool restartRequired,
                                 const std::string& keyText, IScheduler& loop, Channel& channel,
                                 IpcMgr& ipcMgr, IWindowFacility& window, BoxStore& store)
    : loop_(loop),
      channel_(channel),
      ipcMgr_(ipcMgr),
      window_(window),
      _db(decodeKey(keyText), store),
      installerState_(_db, loop),
      fileDownloader_(loop),
      startedAt_(loop.nowLocal()),
      restartRequired_(restartRequired),
      isAutoLaunched_(isAutoLaunched) {
  // The offer is captured by value because it is handled later, from the loop, when the listener's
  // argument may no longer exist.
  channel_.autoUpdateListener = AutoUpdateListener{[this](const AutoUpdateEventData& offer) {
    loop_.post(guarded([this, offer] { _handleCoreUpdateEventData(offer); }));
  }};
  ipcListener_ = ipcMgr_.addListener([this](const IpcMessage& m) { _onIpcEventReceived(m); });
  const std::string folder = getAutoUpdateDirectory();
  // The error_code overloads report failure without throwing, so construction goes on even if the
  // folder cannot be created.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    logInfo("Work folder doesn't exists creating folder to download: " + folder);
    fs::create_directories(folder, ec);
    if (ec) logError("Cannot create " + folder + ": " + ec.message());
  }
}

AutoUpdateModel::~AutoUpdateModel() {
  // The timers and both registrations hold this object's address, so they are removed before the
  // members go away.
  _disposeAllTimers();
  channel_.autoUpdateListener.reset();
  ipcMgr_.removeListener(ipcListener_);
}

// ---- entry points ----

void AutoUpdateModel::loadInstallerState(std::function<void()> done) {
  logInfo("loadInstallerState started");
  try {
    installerState_.load();
  } catch (const std::exception& e) {
    logError("loadInstallerState: Exception: " + std::string(e.what()));
  }
  // Must follow load(): the cleanup spares the file named by installerPath(), which is not known
  // before. A failed load is logged and the start-up continues.
  _cleanupIncompleteDownload();
  if (hasLogger()) {
    checkInstallationStatus(_db.keyBytes(), channel_, logger(), std::move(done));
  } else if (done) {
    done();
  }
}

void AutoUpdateModel::onActivated() {
  logDebug("onActivated()");
  // Leaves kUnknown first, since _matchPreConditions refuses offers in that state.
  _setInternalState(AutoUpdateState::kChecking);
  _checkHasBeenUpdated();
}

void AutoUpdateModel::onDeActivated() {
  logDebug("onDeActivate()");
  // _cancel() ends in kChecking, so kUnknown has to be set after it.
  _cancel();
  _setInternalState(AutoUpdateState::kUnknown);
}

void AutoUpdateModel::onUpdateNowClick() { _triggerStartInstall(AutoUpdateReason::kUser); }

void AutoUpdateModel::resetHasBeenUpdated() {
  logInfo("resetHasBeenUpdated");
  hasBeenUpdated_ = false;
  notifyListeners();
}

// Asking uses up the answer: the first call in a state returns true and later ones return false,
// until a change to kChecking clears the record.
bool AutoUpdateModel::shouldShowBottomSheet() {
  if (sheetShown_[state_]) return false;
  sheetShown_[state_] = true;
  return true;
}

// ---- state ----

void AutoUpdateModel::_setInternalState(AutoUpdateState next, bool displayToast) {
  // Setting the current state again does nothing: no notification and no toast message.
  if (next == state_) return;
  if (hasLogger()) {
    logger().warning(kPrefix + std::string("setInternalState: ") + autoUpdateStateText(state_) +
                     " -> " + autoUpdateStateText(next));
  }
  state_ = next;
  // A new round of checking may show the sheet again for each state.
  if (next == AutoUpdateState::kChecking) sheetShown_.clear();
  notifyListeners();
  if (displayToast) toggleToastWindow(next);
}

void AutoUpdateModel::toggleToastWindow(AutoUpdateState s) {
  // These three states show a toast, and any other state closes it. The texts are empty until
  // withinScheduledPeriod() or _triggerForceUpdate() has filled them.
  if (s == AutoUpdateState::kReadyToInstall || s == AutoUpdateState::kWaitingForScheduledTime ||
      s == AutoUpdateState::kForceUpdateScheduled) {
    ipcMgr_.sendToastWindowAutoUpdate(s, startTimeText_.value_or(""), endTimeText_.value_or(""),
                                      forceTimeText_.value_or(""));
  } else {
    ipcMgr_.sendToastWindowClose();
  }
}

void AutoUpdateModel::_setTimer(TimerHandle& field, std::chrono::milliseconds delay,
                                void (AutoUpdateModel::*fn)()) {
  field.cancel();
  // Points at a member of this object, so the address stays valid while the timer is pending. The
  // callback empties the handle before it calls fn, because fn may arm the same timer again and a
  // later reset would wipe the new handle.
  TimerHandle* slot = &field;
  field = loop_.singleShot(delay, guarded([this, slot, fn] {
    *slot = TimerHandle();
    (this->*fn)();
  }));
}

void AutoUpdateModel::_disposeAllTimers() {
  for (TimerHandle* t : {&startDownloadTimer_, &periodEndTimer_, &forceUpdateTimer_, &retryDownloadTimer_}) {
    t->cancel();
    *t = TimerHandle();
  }
}

// ---- offers ----

void AutoUpdateModel::_handleCoreUpdateEventData(const AutoUpdateEventData& offer) {
  try {
    // An unlock event only repeats the toast for the current state; the other fields of the event
    // are not used.
    if (offer.isScreenUnlockEvent) {
      logInfo("_handleCoreUpdateEventData: screen unlock event");
      toggleToastWindow(state_);
      return;
    }
    if (!_matchPreConditions(offer)) {
      _cancel();
      return;
    }
    // A change of version, address or window abandons the work in progress. Changes in other
    // fields, such as forceUpdateDays, are taken over without a restart.
    if (!updateDetails_ || updateDetails_->version != offer.version ||
        updateDetails_->downloadUrl != offer.downloadUrl ||
        updateDetails_->updateEndTime != offer.updateEndTime ||
        updateDetails_->updateStartTime != offer.updateStartTime) {
      _cancel();
    }
    // Must come after _cancel(), which clears updateDetails_, and before withinScheduledPeriod(),
    // which reads it.
    updateDetails_ = offer;
    // A repeated offer must not restart work under way. After the cancel above the state is
    // kChecking, so a changed offer passes this test.
    if (state_ == AutoUpdateState::kForceUpdateScheduled ||
        state_ == AutoUpdateState::kReadyToInstall || state_ == AutoUpdateState::kDownloading) {
      return;
    }
    // Besides the answer, this call fills the start and end texts that the toast sent by the state
    // change needs.
    if (withinScheduledPeriod()) {
      _onStartDownloadTick();
      return;
    }
    // Outside the window the download waits for the next start time; a cached installer only
    // changes the state that is shown.
    _setTimer(startDownloadTimer_, _delayTo(offer.updateStartTime), &AutoUpdateModel::_onStartDownloadTick);
    _setInternalState(installerState_.isCached(offer.downloadUrl)
                          ? AutoUpdateState::kWaitingForScheduledTime
                          : AutoUpdateState::kUpdateAvailable);
  } catch (const std::exception& e) {
    logError("_handleCoreUpdateEventData: Exception: " + std::string(e.what()));
  }
}

bool AutoUpdateModel::_matchPreConditions(const AutoUpdateEventData& offer) {
  if (state_ == AutoUpdateState::kUnknown || state_ == AutoUpdateState::kInstalling) {
    logInfo("_matchPreConditions: Skip event in state: '" + autoUpdateStateText(state_) + "'");
    return false;
  }
  if (Constants::appVersion && offer.version == *Constants::appVersion) {
    logInfo("_matchPreConditions: Current version is the same as requested " + offer.version +
            ". Skipping");
    return false;
  }
  if (offer.downloadUrl.empty() || !_isUrlFromWhitelistedDomain(offer.downloadUrl)) {
    logWarning("_matchPreConditions: download_url is empty or not whitelisted");
    return false;
  }
  // Both times are checked here because withinScheduledPeriod() and _delayTo() parse them later
  // without a check of their own.
  if (!DurationParser::tryParse(offer.updateStartTime) || !DurationParser::tryParse(offer.updateEndTime)) {
    logWarning("_matchPreConditions: Invalid update start/end time");
    return false;
  }
  // A disabled offer is refused like the others, and since the caller cancels on refusal it also
  // stops a download in progress.
  return offer.isEnabled;
}

bool AutoUpdateModel::_isUrlFromWhitelistedDomain(const std::string& address) {
  // Strict mode rejects a malformed address instead of trying to correct it.
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!url.isValid()) {
    logWarning("_isUrlFromWhitelistedDomain: " + url.errorString().toStdString());
    return false;
  }
  const auto domain = platform::UpdateDomain();
  // Without a configured domain, all addresses are refused.
  if (!domain || domain->empty()) return false;
  const std::string host = url.host(QUrl::FullyDecoded).toLower().toStdString();
  // The leading dot makes the match end at a label boundary. With the domain "corp.test",
  // "dl.corp.test" passes, but "mycorp.test" and "corp.test" itself do not.
  std::string suffix = "." + QString::fromStdString(*domain).toLower().toStdString();
  return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- the window ----

bool AutoUpdateModel::withinScheduledPeriod() {
  if (!updateDetails_) return false;
  const QDateTime now = loop_.nowLocal();
  const auto startOffset = DurationParser::parse(updateDetails_->updateStartTime);
  const auto endOffset = DurationParser::parse(updateDetails_->updateEndTime);
  const QDateTime start = DateTimeToday::add(startOffset, now);
  const QDateTime end = DateTimeToday::add(endOffset, now);
  startTimeText_ = _formatTime(start);
  endTimeText_ = _formatTime(end);
  // A window within one day. The margin keeps work from starting in the last minute: for 22:00 to
  // 23:00, 22:59:00 is still inside and 22:59:01 is not.
  if (end > start) {
    return now >= start && now.addSecs(kWindowEndMargin.count()) <= end;
  }
  // A window over midnight is the part of the day before the end or after the start. For 22:00 to
  // 04:00, 23:00 and 03:00 are inside and 12:00 is not. Equal start and end times make the whole
  // day count as inside.
  const auto t = std::chrono::milliseconds(DateTimeToday::get(now).msecsTo(now));
  return t <= endOffset || t >= startOffset;
}

std::chrono::milliseconds AutoUpdateModel::_delayTo(const std::string& timeText) const {
  const QDateTime now = loop_.nowLocal();
  QDateTime target = DurationParser::today(timeText, now);
  // A time that has passed or is exactly now means tomorrow: at 23:00, a target of 22:00 gives 23
  // hours. This keeps a timer from firing at once for a moment already reached.
  if (target <= now) target = target.addSecs(24 * 3600);
  return std::chrono::milliseconds(now.msecsTo(target));
}

std::string AutoUpdateModel::_formatTime(const QDateTime& time) const {
  // A fixed locale gives the same text whatever the user's settings are: 21:05 becomes "09:05 PM".
  return QLocale(QLocale::English, QLocale::UnitedStates).toString(time, "hh:mm AP").toStdString();
}

// ---- download ----

void AutoUpdateModel::_onStartDownloadTick() {
  if (!updateDetails_) {
    logInfo("_onStartDownloadTick: Update details is null");
    return;
  }
  // Set before the proxy look-up, whose answer is dropped unless the state is still kDownloading.
  _setInternalState(AutoUpdateState::kDownloading);
  // A copy, because updateDetails_ may be replaced or cleared before the proxy answer arrives.
  const AutoUpdateEventData offer = *updateDetails_;
  std::string path;
  try {
    path = getUpdatePath(offer.downloadUrl);
    // Done before the cleanup, which decides what to keep from the installer state.
    installerState_.reset(path);
  } catch (const std::exception& e) {
    logError("_onStartDownloadTick: Exception: " + std::string(e.what()));
    _cancel();
    return;
  }
  _cleanupIncompleteDownload();
  // Numbers this start. If start 5 is cancelled, _cancel() moves the counter to 6, and a proxy
  // answer or download result that still carries 5 is ignored.
  const uint64_t generation = ++downloadGeneration_;
  channel_.getProxyForUrl(offer.downloadUrl, guarded([this, generation, offer, path](ErrorOr<std::string> answer) {
    if (generation != downloadGeneration_ || state_ != AutoUpdateState::kDownloading) return;
    // No proxy answer: go direct rather than give up the window.
    if (answer.has_error()) logWarning("_onStartDownloadTick: proxy look-up failed: " + answer.error().message.value_or(""));
    const std::string proxy = answer.has_error() ? std::string() : answer.value();
    logInfo("_onStartDownloadTick: HTTP proxy: " + proxy);
    // The outcome of a download that a cancel or a later start has replaced is not this one's.
    fileDownloader_.download(
        offer.downloadUrl, proxy, path,
        guarded([this, generation](const std::string& p) {
          if (generation == downloadGeneration_) _onDownloadComplete(p);
        }),
        guarded([this, generation](const std::string& e) {
          if (generation == downloadGeneration_) _onDownloadError(e);
        }),
        offer.networkThrottlingSpeedInKbps);
  }));
  // Each start, retries included, replaces the previous end timer, so only one is pending at a
  // time.
  _setTimer(periodEndTimer_, _delayTo(offer.updateEndTime), &AutoUpdateModel::_onScheduledPeriodEndedTimerTick);
}

void AutoUpdateModel::_onDownloadComplete(const std::string& filePath) {
  logInfo("_onDownloadComplete: filePath:" + filePath);
  if (!updateDetails_) {
    logWarning("Update details is null");
    return;
  }
  try {
    installerState_.store(filePath);
  } catch (const std::exception& e) {
    logError("_onDownloadComplete: Exception: " + std::string(e.what()));
  }
  // The end of the window changes the state without stopping the download. A file that arrives
  // after that is stored but not installed yet.
  if (state_ != AutoUpdateState::kDownloading) {
    _setInternalState(AutoUpdateState::kWaitingForScheduledTime);
    return;
  }
  // Soon after an automatic launch the install starts at once and without a toast. A download that
  // completes 90 seconds after the start qualifies, one at 121 seconds goes on to the force check.
  if (isAutoLaunched_ && startedAt_.secsTo(loop_.nowLocal()) <= kAutoLaunchLimit.count()) {
    _setInternalState(AutoUpdateState::kReadyToInstall, false);
    _triggerStartInstall(AutoUpdateReason::kAppStart, false);
    return;
  }
  if (_checkForceUpdateCondition()) {
    _triggerForceUpdate();
  } else {
    _setInternalState(AutoUpdateState::kReadyToInstall);
  }
}

bool AutoUpdateModel::_checkForceUpdateCondition() {
  bool result = false;
  if (installerState_.installerTime() && updateDetails_) {
    // Whole days only, the remainder is cut off: 6 days and 23 hours count as 6, which does not
    // yet reach a limit of 7. A limit of 0 is met at once.
    const qint64 days = installerState_.installerTime()->msecsTo(loop_.nowLocal()) / (24LL * 3600 * 1000);
    result = days >= updateDetails_->forceUpdateDays;
  }
  logInfo("_checkForceUpdateCondition: " + boolText(result));
  return result;
}

void AutoUpdateModel::_triggerForceUpdate() {
  // Set before the state change, because the toast sent there carries this text. At 14:00 the 600
  // seconds give "02:10 PM".
  forceTimeText_ = _formatTime(loop_.nowLocal().addSecs(kForceUpdateDelay.count()));
  _setInternalState(AutoUpdateState::kForceUpdateScheduled);
  forceUpdateTimer_.cancel();
  TimerHandle* slot = &forceUpdateTimer_;
  // Armed directly rather than through _setTimer, which takes only member functions without
  // parameters, while this one has to pass the reason.
  forceUpdateTimer_ = loop_.singleShot(kForceUpdateDelay, guarded([this, slot] {
    *slot = TimerHandle();
    _triggerStartInstall(AutoUpdateReason::kForceUpdate);
  }));
}

void AutoUpdateModel::_triggerStartInstall(AutoUpdateReason reason, bool displayToast) {
  // Whatever starts the install, the scheduled forced one is dropped, so a click during the ten
  // minutes does not lead to a second request.
  forceUpdateTimer_.cancel();
  forceUpdateTimer_ = TimerHandle();
  const auto& path = installerState_.installerPath();
  // Needs both a stored installer and its offer; otherwise the state stays unchanged and nothing
  // is sent.
  if (!path || !updateDetails_) {
    logInfo("_triggerStartInstall: skip, no data. installerPath: " + path.value_or("null") +
            ", updateDetails: " + (updateDetails_ ? offerLogText(*updateDetails_) : "null"));
    return;
  }
  logInfo("_triggerStartInstall: reason: '" + autoUpdateReasonText(reason) + "'");
  _setInternalState(AutoUpdateState::kInstalling, displayToast);
  // Set before sending, so that the answer finds the request already marked.
  installRequestOutstanding_ = true;
  ipcMgr_.sendStartInstall(*path, updateDetails_->version, updateDetails_->sha256Hash);
}

// ---- messages ----

void AutoUpdateModel::_onIpcEventReceived(const IpcMessage& message) {
  switch (message.type) {
    case IpcMessageType::eUpdateNowClick: onUpdateNowClick(); return;
    // Accepted without action, which keeps it out of the warning for unhandled messages below.
    case IpcMessageType::eRestartMachineClick: return;
    case IpcMessageType::eServiceResponse: {
      if (!installRequestOutstanding_) {
        logWarning("_onIpcEventReceived: service response without an install request ignored");
        return;
      }
      // Cleared before the body is read, so one request accepts one answer even if that answer
      // cannot be parsed.
      installRequestOutstanding_ = false;
      std::optional<ServiceResponseBody> body;
      try {
        body = ServiceResponseBody::FromJson(nlohmann::json::parse(message.body.dump()));
      } catch (const std::exception&) {
        body.reset();
      }
      _onServiceResponseReceived(body);
      return;
    }
    default: logWarning("_onIpcEventReceived: unhandled message " + ipcMessageTypeText(message.type));
  }
}

void AutoUpdateModel::_onServiceResponseReceived(const std::optional<ServiceResponseBody>& body) {
  if (!body) {
    logInfo("onServiceResponseReceived: invalid response");
    return;
  }
  try {
    if (body->success) {
      logInfo("_onServiceResponseReceived: started successfully");
      // The installer is forgotten once the updater has started. The return skips the change to
      // kChecking, so the state is still kInstalling while the window closes.
      installerState_.reset();
      window_.close();
      return;
    }
    logInfo("onServiceResponseReceived: start failed. Err:" + body->errorText);
    // A file the service refuses is fetched again: a bad hash must not loop on the same file.
    if (body->errorText.find("IsSignatureValid: CryptQueryObject failed") != std::string::npos ||
        body->errorText.find("Installer hash is invalid") != std::string::npos) {
      // Forgetting the installer first lets the cleanup delete its file. Passing nullopt instead
      // of the default ".part" removes partial downloads too.
      installerState_.reset();
      _cleanupIncompleteDownload(std::nullopt);
    }
  } catch (const std::exception& e) {
    logError("_onServiceResponseReceived: Exception: " + std::string(e.what()));
  }
  // Reached after a refusal or an exception, so a later offer can start the process again.
  _setInternalState(AutoUpdateState::kChecking);
}

// ---- errors, retries, the window's end ----

void AutoUpdateModel::_onDownloadError(const std::string& error) {
  logWarning("_onDownloadError: '" + error + "'");
  // Only schedules the retry; whether it is still wanted is decided when the timer fires, since
  // the state may have changed by then.
  _setTimer(retryDownloadTimer_, kRetryDelay, &AutoUpdateModel::_onRetryDownloadTimerTick);
}

void AutoUpdateModel::_onRetryDownloadTimerTick() {
  logWarning("_onRetryDownloadTimerTick: counter:'" + std::to_string(retryCount_) + "'");
  if (updateDetails_ && state_ == AutoUpdateState::kDownloading) {
    // Counts the retries in a window: n is 0, 1 and 2 for three restarts, and the fourth failure
    // gives 3 and falls through to kChecking. With the first attempt that makes four downloads.
    const int n = retryCount_++;
    if (n < kMaxRetries) {
      _onStartDownloadTick();
      return;
    }
  }
  _setInternalState(AutoUpdateState::kChecking);
}

void AutoUpdateModel::_onScheduledPeriodEndedTimerTick() {
  logInfo("_onScheduledPeriodEndedTimerTick()");
  // Also drops a pending retry or forced install, so neither runs outside the window. The start
  // timer is armed again by a later offer.
  _disposeAllTimers();
  // A stored installer waits for the next window; without one the offer is still available.
  _setInternalState(installerState_.installerPath() ? AutoUpdateState::kWaitingForScheduledTime
                                                    : AutoUpdateState::kUpdateAvailable);
  // The one place where the count returns to zero; _cancel() leaves it alone, so a changed offer
  // inherits the retries already used.
  retryCount_ = 0;
}

void AutoUpdateModel::_cancel() {
  logInfo("_cancel()");
  updateDetails_.reset();
  _disposeAllTimers();
  // Raised before the downloader is told to stop, so results of the old run are ignored even if
  // they are delivered during the cancel.
  ++downloadGeneration_;
  fileDownloader_.cancel(guarded([this](const std::string& e) { _onDownloadError(e); }));
  _setInternalState(AutoUpdateState::kChecking);
}

void AutoUpdateModel::_cleanupIncompleteDownload(const std::optional<std::string>& excludeMask) {
  const auto& stored = installerState_.installerPath();
  logInfo("_cleanupIncompleteDownload started with " + stored.value_or("null"));
  std::error_code ec;
  fs::directory_iterator it(getAutoUpdateDirectory(), ec);
  if (ec) {
    logError("_cleanupIncompleteDownload Error: " + ec.message());
    return;
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // The mask may occur anywhere in the name: with ".part", "setup.exe.part" is kept.
    if (excludeMask && name.find(*excludeMask) != std::string::npos) continue;
    // Compared as text, so the stored path must be spelled exactly as the directory listing gives
    // it, or the installer is deleted.
    if (stored && entry.path().string() == *stored) continue;
    logInfo("_cleanupIncompleteDownload deleting file: " + entry.path().string());
    std::error_code rm;
    fs::remove(entry.path(), rm);  // a folder only when empty
    // A file that cannot be removed does not stop the loop; the remaining entries are still tried.
    if (rm) logError("_cleanupIncompleteDownload Error ignored: " + rm.message());
  }
}

void AutoUpdateModel::_checkHasBeenUpdated() {
  // Runs once per model, however often an agent signs in and out.
  if (!checkUpdatedPending_) return;
  checkUpdatedPending_ = false;
  const std::string own = Constants::appVersion.value_or("");
  try {
    const auto previous = _db.getString(AutoUpdateDb::kAppVersion);
    logInfo("_checkHasBeenUpdated previous version " + previous.value_or("null") + ", version: " + own);
    // With no stored version there is nothing to compare, so the current one is only recorded and
    // no update is announced.
    if (!previous) {
      _db.setString(AutoUpdateDb::kAppVersion, own);
    } else if (*previous != own) {
      // Saved before the announcement: if saving throws, nothing is announced, and once it is
      // saved the next run finds equal versions. Any difference counts, so going from 1.3 back to
      // 1.2 is announced as well.
      _db.setString(AutoUpdateDb::kAppVersion, own);
      hasBeenUpdated_ = true;
      ipcMgr_.sendToastWindowHasBeenUpdated(restartRequired_);
      notifyListeners();
    }
  } catch (const std::exception& e) {
    logError("_checkHasBeenUpdated: Exception: " + std::string(e.what()));
  }
}

}  // namespace vader::ui
