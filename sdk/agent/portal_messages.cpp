#include "sdk/agent/portal_messages.h"

#include "sdk/agent/json_read.h"

namespace vader {
using nlohmann::json;
using agent_json::Read;

void to_json(json& j, const AuthenticateRequest& v) {
  j = json{{"skipLastLoginCheck", v.skipLastLoginCheck},
           {"activationMechanism", v.activationMechanism},
           {"appVersion", v.appVersion},
           {"installerId", v.installerId},
           {"licenseKey", v.licenseKey},
           {"machineName", v.machineName},
           {"sysDomainname", v.sysDomainname},
           {"sysUsername", v.sysUsername},
           {"sysUserProfileType", v.sysUserProfileType}};
}

void to_json(json& j, const AutoLoginRequest& v) {
  j = json{{"workspaceKey", v.workspaceKey},
           {"loginId", v.loginId},
           {"machineName", v.machineName},
           {"appVersion", v.appVersion}};
}

void to_json(json& j, const HeartbeatRequest& v) {
  j = json{{"loginId", v.loginId},
           {"workspaceKey", v.workspaceKey},
           {"isOnCall", v.isOnCall},
           {"machineName", v.machineName},
           {"appVersion", v.appVersion},
           {"onCallProcessName", v.onCallProcessName}};
}

void to_json(json& j, const IsLoggedInRequest& v) {
  j = json{{"workspaceKey", v.workspaceKey}, {"loginId", v.loginId}, {"machineName", v.machineName}};
}

void to_json(json& j, const FeedbackRequest& v) {
  j = json{{"feedbackId", v.feedbackId},
           {"workspaceId", v.workspaceId},
           {"agentId", v.agentId},
           {"appVersion", v.appVersion},
           {"description", v.description},
           {"sentimentType", v.sentimentType},
           {"attachmentName", v.attachmentName},
           {"trackingNumber", v.trackingNumber},
           {"vaderUniqueId", v.vaderUniqueId},
           {"createdAtUtc", v.createdAtUtc},
           {"attachment", v.attachment}};
}

json MakeFeedbackBody(const FeedbackRequest& detail, const std::string& loginId) {
  return json{{"feedbackDetail", detail}, {"loginId", loginId}};
}

void to_json(json& j, const PreferenceUpdateRequest& v) {
  j = json::object();
  j["loginId"] = v.loginId;
  j["preferenceName"] = v.preferenceName;
  j["reason"] = v.reason;
  j["metadata"] = v.updatedBy.empty() ? json::object() : json{{"updatedBy", v.updatedBy}};
  std::visit(
      [&j](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (!std::is_same_v<T, std::monostate>) j["newValue"] = value;
      },
      v.newValue);
}

void to_json(json& j, const AuthenticateResponse& v) {
  j = json{{"success", v.success},
           {"isAutoUserNew", v.isAutoUserNew},
           {"message", v.message},
           {"accessToken", v.accessToken},
           {"refreshToken", v.refreshToken},
           {"isLoggedIn", v.isLoggedIn},
           {"isSessionCheck", v.isSessionCheck},
           {"lastMachine", v.lastMachine},
           {"modelType", v.modelType},
           {"agentInfo", v.agentInfo},
           {"accessTokenExpiry", v.accessTokenExpiry},
           {"refreshTokenExpiry", v.refreshTokenExpiry},
           {"currentActivationMechanism", v.currentActivationMechanism},
           {"createdAt", v.createdAt}};
}

void from_json(const json& j, AuthenticateResponse& v) {
  if (!j.is_object()) return;
  Read(j, "success", v.success);
  Read(j, "isAutoUserNew", v.isAutoUserNew);
  Read(j, "message", v.message);
  Read(j, "accessToken", v.accessToken);
  Read(j, "refreshToken", v.refreshToken);
  Read(j, "isLoggedIn", v.isLoggedIn);
  Read(j, "isSessionCheck", v.isSessionCheck);
  Read(j, "lastMachine", v.lastMachine);
  Read(j, "modelType", v.modelType);
  Read(j, "agentInfo", v.agentInfo);
  Read(j, "accessTokenExpiry", v.accessTokenExpiry);
  Read(j, "refreshTokenExpiry", v.refreshTokenExpiry);
  Read(j, "currentActivationMechanism", v.currentActivationMechanism);
  Read(j, "createdAt", v.createdAt);
}

void from_json(const json& j, IsLoggedInResponse& v) {
  if (!j.is_object()) return;
  Read(j, "success", v.success);
  Read(j, "isLoggedIn", v.isLoggedIn);
  Read(j, "isDisabled", v.isDisabled);
  Read(j, "lastMachine", v.lastMachine);
}

void from_json(const json& j, InstallerVerifyResponse& v) {
  if (!j.is_object()) return;
  Read(j, "isInstallerIdValid", v.isInstallerIdValid);
  Read(j, "activationMechanism", v.activationMechanism);
  Read(j, "workspaceKey", v.workspaceKey);
  Read(j, "modelType", v.modelType);
  Read(j, "idpConnectionString", v.idpConnectionString);
}

void from_json(const json& j, AutoUpdateEventData& v) {
  if (!j.is_object()) return;
  Read(j, "Version", v.version);
  Read(j, "DownloadUrl", v.download_url);
  Read(j, "Sha256Hash", v.sha_256_hash);
  Read(j, "ForceUpdate", v.force_update_days);
  Read(j, "NetworkThrottlingSpeedInKbps", v.network_throttling_speed_in_kbps);
  Read(j, "UpdateStartTime", v.update_start_time);
  Read(j, "UpdateEndTime", v.update_end_time);
}

void from_json(const json& j, HeartbeatResponse& v) {
  if (!j.is_object()) return;
  Read(j, "appConfig", v.appConfig);
  Read(j, "isDisabled", v.isDisabled);
  Read(j, "isLoginExpired", v.isLoginExpired);
  Read(j, "success", v.success);
}

}  // namespace vader
