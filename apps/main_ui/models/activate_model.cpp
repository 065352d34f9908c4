/*
 * Drives sign-in as a chain of requests whose outcomes come back as channel events. initState asks
 * for the group information; its event, good or bad, leads to a cached sign-in, and when that
 * fails for an eligible agent, to an automatic one. The bool answer of a request matters just for
 * its error, since the activation, deactivation and group events carry the results. pending_ tells
 * which sign-in is under way and isBusy_ holds back the agent's own requests meanwhile.
 * Activation, deactivation and heartbeat events are passed on to the synthesis and voice models,
 * the first two also to the update hooks and page callbacks.
 */
#include "apps/main_ui/models/activate_model.h"

#include <exception>

#include "apps/main_ui/channel/log_forms.h"
#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/models/synthesis_model.h"
#include "apps/main_ui/models/voice_personalisation_model.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/installation_status.h"
#include "apps/main_ui/utils/log_text.h"
#include "apps/main_ui/utils/logger.h"

namespace vader::ui {

using vader_api::ActivationMechanism;
using vader_api::UserProfileType;

namespace {
const std::string kTag = "ActivateModel:";
// Keeps an absent request apart from an explicit false in the heartbeat log: no value gives a
// default LogValue.
LogValue optText(const std::optional<bool>& v) { return v ? LogValue(*v) : LogValue(); }
}  // namespace

// The twelve waits add up to 390 seconds, six and a half minutes. The function-local static is
// built on first use, so the returned reference stays valid between calls.
const std::vector<int>& ActivateModel::groupInfoRetryIntervals() {
  static const std::vector<int> intervals{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60};
  return intervals;
}

ActivateModel::ActivateModel(ModelServices services, SynthesisModel& synthesis,
                             AutoUpdateHooks autoUpdate,
                             VoicePersonalisationModel& voicePersonalisation,
                             std::function<std::string()> readGroupId)
    : s_(services),
      synthesis_(synthesis),
      autoUpdate_(std::move(autoUpdate)),
      voicePersonalisation_(voicePersonalisation),
      readGroupId_(readGroupId ? std::move(readGroupId) : &RegistryUtils::getHklmValue) {
  // A failure here leaves retry_ null and sign-in goes on without retries, which is why each later
  // use of retry_ tests it first.
  try {
    retry_ = std::make_unique<RetryMechanism>(
        s_.scheduler, s_.log, groupInfoRetryIntervals(), "GroupInfoFetch",
        guarded([this] { _retryGroupInfoFetch(); }),
        guarded([this] { s_.log.warning(kTag + " All group info retry attempts exhausted"); }));
  } catch (const std::exception& e) {
    s_.log.error(kTag + " Failed to initialize retry mechanism: " + e.what());
  }
  s_.channel.activateListener = ActivateListener{
      guarded([this](const vader_api::ActivationEventData& e) { _handleActivatedEvent(e); }),
      guarded([this](const vader_api::DeactivationEventData& e) { _handleDeactivatedEvent(e); }),
      guarded([this](const vader_api::HeartbeatEventData& h) { _handleHeartbeatEvent(h); })};
  s_.channel.groupInfoListener = GroupInfoListener{
      guarded([this](const vader_api::GroupInfoEventData& e) { _handleGroupInfoEvent(e); })};
}

ActivateModel::~ActivateModel() { dispose(); }

// May be called before the destructor, which calls it again; disposed_ makes the second call do
// nothing.
void ActivateModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (retry_) retry_->dispose();
}

void ActivateModel::initState() { tryFetchGroupInfo(); }

void ActivateModel::tryFetchGroupInfo() {
  groupId = readGroupId_();
  if (groupId.empty()) {
    // Without a group id no group event will come to continue the sequence, so the cached sign-in
    // is started directly.
    s_.log.warning(kTag + " GroupId is empty, skipping getGroupInfo call");
    tryCachedActivateUser();
    return;
  }
  s_.log.info(kTag + " Attempting to get group info");
  _setBusyIndicatorVisible(true);
  s_.channel.getGroupInfo(groupId, requestReply("getGroupInfo", SignIn::kNone));
}

// Builds the reply handler shared by the group-information and sign-in calls. With kNone it just
// logs an error, as such a call is not tracked in pending_.
std::function<void(ErrorOr<bool>)> ActivateModel::requestReply(const char* call, SignIn kind) {
  // The bool answer is not used: the outcome arrives as an event. A channel error means no
  // event will come, so the request no longer counts as under way.
  return guarded([this, call, kind](ErrorOr<bool> r) {
    if (!r.has_error()) return;
    s_.log.error(kTag + " " + call + " failed: " + nativeErrorText(r.error()));
    // An error may release only the request it belongs to. If a cached request is overtaken by the
    // agent's own, pending_ is kAgent when the cached error arrives, so both it and the busy
    // indicator stay as they are.
    if (kind != SignIn::kNone && pending_ == kind) {
      pending_ = SignIn::kNone;
      _setBusyIndicatorVisible(false);
    }
  });
}

