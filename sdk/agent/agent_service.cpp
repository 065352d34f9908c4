/*
 * Signs one agent in to and out of the portal, keeps the session going with a periodic heartbeat,
 * and sends feedback, version queries and preference changes. The stored agent details supply ids,
 * tokens and preferences, while activated_ tells whether an agent is signed in on this device.
 * Automatic sign-in, heartbeat, feedback and preference updates first call RefreshToken, which may
 * renew the tokens or post a sign-out to the executor. When a sign-in or renewal gets status 0 or
 * a 5xx, the stored credentials are used instead. Initialize loads those credentials, so it has to
 * run before an automatic sign-in.
 */
#include "sdk/agent/agent_service.h"

#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "platform/locations.h"
#include "sdk/core/file_utils.h"
#include "sdk/core/string_utils.h"
#include "sdk/core/time_utils.h"
#include "sdk/net/retry_service.h"

namespace vader {
using nlohmann::json;

namespace {

// The same name is used to register in Initialize and to unregister in the destructor.
constexpr char kRetryClientId[] = "agent_service";
// Sent as the installer id unless an AA sign-in replaces it with the id of the verified group.
constexpr char kInstallerPlaceholder[] = "installer-id-placeholder";
// The portal accepts attachments up to about 5 MB; the newest 25 logs cover several days.
constexpr int32_t kFeedbackMaxFiles = 25;
constexpr int32_t kFeedbackMaxBytes = 5000000;

// Takes the text by value, because Trim edits its argument in place and the caller's string has to
// stay as it was.
std::string Trimmed(std::string text) {
  StringUtils::Trim(text);
  return text;
}

// Both ends count, so 500 and 599 are server errors and 404 is not. Status 0 is outside the range,
// which is why callers test for it separately.
bool ServerError(long status) { return status >= 500 && status <= 599; }

}  // namespace

// Only the address of systemInfo is kept, so the caller's object must outlive the service. Options
// left out get defaults: a portal configuration loaded for the environment and an HttpExecutor
// built with the abandon option, which is not used when the caller brings its own executor.
// heartbeatMinute sets how long one heartbeat minute lasts: 10 ms with an interval of 5 gives a
// tick after 50 ms, while zero or a negative length becomes 60000 ms.
AgentService::AgentService(asio::any_io_executor executor, EnvironmentType environment,
                           const SystemInfo& systemInfo, const std::string& configDir,
                           DeactivationHandler deactivationHandler, HeartbeatHandler heartbeatHandler,
                           AgentServiceOptions options)
    : executor_(std::move(executor)),
      environment_(environment),
      systemInfo_(&systemInfo),
      agentDetails_(systemInfo.userName, configDir, environment, options.vault),
      deactivationHandler_(std::move(deactivationHandler)),
      heartbeatHandler_(std::move(heartbeatHandler)),
      heartbeatTimer_(executor_),
      client_(environment, options.portal ? std::move(*options.portal) : LoadPortalConfig(environment),
              options.http ? std::move(options.http) : std::make_shared<HttpExecutor>(std::move(options.abandon)),
              agentDetails_.userContext.AgentTokenConfig, std::move(options.healthCheck)),
      heartbeatMinute_(options.heartbeatMinute.count() > 0 ? options.heartbeatMinute
                                                            : std::chrono::milliseconds(60000)) {}

AgentService::~AgentService() {
  spdlog::debug("AgentService destructor starting cleanup");
  // Comes first: a sign-out still waiting in the executor holds only a weak pointer to this, finds
  // it expired and leaves the service alone.
  alive_.reset();
  StopHeartbeat();
  if (!retryClientId_.empty() && retryRegistered_) {
    if (RetryService* service = GetRetryService()) {
      // A destructor is noexcept by default, so an exception leaving it would end the process.
      try {
        service->UnregisterClient(retryClientId_);
        spdlog::debug("Agent service deregistered from retry service");
      } catch (const std::exception& e) {
        spdlog::warn("Failed to deregister agent service from retry service: {}", e.what());
      }
    }
  }
  spdlog::debug("AgentService destructor completed");
}

// A failed registration is not fatal: retryRegistered_ is then false and GetRetryService returns
// null, so its callers skip the queue. The retry preferences are applied in either case, since
// ApplyRetryPreferences fetches the instance itself, and they come after the stored details have
// been loaded.
void AgentService::Initialize() {
  agentDetails_.LoadCredentials();
  retryClientId_ = kRetryClientId;
  try {
    retryRegistered_ = RetryService::GetInstance()->RegisterClient(retryClientId_, {});
    if (retryRegistered_) {
      spdlog::debug("Agent service registered with retry service");
    } else {
      spdlog::warn("Failed to register agent service with retry service. Will use direct HTTP requests.");
    }
  } catch (const std::exception& e) {
    retryRegistered_ = false;
    spdlog::warn("RetryService initialization failed for agent service: {}. Will use direct HTTP requests.",
                 e.what());
  }
  ApplyRetryPreferences();
}

// Returns a pointer the caller does not own, or null when there is no registration. If fetching
// the instance throws, the registration flag is dropped as well, so later calls return null at
// once and do not try again.
RetryService* AgentService::GetRetryService() {
  if (!retryRegistered_) return nullptr;
  try {
    return RetryService::GetInstance();
  } catch (const std::exception& e) {
    spdlog::warn("Failed to get RetryService instance: {}. Will use direct HTTP requests.", e.what());
    retryRegistered_ = false;
    return nullptr;
  }
}

// A negative preference means that the service keeps its present setting, whereas zero is a value
// and is applied. Exceptions end here with a warning, so start-up goes on without the preferences.
void AgentService::ApplyRetryPreferences() {
  try {
    RetryService* service = RetryService::GetInstance();
    const auto& prefs = agentDetails_.preferences;
    if (prefs.retryRateLimitMs >= 0) {
      service->SetRateLimitDelay(prefs.retryRateLimitMs);
      spdlog::debug("Applied retry rate limit delay: {}ms from preferences", prefs.retryRateLimitMs);
    }
    if (prefs.retryWorkerSleepDurationMinutes >= 0) {
      // Saturates instead of overflowing for absurdly large minute counts.
      const int64_t ms = std::min<int64_t>(int64_t{prefs.retryWorkerSleepDurationMinutes} * 60000,
                                           std::numeric_limits<int>::max());
      // The cast is in range because of the limit above. With a 32-bit int, 30 minutes give
      // 1800000 ms and 35791 minutes still fit as 2147460000 ms, but 35792 would be 2147520000 ms
      // and is cut to 2147483647.
      service->SetSleepDuration(static_cast<int>(ms));
      spdlog::debug("Applied retry worker sleep duration: {} minutes ({}ms) from preferences",
                    prefs.retryWorkerSleepDurationMinutes, ms);
    }
  } catch (const std::exception& e) {
    spdlog::warn("Failed to apply retry preferences: {}", e.what());
  }
}

// Reads the last store error, so it should be called right after the save that failed, before
// another store operation can change that text.
std::string AgentService::StoreFailureMessage() const {
  return "Unable to store the sign-in on this device: " + agentDetails_.LastStoreError();
}

// Queues the sign-out instead of running it inside the caller. RefreshToken and UpdatePreferences
// are called from code that goes on reading the stored details, and DeactivateUser clears those.
// The reason is copied into the handler, so the caller's object may go out of scope.
void AgentService::PostDeactivate(const DeactivationReason& reason) {
  std::weak_ptr<int> alive = alive_;
  asio::post(executor_, [this, alive, reason] {
    // If the service was destroyed before the handler ran, lock gives null and this is not
    // touched.
    if (alive.lock()) DeactivateUser(reason);
  });
}

// ---- sign-in ----

void AgentService::FillActivationFromDetails(ActivationEventData& result) const {
  // Works from whatever the stored details hold at this moment, so after a sign-in it has to
  // follow the save for the result to show the new agent's preferences.
  DeriveActivationPreferences(result, agentDetails_.userContext.Agent, agentDetails_.preferences);
}

// Signs in without asking the portal. Missing ids give a plain failure, a disabled stored agent
// gives a failure with userDisabled set, and otherwise the agent becomes active and the heartbeat
// starts. Both sign-in methods return this result on success or when userDisabled is set; after a
// plain failure they go on and report their own portal error.
ActivationEventData AgentService::ActivateFromStoredCredentials() {
  ActivationEventData result;
  try {
    const auto& context = agentDetails_.userContext;
    if (context.LoginId.empty() || context.WorkspaceKey.empty()) {
      result.message = "No stored sign-in to use while the portal cannot be reached";
      return result;
    }
    result.userId = context.LoginId;
    result.workspaceId = context.WorkspaceKey;
    result.machineName = systemInfo_->machineName;
    result.userDisabled = context.Agent.isDisabled != 0;
    result.productType = static_cast<ProductType>(context.ModelType);
    if (result.userDisabled) {
      // A stored disabled agent stays signed out, as it would online.
      spdlog::warn("ActivateUser: stored agent is disabled; not signing in offline");
      result.message = "Agent is disabled";
      return result;
    }
    activated_.exchange(true);
    result.success = true;
    result.message = "Signed in from stored credentials";
    FillActivationFromDetails(result);
    StartHeartbeat();
  } catch (const std::exception& e) {
    spdlog::error("ActivateUser: offline sign-in failed: {}", e.what());
    result.success = false;
  }
  return result;
}

// Signs in with ids from the caller (UAK) or from the group information and the system user (AA).
// If the same agent is already active, nothing is sent and its session goes on; any other active
// agent is signed out first. The result reports success once an accepted answer has been stored,
// or once the offline fallback has signed the agent in.
ActivationEventData AgentService::ActivateUser(const std::string& workspaceId, const std::string& userId,
                                               bool skipLastLoginCheck, ActivateMechanism mechanism) {
  spdlog::info(
      "ActivateUser: workspace_id='{}' user_id='{}' skip_login_check='{}' activation_mechanism = '{}'",
      MaskForLog(workspaceId), userId, skipLastLoginCheck, GetEnumName(mechanism));
  ActivationEventData result;
  const std::string ws = Trimmed(workspaceId);
  const std::string user = Trimmed(userId);

  // The ids are derived and checked before anyone is signed out: bad input must not cost the
  // current session, and the automatic sign-in compares the ids it will really use.
  std::string installerId = kInstallerPlaceholder;
  std::string licenseKey;
  std::string workspaceKey;
  std::string loginId;
  bool hasIds = true;
  switch (mechanism) {
    case ActivateMechanism::UAK:
      // The licence key joins workspace and user with a dash, so a dash in the workspace would
      // blur the border: "ab-c" with "d" and "ab" with "c-d" would both give "ab-c-d". A dash in
      // the user id is allowed.
      if (ws.empty() || user.empty() || ws.find('-') != std::string::npos) {
        spdlog::warn("ActivateUser: Credentials empty or contains !");
        result.message = "Credentials empty or contains '-'";
        return result;
      }
      workspaceKey = ws;
      loginId = user;
      licenseKey = ws + "-" + user;
      break;
    case ActivateMechanism::AA:
      // An AA sign-in depends on an earlier GetGroupInfo whose answer could be read. Without one,
      // nothing is sent and an active session is left as it is.
      if (!groupInfo_) return result;
      installerId = groupInfo_->groupId;
      workspaceKey = groupInfo_->workspaceKey;
      // For user "anna" in domain "CORP" the login id is "anna_CORP", and with workspace key "W1"
      // the licence key below becomes "W1-anna_CORP".
      loginId = systemInfo_->userName + "_" + systemInfo_->domainName;
      licenseKey = workspaceKey + "-" + loginId;
      break;
    default:
      // Other mechanisms send an empty licence key. As there are no ids to compare, the offline
      // fallback further down then accepts whichever agent is stored.
      hasIds = false;
      break;
  }
  if (hasIds) {
    result.workspaceId = workspaceKey;
    result.userId = loginId;
  }

  // This is a reference, so after the sign-out below it shows what that sign-out left behind. The
  // offline check at the end therefore does not compare with the agent that was just replaced.
  const auto& stored = agentDetails_.userContext;
  if (activated_.load()) {
    if (StringUtils::EqualsIgnoreCase(stored.WorkspaceKey, workspaceKey) &&
        StringUtils::EqualsIgnoreCase(stored.LoginId, loginId)) {
      spdlog::info("ActivateUser: Agent already activated");
      result.message = "Agent already activated";
      return result;
    }
    // DeactivateUser copies this flag into its event, so the deactivation handler sees
    // userNotFound when one agent takes the place of another. The call is direct and not posted,
    // because a sign-out running later would clear the details that the new sign-in is about to
    // save.
    DeactivationReason reason;
    reason.userNotFound = true;
    DeactivateUser(reason);
  }
  spdlog::info("ActivateUser: Activating user:'{}' on workspace:'{}' skip:'{}'", loginId,
               MaskForLog(workspaceKey), skipLastLoginCheck);

  AuthenticateRequest body;
  body.skipLastLoginCheck = skipLastLoginCheck;
  body.activationMechanism = std::string(GetEnumName(mechanism));
  body.appVersion = systemInfo_->appVersion;
  body.machineName = systemInfo_->machineName;
  body.sysUsername = systemInfo_->userName;
  body.sysDomainname = systemInfo_->domainName;
  body.sysUserProfileType = systemInfo_->userProfileType;
  body.installerId = installerId;
  body.licenseKey = licenseKey;

  const PortalResponse response =
      client_.ExecuteWithCertificateRetry(client_.BuildUrl(environment_, PortalEndpoint::Authenticate, 0, {}), "POST",
                                          PortalClient::CompactJson(json(body)), false, "ActivateUser");
  result.message = PortalClient::StatusMessage(response.status, response.statusLine);

  if (response.status == 200) {
    // A body that cannot be parsed throws. The error is logged, and the result goes back as far as
    // it was filled, without trying the stored credentials.
    try {
      const json answerJson = PortalClient::ParseAnswer(response.body);
      PortalClient::LogResponseJson("ActivateUser", answerJson);
      const auto answer = answerJson.get<AuthenticateResponse>();
      result.existingSession = answer.isLoggedIn;
      result.machineName = answer.lastMachine;
      result.userDisabled = answer.agentInfo.isDisabled != 0;
      result.productType = ParseProductType(answer.modelType);
      // Status 200 alone is not a sign-in. If the portal refuses or the agent is disabled, nothing
      // is saved and no heartbeat starts, but the result still carries the existing session, the
      // last machine and the disabled flag for the caller to act on.
      if (answer.success && answer.agentInfo.isDisabled == 0) {
        // Saving comes before the flag and the heartbeat, since both the heartbeat and later token
        // renewals work from the stored details. A failed save leaves the agent signed out on this
        // device.
        if (agentDetails_.SaveAgentDetails(answer, workspaceKey)) {
          activated_.exchange(true);
          result.success = true;
          StartHeartbeat();
        } else {
          // The portal took the sign-in (it holds the session now); only this device failed.
          result.existingSession = false;
          result.message = StoreFailureMessage();
        }
      }
      FillActivationFromDetails(result);
    } catch (const std::exception& e) {
      spdlog::error("Activate: exception {}", e.what());
    }
    return result;
  }

  // Only status 0 and 500 to 599 count as an outage. A 401, for example, is the portal's own
  // decision, so it is returned as a failure even when matching credentials are stored.
  if (response.status == 0 || ServerError(response.status)) {
    // Only the agent asked for may be signed in from what this device stored.
    const bool sameAgent = !hasIds || (StringUtils::EqualsIgnoreCase(stored.WorkspaceKey, workspaceKey) &&
                                       StringUtils::EqualsIgnoreCase(stored.LoginId, loginId));
    if (sameAgent) {
      ActivationEventData offline = ActivateFromStoredCredentials();
      // A stored agent that is disabled is returned too, so the caller learns that and not just
      // the portal's error status.
      if (offline.success || offline.userDisabled) return offline;
    }
  }
  result.success = false;
  return result;
}

// Automatic sign-in with the stored ids. The order matters: ids and the auto-login setting are
// checked on the device first, then the portal is asked about an existing session, and only then
// is the token refreshed and the sign-in sent. An existing session is never taken over here; it is
// reported so that the caller can decide.
ActivationEventData AgentService::TryActivateUser() {
  ActivationEventData result;
  if (activated_.load()) {
    spdlog::info("TryActivateUser: Agent already activated");
    result.message = "Agent already activated";
    return result;
  }
  // Copies, not references: a token renewal, a save or ClearAgentDetails can change the stored ids
  // while these are still needed for the request and the result.
  const std::string loginId = agentDetails_.userContext.LoginId;
  const std::string workspaceKey = agentDetails_.userContext.WorkspaceKey;
  if (loginId.empty() || workspaceKey.empty()) {
    spdlog::warn("TryActivateUser: No Credentials found!!");
    return result;
  }
  if (!agentDetails_.userContext.Agent.agentPreferences.isAutoLoginEnabled) {
    spdlog::warn("TryActivateUser: Auto login is disabled for user:'{}'", loginId);
    result.message = "Auto login is disabled";
    return result;
  }

  IsLoggedInResponse session;
  // IsActivated returns false when the question itself failed, and the sign-in then goes on. A 503
  // here therefore does not end the attempt, and the offline fallback can still be reached.
  if (IsActivated(workspaceKey, loginId, session) && (session.isLoggedIn || session.isDisabled)) {
    spdlog::info("TryActivateUser: user:'{}' on workspace:'{}' loggedIn:'{}' isDisabled:'{}'", loginId,
                 MaskForLog(workspaceKey), session.isLoggedIn, session.isDisabled);
    result.existingSession = session.isLoggedIn;
    result.userDisabled = session.isDisabled;
    result.message = session.errorMessage;
    result.machineName = session.lastMachine;
    result.userId = loginId;
    result.workspaceId = workspaceKey;
    result.prefMicId = agentDetails_.preferences.preferredMicId;
    result.prefSpkId = agentDetails_.preferences.preferredSpkId;
    // Follows the lines that read the preferred devices, so the result is complete before the
    // stored details are cleared. No heartbeat starts on this path.
    agentDetails_.ClearAgentDetails();
    return result;
  }

  spdlog::info("TryActivateUser: AutoActivating user:'{}' on workspace:'{}'", loginId, MaskForLog(workspaceKey));
  // RefreshToken has by now posted a sign-out with tokenExpired, so the reason reaches the
  // deactivation handler and the result returned here stays empty.
  if (!RefreshToken()) return ActivationEventData{};
  AutoLoginRequest body;
  body.workspaceKey = workspaceKey;
  body.loginId = loginId;
  body.machineName = systemInfo_->machineName;
  body.appVersion = systemInfo_->appVersion;
  const PortalResponse response = client_.ExecuteRequest(
      client_.BuildUrl(environment_, PortalEndpoint::AutoLogin, agentDetails_.userContext.Agent.agentId, {}), "POST",
      PortalClient::CompactJson(json(body)), true, false, false);
  PortalClient::LogResponse("CachedActivateUser", response);

  bool signedIn = false;
  bool storeFailed = false;
  if (response.status == 200) {
    try {
      const json answerJson = PortalClient::ParseAnswer(response.body);
      PortalClient::LogResponseJson("CachedActivateUser", answerJson);
      const auto answer = answerJson.get<AuthenticateResponse>();
      result.productType = ParseProductType(answer.modelType);
      result.existingSession = answer.isLoggedIn;
      result.userDisabled = answer.agentInfo.isDisabled != 0;
      // A refusal dressed as 200 keeps the stored identity and signs nobody in.
      if (answer.success && answer.agentInfo.isDisabled == 0) {
        // An answer without a login id carries no identity to store, so only the tokens are saved
        // and the stored agent is kept.
        const bool stored = answer.agentInfo.loginId.empty() ? agentDetails_.SaveTokens(answer)
                                                             : agentDetails_.SaveAgentDetails(answer, workspaceKey);
        if (stored) {
          activated_.exchange(true);
          signedIn = true;
          StartHeartbeat();
        } else {
          storeFailed = true;
        }
      } else {
        spdlog::warn("CachedActivateUser: portal refused the sign-in (success:{} disabled:{})", answer.success,
                     answer.agentInfo.isDisabled);
      }
    } catch (const std::exception& e) {
      spdlog::error("CachedActivateUser: exception {}", e.what());
    }
  } else if (response.status == 0 || ServerError(response.status)) {
    // The request was built from the stored ids, so the comparison that ActivateUser makes before
    // its fallback is not needed here.
    ActivationEventData offline = ActivateFromStoredCredentials();
    if (offline.success || offline.userDisabled) return offline;
  }

  result.success = signedIn;
  result.message = PortalClient::StatusMessage(response.status, response.statusLine);
  // For a 200 that signed nobody in, the status text would hide the failure. A body that could not
  // be read also gets the refusal text, because it sets neither signedIn nor storeFailed.
  if (response.status == 200 && !signedIn)
    result.message = storeFailed ? StoreFailureMessage() : "Sign-in refused by the portal";
  if (storeFailed) result.existingSession = false;
  // Prefers the login id as stored after the save, and falls back to the copy taken at the start
  // when the store holds none.
  result.userId = agentDetails_.userContext.LoginId.empty() ? loginId : agentDetails_.userContext.LoginId;
  result.workspaceId = workspaceKey;
  result.machineName = systemInfo_->machineName;
  FillActivationFromDetails(result);
  return result;
}

// The return value tells whether the portal gave a readable answer, not whether the agent is
// logged in; that is in out. With a status other than 200, only errorMessage is set.
bool AgentService::IsActivated(const std::string& workspaceKey, const std::string& loginId,
                               IsLoggedInResponse& out) {
  spdlog::info("IsAgentActivated: Checking if user:'{}' on workspace:'{}' is already activated??", loginId,
               MaskForLog(workspaceKey));
  IsLoggedInRequest body;
  body.workspaceKey = workspaceKey;
  body.loginId = loginId;
  body.machineName = systemInfo_->machineName;
  const PortalResponse response =
      client_.ExecuteRequest(client_.BuildUrl(environment_, PortalEndpoint::IsLoggedIn, 0, {}), "POST",
                             PortalClient::CompactJson(json(body)), false, false, false);
  PortalClient::LogResponse("IsAgentActivated", response);
  if (response.status != 200) {
    out.errorMessage = PortalClient::StatusMessage(response.status, response.statusLine);
    return false;
  }
  try {
    const json answerJson = PortalClient::ParseAnswer(response.body);
    // Parsed into a local object first, so an answer that fails halfway leaves out as the caller
    // passed it.
    IsLoggedInResponse read;
    answerJson.get_to(read);
    read.errorMessage = response.statusLine;
    PortalClient::LogResponseJson("IsAgentActivated", answerJson);
    out = std::move(read);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("IsActivated: exception {}", e.what());
    return false;
  }
}

// With a valid access token nothing is sent. With only a valid refresh token ReActivateUser runs,
// and a reason it returns is posted as a sign-out. With neither, a tokenExpired sign-out is posted
// and the result is false. True means that the caller may go on; it does not prove that a new
// token was obtained.
bool AgentService::RefreshToken() {
  if (agentDetails_.IsAccessTokenValid()) return true;
  if (agentDetails_.IsRefreshTokenValid()) {
    const DeactivationReason reason = ReActivateUser();
    if (reason.Any()) PostDeactivate(reason);
    return true;
  }
  spdlog::error("AgentService::RefreshToken() Failed ReActivate after access token expiry.. Deactivating..");
  DeactivationReason reason;
  reason.tokenExpired = true;
  PostDeactivate(reason);
  return false;
}

// Asks the portal for new tokens and returns the reason to sign the agent out, or an empty reason
// to stay signed in. It does not sign out itself; RefreshToken does that with the returned reason.
// A refusal, or a status such as 401, sets tokenExpired, while an outage or an unreadable 200
// answer leaves the reason empty.
DeactivationReason AgentService::ReActivateUser() {
  const auto& context = agentDetails_.userContext;
  spdlog::info("ReActivateUser: ReActivating user:{} on workspace:{}", context.LoginId,
               MaskForLog(context.WorkspaceKey));
  const json body{{"workspaceKey", context.WorkspaceKey}, {"loginId", context.LoginId}};
  const PortalResponse response =
      client_.ExecuteRequest(client_.BuildUrl(environment_, PortalEndpoint::Reauthenticate, 0, {}), "POST",
                             PortalClient::CompactJson(body), false, true, false);
  PortalClient::LogResponse("ReActivateUser", response);
  DeactivationReason reason;
  if (response.status == 200) {
    try {
      const auto answer = PortalClient::ParseAnswer(response.body).get<AuthenticateResponse>();
      PortalClient::LogResponseJson("ReActivateUser", json(answer));
      if (!answer.success) {
        // A refused renewal: the tokens cannot be renewed, and nothing stored is touched.
        spdlog::error("ReActivateUser: Reactivation failed");
        reason.tokenExpired = true;
        return reason;
      }
      // An answer without the agent's identity renews the tokens only.
      if (answer.agentInfo.loginId.empty()) {
        agentDetails_.SaveTokens(answer);
      } else {
        agentDetails_.SaveAgentDetails(answer, context.WorkspaceKey);
      }
    } catch (const std::exception& e) {
      spdlog::error("ReActivate: exception {}", e.what());
    }
    return reason;
  }
  if (response.status == 0 || ServerError(response.status)) {
    // The result is not needed, since an outage is no ground for signing out. With an enabled
    // stored agent this also sets activated_ and arms the heartbeat, even if no sign-in had
    // completed before.
    ActivateFromStoredCredentials();
    return reason;
  }
  spdlog::error("ReActivateUser: Reactivation failed");
  reason.tokenExpired = true;
  return reason;
}

// ---- sign-out and heartbeat ----

DeactivationEventData AgentService::DeactivateUser(const DeactivationReason& reason) {
  // Signs out on the portal first and then on the device. The device part runs whatever the portal
  // answers, so success stays true after a failed request too. The handler is called on both
  // paths, also when there was nothing to sign out.
  DeactivationEventData result;
  result.success = true;
  // An expired token gets through even when nobody is active. This happens when an automatic
  // sign-in finds both tokens expired: activated_ is still false, yet the stored details must be
  // cleared.
  if (!activated_.load() && !reason.tokenExpired) {
    spdlog::info("DeactivateUser: Agent hasn't activated yet");
    result.success = false;
    result.reason = "Agent hasn't activated yet";
    if (deactivationHandler_) deactivationHandler_(result);
    return result;
  }
  const auto& context = agentDetails_.userContext;
  spdlog::info("DeactivateUser: Deactivating user:{}", context.LoginId);
  const json body{{"loginId", context.LoginId}, {"machineName", systemInfo_->machineName}};
  // Has to be sent before the details are cleared, since the login id and the agent id are read
  // from them.
  const PortalResponse response =
      client_.ExecuteRequest(client_.BuildUrl(environment_, PortalEndpoint::Logout, context.Agent.agentId, {}), "PATCH",
                             PortalClient::CompactJson(body), true, false, false);
  PortalClient::LogResponse("DeactivateUser", response);
  if (response.status == 200) {
    spdlog::info("DeactivateUser: Agent has been deactivated successfully");
  } else {
    spdlog::warn("DeactivateUser: Backend unreachable, only deactivating on device");
  }
  StopHeartbeat();
  activated_.exchange(false);
  spdlog::info("DeactivateUser: Deleting Cached details");
  agentDetails_.ClearAgentDetails();
  agentDetails_.ClearSignOutPreferences();

  // The event gets tokenExpired only as this text, which replaces the portal's message even after
  // a 200. The flags set below come from other fields of the reason.
  result.reason =
      reason.tokenExpired ? "Login Expired" : PortalClient::StatusMessage(response.status, response.statusLine);
  result.loginExpired = reason.loginExpired;
  result.userDisabled = reason.userDisabled;
  result.userNotFound = reason.userNotFound;
  if (deactivationHandler_) deactivationHandler_(result);
  return result;
}

int32_t AgentService::HeartbeatIntervalMinutes() const {
  // Zero or less would make the timer fire at once after every tick: a tight request loop.
  return std::max<int32_t>(1, agentDetails_.preferences.heartbeatIntervalMinutes);
}

// The interval is read here once, and each tick then passes the same number on. A changed
// preference therefore takes effect when StartHeartbeat is next called.
void AgentService::StartHeartbeat() { ArmHeartbeat(HeartbeatIntervalMinutes()); }

// Arms a single wait; the handler arms the next one after its tick, so the interval counts from
// the end of a tick and a slow request cannot make ticks overlap.
void AgentService::ArmHeartbeat(int32_t intervalMinutes) {
  // Drops a wait that is still pending. A renewal inside a tick may already have armed the timer
  // through the offline fallback, and without this the tick's own arming would add a second chain
  // of heartbeats.
  heartbeatTimer_.cancel();
  using Clock = asio::steady_timer::clock_type;
  const auto now = Clock::now();
  // now + interval minutes, saturating at the clock's end.
  const auto limit = Clock::time_point::max() - now;
  const auto minute = std::chrono::duration_cast<Clock::duration>(heartbeatMinute_);
  Clock::time_point expiry = Clock::time_point::max();
  // The division tells how many whole minutes still fit before the clock's end, so a product that
  // would overflow is never computed. With 60000 ms and an interval of 5, the expiry is five
  // minutes from now. The length can be 0 only where the clock is too coarse to express it;
  // testing that first avoids dividing by zero, and the timer then expires at once.
  if (minute.count() == 0 || limit / minute > intervalMinutes) expiry = now + minute * intervalMinutes;
  heartbeatTimer_.expires_at(expiry);
  heartbeatTimer_.async_wait([this, intervalMinutes](const std::error_code& ec) {
    // Cancelling the timer completes a pending wait with this code, and the handler ends without
    // using the service.
    if (ec == asio::error::operation_aborted) return;
    HeartbeatTick();
    // A sign-out run inside the tick must not restart the heartbeat.
    if (activated_.load()) ArmHeartbeat(intervalMinutes);
  });
}

void AgentService::StopHeartbeat() { heartbeatTimer_.cancel(); }

// Reports the agent to the portal and takes in the configuration it sends back. A failure just
// ends this tick, and the next one is still armed while the agent is active. When RefreshToken
// returns false, the sign-out it posted stops the timer once it runs.
void AgentService::HeartbeatTick() {
  if (!RefreshToken()) return;
  const auto& context = agentDetails_.userContext;
  HeartbeatRequest body;
  body.loginId = context.LoginId;
  body.workspaceKey = context.WorkspaceKey;
  body.isOnCall = false;
  body.machineName = systemInfo_->machineName;
  body.appVersion = systemInfo_->appVersion;
  body.onCallProcessName = "";
  const PortalResponse response =
      client_.ExecuteRequest(client_.BuildUrl(environment_, PortalEndpoint::Heartbeat, context.Agent.agentId, {}),
                             "POST", PortalClient::CompactJson(json(body)), true, false, false);
  PortalClient::LogResponse("HeartBeatTick", response);
  if (response.status != 200) return;
  // The portal answers again: what the request queue holds need not wait for its worker's
  // long sleep (30 minutes) to end.
  if (RetryService* queue = GetRetryService()) queue->WakeWorker();
  HeartbeatResponse answer;
  // Status 200 was enough to wake the queue above, but the configuration and the handler need a
  // body that can be parsed.
  try {
    const json answerJson = PortalClient::ParseAnswer(response.body);
    PortalClient::LogResponseJson("HeartBeatTick", answerJson);
    answerJson.get_to(answer);
  } catch (const std::exception& e) {
    spdlog::error("HeartBeatTick: exception {}", e.what());
    return;
  }
  // Applied before the handler is called, so the handler runs with the new configuration already
  // in the stored details.
  agentDetails_.UpdateAppConfig(answer.appConfig);
  if (heartbeatHandler_) heartbeatHandler_(answer);
}

// ---- group information, feedback, version details, preferences ----

GroupInfoEventData AgentService::GetGroupInfo(const std::string& groupId) {
  // success means that the portal answered with 200, even if the body then cannot be read; the
  // verdict on the id itself is isInstallerIdValid. The user profile type is filled in on every
  // path, also for a blank id, for which nothing is sent.
  GroupInfoEventData result;
  result.userProfileType = ParseUserProfileType(systemInfo_->userProfileType);
  const std::string id = Trimmed(groupId);
  if (id.empty()) return result;
  const PortalResponse response = client_.ExecuteWithCertificateRetry(
      client_.BuildUrl(environment_, PortalEndpoint::InstallerVerify, 0, id), "GET", {}, true, "GetGroupInfo");
  if (response.status != 200) {
    spdlog::warn("GetGroupInfo: Group Id Fetch failed");
    return result;
  }
  result.success = true;
  try {
    const json answerJson = PortalClient::ParseAnswer(response.body);
    PortalClient::LogResponseJson("GetGroupInfo", answerJson);
    const auto answer = answerJson.get<InstallerVerifyResponse>();
    result.groupId = id;
    result.isInstallerIdValid = answer.isInstallerIdValid;
    result.activationMechanism = ParseActivateMechanism(answer.activationMechanism);
    result.workspaceKey = answer.workspaceKey;
    result.idpConnectionString = answer.idpConnectionString;
    // ActivateUser takes the group id and workspace key for an AA sign-in from this copy. It is
    // set last, so an answer that fails to parse leaves the earlier group in place.
    groupInfo_ = result;
  } catch (const std::exception& e) {
    spdlog::error("GetGroupInfo: Group Info Fetch: exception {}", e.what());
  }
  return result;
}

// Returns the path of the written file, or an empty string on failure. SubmitFeedback passes the
// result on either way, so a missing summary does not by itself stop the feedback.
std::string AgentService::WriteSystemSummary(const std::string& directory) const {
  try {
    const std::string path = FileUtils::JoinPath(directory, "SystemSummary.json");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << systemInfo_->ToSummaryJson();
    // Closing flushes what is still buffered, so a full disk may show only now. The test after it
    // covers a failed open, write or flush at once.
    out.close();
    if (!out) throw std::runtime_error("write failed");
    return path;
  } catch (const std::exception&) {
    spdlog::warn("AgentService: Can't create SystemSummary.json");
    return {};
  }
}

FeedbackEventData AgentService::SubmitFeedback(bool isGoodSentiment, const std::string& description,
                                               const std::string& logDirectory) {
  // Packs the logs first and checks the token only afterwards, so the token is fresh when the
  // request is built. If none can be had, the archive is already deleted and the method returns
  // without sending.
  FeedbackEventData result;
  if (!activated_.load()) {
    spdlog::info("SubmitFeedback: Can't submit agent hasn't activated yet");
    return result;
  }
  // Anything thrown while collecting the logs (a file rotated away, an unreadable folder)
  // fails this feedback only; it must never reach the I/O thread.
  std::string zipPath;
  try {
    const std::vector<std::string> folders{logDirectory, (platform::MachineDataDir() / "Logs").string()};
    const std::string summary = WriteSystemSummary(logDirectory);
    zipPath = FileUtils::CreateLogsZip(folders, kFeedbackMaxFiles, kFeedbackMaxBytes, summary);
    if (zipPath.empty()) {
      spdlog::info("SubmitFeedback: Can't create zip file with logs");
      return result;
    }
    FeedbackRequest detail;
    detail.attachmentName = FileUtils::GetFileStem(zipPath);
    detail.attachment = FileUtils::ReadFileAsBase64(zipPath);
    FileUtils::RemoveFile(zipPath);
    // An empty path marks the archive as gone. The catch block below then deletes it only if the
    // exception came between creating and removing it.
    zipPath.clear();
    spdlog::info("SubmitFeedback: descr:'{}' is_good:'{}' zip_base64_len:'{}' zip_file_name:{}", description,
                 isGoodSentiment, detail.attachment.size(), detail.attachmentName);
    if (!RefreshToken()) return result;
    const auto& context = agentDetails_.userContext;
    detail.feedbackId = 0;
    detail.workspaceId = context.Agent.workspaceId;
    detail.agentId = context.Agent.agentId;
    detail.appVersion = systemInfo_->appVersion;
    detail.description = description;
    detail.sentimentType = isGoodSentiment ? 0 : 1;
    detail.createdAtUtc = TimeUtils::NowIsoUtc();
    const PortalResponse response = client_.ExecuteRequest(
        client_.BuildUrl(environment_, PortalEndpoint::Feedback, 0, {}), "POST",
        PortalClient::CompactJson(MakeFeedbackBody(detail, context.LoginId)), true, false, false);
    PortalClient::LogResponse("SubmitFeedback", response);
    result.success = response.status == 200;
  } catch (const std::exception& e) {
    spdlog::error("SubmitFeedback: exception {}", e.what());
    if (!zipPath.empty()) FileUtils::RemoveFile(zipPath);
    result.success = false;
  }
  return result;
}

// Asks which version applies to the signed-in agent. Without an active agent and a login id, and
// after any failure, the caller gets a default result.
AutoUpdateEventData AgentService::SubmitVersionDetails(const std::string& version) {
  AutoUpdateEventData result;
  const auto& context = agentDetails_.userContext;
  if (!activated_.load() || context.LoginId.empty()) {
    spdlog::debug("SubmitVersionDetails: Can't submit agent hasn't activated yet");
    return result;
  }
  // The added parts start with '&', so the URL from BuildUrl must already hold a query for this
  // endpoint. Ids and version are percent-encoded, because an '&' or a space in one of them would
  // break up the query.
  const std::string url = client_.BuildUrl(environment_, PortalEndpoint::AppVersionDetails, 0, {}) +
                          "&loginId=" + PortalClient::PercentEncode(context.LoginId) +
                          "&workspaceKey=" + PortalClient::PercentEncode(context.WorkspaceKey) +
                          "&appVersion=" + PortalClient::PercentEncode(version) + "&modelType=QU";
  const PortalResponse response = client_.ExecuteRequest(url, "GET", {}, false, false, false);
  PortalClient::LogResponse("SubmitVersionDetails", response);
  if (response.status != 200) return result;
  try {
    const json answerJson = PortalClient::ParseAnswer(response.body);
    PortalClient::LogResponseJson("SubmitVersionDetails", answerJson);
    // Read into a local object and moved only when complete, so an answer that breaks off never
    // leaves a half-filled result.
    AutoUpdateEventData read;
    answerJson.get_to(read);
    result = std::move(read);
  } catch (const std::exception& e) {
    spdlog::error("SubmitVersionDetails: exception {}", e.what());
  }
  return result;
}

// Sends one changed preference, then brings the device in line with the outcome. After a 200 the
// cached agent preferences take the new value and the local override goes away; after a failure
// the cache stays, and a change made by the user is kept as a local override. If the token cannot
// be refreshed, neither is touched.
bool AgentService::UpdatePreferences(const PreferenceUpdateRequest& request) {
  spdlog::debug("UpdatePreferences: Starting for preference: {}", request.preferenceName);
  if (!RefreshToken()) {
    spdlog::warn("UpdatePreferences: RefreshToken failed");
    return false;
  }
  // A copy, because the login id is always taken from the stored agent, whatever the request held.
  PreferenceUpdateRequest sent = request;
  sent.loginId = agentDetails_.userContext.LoginId;
  const json bodyJson = sent;
  const std::string body = PortalClient::CompactJson(bodyJson);
  // A "SpeakerEnrollment" value carries the voiceprint.
  spdlog::info("{}: {}", "UpdatePreferences", PortalClient::MaskedJson(bodyJson));
  const PortalResponse response = client_.ExecuteRequest(
      client_.BuildUrl(environment_, PortalEndpoint::Preferences, agentDetails_.userContext.Agent.agentId, {}), "PATCH",
      body, true, false, false);
  PortalClient::LogResponse("UpdatePreferences", response);
  // These two statuses are taken to mean that the portal no longer knows the agent. The sign-out
  // is posted, so the two calls below still finish with the present details.
  if (response.status == 403 || response.status == 404) {
    DeactivationReason reason;
    reason.userNotFound = true;
    PostDeactivate(reason);
  }
  const bool ok = response.status == 200;
  ApplyPreferenceToCache(sent, ok);
  ApplyPreferenceLocally(sent, ok);
  return ok;
}

// Changes the cached copy of the portal's preferences, and only after the portal accepted the
// value. Name and value type must both match: "AgentVoice" with a bool, or an unknown name, leaves
// the cache alone.
void AgentService::ApplyPreferenceToCache(const PreferenceUpdateRequest& request, bool ok) {
  if (!ok) return;
  // Edited as a copy and written back once at the end, so the early returns leave the cached
  // preferences whole.
  AgentPreferenceConfig prefs = agentDetails_.userContext.Agent.agentPreferences;
  const auto* flag = std::get_if<bool>(&request.newValue);
  const auto* number = std::get_if<int32_t>(&request.newValue);
  const auto* value = std::get_if<json>(&request.newValue);
  if (request.preferenceName == "IsSynthesisEnabled" && flag) {
    prefs.isSynthesisEnabled = *flag;
  } else if (request.preferenceName == "IsIncomingSynthesisEnabled" && flag) {
    prefs.isIncomingSynthesisEnabled = *flag;
  } else if (request.preferenceName == "AgentVoice" && number) {
    prefs.agentVoice = *number;
  } else if (request.preferenceName == "SpeakerEnrollment" && value) {
    try {
      SpeakerEnrollmentInfo info;
      // A null value leaves the enrollment empty, and storing it removes the cached one.
      if (!value->is_null()) value->get_to(info);
      prefs.speakerEnrollment = info;
    } catch (const std::exception& e) {
      spdlog::error("UpdatePreferences: speaker enrollment not cached: {}", e.what());
      return;
    }
  } else {
    return;
  }
  agentDetails_.UpdateAgentPreferences(prefs);
}

// A local override stands in for a value the portal has not taken. If the user turns
// "IsSynthesisEnabled" off during an outage, false is stored locally; the next update of that
// preference that gets a 200 clears it. A failed update from anyone but "user" leaves the override
// as it is.
void AgentService::ApplyPreferenceLocally(const PreferenceUpdateRequest& request, bool ok) {
  const bool byUser = request.updatedBy == "user";
  const std::string& name = request.preferenceName;
  if (name == "IsSynthesisEnabled" || name == "IsIncomingSynthesisEnabled") {
    const bool outgoing = name == "IsSynthesisEnabled";
    if (ok) {
      agentDetails_.ClearSynthesisEnabled(outgoing);
    } else if (byUser) {
      if (const auto* flag = std::get_if<bool>(&request.newValue)) {
        spdlog::warn("UpdatePreferences failed for synthesis preference, using local fallback");
        agentDetails_.SetSynthesisEnabled(*flag, outgoing);
      }
    }
  } else if (name == "AgentVoice") {
    if (ok) {
      agentDetails_.ClearGender();
    } else if (byUser) {
      if (const auto* number = std::get_if<int32_t>(&request.newValue)) {
        spdlog::warn("UpdatePreferences failed for voice gender preference, using local fallback");
        // The local override keeps the normalized voice type, whereas the cache keeps the number
        // as it was sent.
        agentDetails_.SetGender(static_cast<int32_t>(NormalizeVoiceType(*number)));
      }
    }
  } else if (name == "SpeakerEnrollment") {
    ApplySpeakerEnrollmentLocally(request, ok);
  }
}

// Follows the same rule as the other preferences. Only the embedding and its model version are
// kept locally, and a value that cannot be read as an enrollment is logged and leaves the override
// unchanged.
void AgentService::ApplySpeakerEnrollmentLocally(const PreferenceUpdateRequest& request, bool ok) {
  if (ok) {
    agentDetails_.ClearSpeakerEnrollment();
    return;
  }
  if (request.updatedBy != "user") return;
  spdlog::warn("UpdatePreferences failed for speaker enrollment, saving locally");
  const auto* value = std::get_if<json>(&request.newValue);
  if (value == nullptr) return;
  try {
    const auto info = value->get<SpeakerEnrollmentInfo>();
    agentDetails_.SetSpeakerEnrollment({info.speakerEmbedding, info.speakerEmbeddingModelVersion});
  } catch (const std::exception& e) {
    spdlog::error("Saving to local preference failed for speaker id preference, invalid type: {}", e.what());
  }
}

// The local embedding wins, because it is set after a failed update by the user and cleared after
// a successful one. An embedding that is present but empty still counts as local, and a missing
// model version is returned as an empty string.
SpeakerEnrollmentInfo AgentService::GetSpeakerEnrollment(bool& fromLocalPreferences) const {
  const auto& local = agentDetails_.preferences;
  if (local.speakerEmbedding.has_value()) {
    fromLocalPreferences = true;
    return {*local.speakerEmbedding, local.speakerEmbeddingModelVersion.value_or("")};
  }
  fromLocalPreferences = false;
  return agentDetails_.userContext.Agent.agentPreferences.speakerEnrollment;
}

void AgentService::SetPreferredDevice(const std::string& deviceId, bool isMic) {
  const std::string& current = isMic ? agentDetails_.preferences.preferredMicId : agentDetails_.preferences.preferredSpkId;
  // An unchanged id ends here, so selecting the same device again does not store it again.
  // TryActivateUser later returns these ids when it finds an existing session.
  if (current == deviceId) return;
  agentDetails_.SetPreference(isMic ? "preferredMicId" : "preferredSpkId", deviceId);
}

void AgentService::SetModelTypePreference(bool set, ProductType productType) {
  agentDetails_.SetModelType(set, productType);
}

void AgentService::ClearModelTypePreference() { agentDetails_.ClearModelType(); }

}  // namespace vader
