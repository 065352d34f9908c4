/*
 * Converts the agent's portal requests to JSON and the portal's answers back into structs, through
 * the to_json and from_json overloads that nlohmann finds by argument type. Macros cover most
 * types; the handwritten functions handle keys that differ from the member names or that may be
 * left out.
 */
#include "sdk/agent/portal_messages.h"

#include "sdk/core/json_read.h"

namespace vader {
using nlohmann::json;
using json_read::Read;

VADER_JSON_WRITER(AuthenticateRequest, skipLastLoginCheck, activationMechanism, appVersion,
                  installerId, licenseKey, machineName, sysDomainname, sysUsername,
                  sysUserProfileType)

VADER_JSON_WRITER(AutoLoginRequest, workspaceKey, loginId, machineName, appVersion)

VADER_JSON_WRITER(HeartbeatRequest, loginId, workspaceKey, isOnCall, machineName, appVersion,
                  onCallProcessName)

VADER_JSON_WRITER(IsLoggedInRequest, workspaceKey, loginId, machineName)

VADER_JSON_WRITER(FeedbackRequest, feedbackId, workspaceId, agentId, appVersion, description,
                  sentimentType, attachmentName, trackingNumber, vaderUniqueId, createdAtUtc,
                  attachment)

json MakeFeedbackBody(const FeedbackRequest& detail, const std::string& loginId) {
  // Naming detail here runs its own to_json, so its fields nest under one key while loginId stays
  // beside them.
  return json{{"feedbackDetail", detail}, {"loginId", loginId}};
}

void to_json(json& j, const PreferenceUpdateRequest& v) {
  j = json::object();
  j["loginId"] = v.loginId;
  j["preferenceName"] = v.preferenceName;
  j["reason"] = v.reason;
  // An empty updatedBy still writes the "metadata" key, as {}, while "ops" gives
  // {"updatedBy":"ops"}.
  j["metadata"] = v.updatedBy.empty() ? json::object() : json{{"updatedBy", v.updatedBy}};
  std::visit(
      [&j](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The test must be made at compile time, since monostate has no JSON conversion and the
        // assignment would not build for it. A held json null differs from monostate: it writes
        // "newValue": null.
        if constexpr (!std::is_same_v<T, std::monostate>) j["newValue"] = value;
      },
      v.newValue);
}

VADER_JSON_RECORD(AuthenticateResponse, success, isAutoUserNew, message, accessToken, refreshToken,
                  isLoggedIn, isSessionCheck, lastMachine, modelType, agentInfo, accessTokenExpiry,
                  refreshTokenExpiry, currentActivationMechanism, createdAt)

// The error text member is the caller's, not the answer's.
VADER_JSON_READER(IsLoggedInResponse, success, isLoggedIn, isDisabled, lastMachine)

VADER_JSON_READER(InstallerVerifyResponse, isInstallerIdValid, activationMechanism, workspaceKey,
                  modelType, idpConnectionString)

// The version details answer: capitalised keys, read into the update offer's own members.
void from_json(const json& j, AutoUpdateEventData& v) {
  // An answer that is no object, such as an array, leaves every member of v as it was.
  if (!j.is_object()) return;
  Read(j, "Version", v.version);
  Read(j, "DownloadUrl", v.download_url);
  Read(j, "Sha256Hash", v.sha_256_hash);
  Read(j, "ForceUpdate", v.force_update_days);
  Read(j, "NetworkThrottlingSpeedInKbps", v.network_throttling_speed_in_kbps);
  Read(j, "UpdateStartTime", v.update_start_time);
  Read(j, "UpdateEndTime", v.update_end_time);
}

// Here "isDisabled" is a flag, unlike the number of the same name in the agent information.
VADER_JSON_READER(HeartbeatResponse, appConfig, isDisabled, isLoginExpired, success)

}  // namespace vader