void ActivateModel::tryCachedActivateUser() {
  if (isActivated) return;
  // Never turn the agent's own (or the automatic) sign-in under way into a cached one, and
  // never stack a second cached request on the first.
  if (pending_ != SignIn::kNone) return;
  s_.log.info(kTag + " Attempting to cached-activate user");
  // Read when the activation event arrives: it permits the fallback to automatic sign-in and
  // suppresses the existing-session notice.
  isCachedActivation = true;
  pending_ = SignIn::kCached;
  s_.channel.cachedActivateUser(requestReply("cachedActivateUser", SignIn::kCached));
}

void ActivateModel::activateUser(const std::string& workspaceId, const std::string& user,
                                 bool skipLoginCheck) {
  // isBusy_ starts out true, so the agent cannot sign in until the start-up sequence has ended or
  // failed.
  if (isActivated || isBusy_) return;
  // The two halves of the agent's activation key: the log goes into feedback uploads.
  s_.log.info(kTag + " Attempting to activate user",
              LogMap{{"workspaceId", maskSecret(workspaceId)},
                     {"userId", maskId(user)},
                     {"skipLoginCheck", skipLoginCheck},
                     {"method", "activateUser"}});
  _setBusyIndicatorVisible(true);
  // Must be cleared before the event arrives, otherwise a failed sign-in by the agent would set
  // off an automatic one.
  isCachedActivation = false;
  pending_ = SignIn::kAgent;
  s_.channel.activateUser(workspaceId, user, skipLoginCheck,
                          requestReply("activateUser", SignIn::kAgent));
}

// Does not test isBusy_, because the fallback in _handleActivatedEvent calls it while the
// indicator is still showing.
void ActivateModel::tryAutoActivate() {
  if (isActivated) return;
  if (!isAutoActivationSupported) {
    showNotification();
    return;
  }
  s_.log.info(kTag + " Attempting to auto-activate user");
  _setBusyIndicatorVisible(true);
  pending_ = SignIn::kAuto;
  s_.channel.autoActivateUser(requestReply("autoActivateUser", SignIn::kAuto));
  isAutoActivationAttempted = true;
}

void ActivateModel::showNotification() {
  if (onShowMessage) onShowMessage(kAutoActivationUnsupported);
}

void ActivateModel::deactivateUser() {
  if (!isActivated || isBusy_) return;
  s_.log.info(kTag + " Deactivating user", LogMap{{"user_id", maskId(userId)}});
  _setBusyIndicatorVisible(true);
  // On success the indicator stays until the deactivation event clears it; on an error the agent
  // remains signed in and may try again.
  s_.channel.deactivateUser(guarded([this](ErrorOr<bool> r) {
    if (!r.has_error()) return;
    s_.log.error(kTag + " deactivateUser failed: " + nativeErrorText(r.error()));
    _setBusyIndicatorVisible(false);
  }));
}

void ActivateModel::onInitializeFailed(const std::string& detail) {
  s_.log.error(kTag + " Native initialisation failed, sign-in cannot start", detail);
  initError = kInitFailedMessage;
  // Set directly rather than through _setBusyIndicatorVisible, which notifies just on a change:
  // listeners must hear of initError even if the indicator was already off.
  isBusy_ = false;
  notifyListeners();
  if (onShowMessage) onShowMessage(kInitFailedMessage);
}

// Takes the event by value because a cached sign-in edits it before it is logged and passed to the
// page.
void ActivateModel::_handleActivatedEvent(vader_api::ActivationEventData e) {
  // Cleared before the fallback at the end, which sets pending_ to kAuto; clearing it afterwards
  // would lose track of that new request.
  pending_ = SignIn::kNone;
  // Worked out before isCachedActivation is reset below. As the flag is then false, a failed
  // automatic sign-in does not start another: cached fails, automatic fails, stop. A disabled user
  // gets no fallback.
  const bool fallback =
      !e.success && !e.userDisabled && isCachedActivation && isAutoActivationSupported;
  if (isCachedActivation) {
    isCachedActivation = false;
    if (e.existingSession) {
      e.existingSession = false;
      e.message = "";
    }
  }
  s_.log.info(kTag + " _handleActivatedEvent Activate " + (e.success ? "success" : "failed"),
              toJson(e));
  if (e.success) {
    isActivated = true;
    userId = e.userId;
    isWidgetEnabled = e.isWidgetEnabled;
    isWidgetCloseable = e.isWidgetCloseable;
    Constants::isATMode = e.productType == vader_api::ProductType::kAT;
    // The reply comes on a later turn of the loop, so the models and page below are told of the
    // activation before modelVersion is updated.
    s_.channel.getModelVersion(guarded([this](ErrorOr<std::string> r) {
      if (r.has_error()) {
        s_.log.error(kTag + " Model version request failed: " + nativeErrorText(r.error()));
        return;
      }
      Constants::modelVersion = r.value();
      s_.log.info(kTag + " Model version: " + r.value());
    }));
    if (onPageActivated) onPageActivated(e);
    synthesis_.onActivated(AgentPreferences::fromActivation(e));
    voicePersonalisation_.onActivated(e);
    if (autoUpdate_.onActivated) autoUpdate_.onActivated();
    if (onActivatedChanged) onActivatedChanged();
  } else {
    if (onPageActivated) onPageActivated(e);
  }
  // The indicator is left on across the fallback, so the agent cannot start a sign-in between the
  // two attempts.
  if (fallback) {
    s_.log.info(kTag + " Cached activation failed, trying auto-activation");
    tryAutoActivate();
  } else {
    _setBusyIndicatorVisible(false);
  }
}

void ActivateModel::_handleDeactivatedEvent(const vader_api::DeactivationEventData& e) {
  _setBusyIndicatorVisible(false);
  s_.log.info(kTag + " User deactivated", toJson(e));
  if (retry_) retry_->reset();
  isActivated = false;
  isAutoActivationAttempted = false;
  synthesis_.onDeActivated();
  if (autoUpdate_.onDeActivated) autoUpdate_.onDeActivated();
  voicePersonalisation_.onDeactivated();
  if (onPageDeactivated) onPageDeactivated(e);
  if (onCloseWidget) onCloseWidget();
  if (onResetWindowSize) onResetWindowSize();
  // Needed although the indicator was cleared at the top: that call notifies only on a change, and
  // did so before isActivated was reset.
  notifyListeners();
}

void ActivateModel::_handleHeartbeatEvent(const vader_api::HeartbeatEventData& h) {
  s_.log.info(kTag + " Heartbeat event received",
              LogMap{{"isSynthesisToggleAbilityEnabled", h.isSynthesisToggleAbilityEnabled},
                     {"isIncomingSynthesisAbilityEnabled", h.isIncomingSynthesisAbilityEnabled},
                     {"requestedSynthState", optText(h.requestedSynthState)},
                     {"requestedIncomingSynthState", optText(h.requestedIncomingSynthState)},
                     {"isWidgetEnabled", h.isWidgetEnabled},
                     {"isWidgetCloseable", h.isWidgetCloseable}});
  synthesis_.onHeartbeat(h);
  voicePersonalisation_.onHeartbeat(h);
  _updateWidgetPreferences(h);
}

void ActivateModel::_updateWidgetPreferences(const vader_api::HeartbeatEventData& h) {
  if (h.isWidgetEnabled == isWidgetEnabled && h.isWidgetCloseable == isWidgetCloseable) return;
  isWidgetEnabled = h.isWidgetEnabled;
  isWidgetCloseable = h.isWidgetCloseable;
  s_.log.info(kTag + " Widget settings on heartbeat: enabled: " + boolText(isWidgetEnabled) +
              ", closable: " + boolText(isWidgetCloseable));
}

void ActivateModel::_handleGroupInfoEvent(const vader_api::GroupInfoEventData& e) {
  s_.log.info(kTag + " Group Info fetch " + (e.success ? "success" : "failed"), toJson(e));
  if (e.success) {
    // Both conditions must hold: kAA with kAD or kAAD qualifies, while kAA with another profile
    // type does not. A failed event leaves the earlier answer in place.
    isAutoActivationSupported =
        e.activationMechanism == ActivationMechanism::kAA &&
        (e.userProfileType == UserProfileType::kAD || e.userProfileType == UserProfileType::kAAD);
    userProfileType = e.userProfileType;
    activationMechanism = e.activationMechanism;
    groupId = e.groupId;
    if (retry_) retry_->reset();
  } else if (retry_) {
    retry_->startRetrying();
  }
  // Runs after failures too, so sign-in does not wait for the retries. Events from later retries
  // come through here as well, and tryCachedActivateUser ignores them once the user is active or a
  // sign-in is pending.
  tryCachedActivateUser();
}

void ActivateModel::_retryGroupInfoFetch() {
  // The id is read again because it may have been written since start-up; if it is still empty,
  // retrying stops, as there is nothing to ask for.
  if (groupId.empty()) {
    s_.log.warning(kTag + " GroupId is empty during retry, attempting to fetch from registry");
    groupId = readGroupId_();
    if (groupId.empty()) {
      s_.log.error(kTag + " GroupId still empty after registry fetch, cannot retry");
      if (retry_) retry_->stopRetrying();
      return;
    }
  }
  s_.channel.getGroupInfo(groupId, requestReply("getGroupInfo", SignIn::kNone));
}

void ActivateModel::_setBusyIndicatorVisible(bool visible) {
  // Repeated calls with the same value are dropped, so listeners are notified once per real
  // change.
  if (visible == isBusy_) return;
  isBusy_ = visible;
  notifyListeners();
}

}  // namespace vader::ui
