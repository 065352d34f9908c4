#pragma once
// Bodies the agent account sends to the portal and the records its answers are read into.
// Bodies are serialised compactly with sorted keys; answers are read only on status 200.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "sdk/agent/agent_events.h"
#include "sdk/agent/agent_records.h"

namespace vader {

struct AuthenticateRequest {
  bool skipLastLoginCheck = false;
  std::string activationMechanism;
  std::string appVersion;
  std::string installerId;
  std::string licenseKey;
  std::string machineName;
  std::string sysDomainname;
  std::string sysUsername;
  std::string sysUserProfileType;
};

struct AutoLoginRequest {
  std::string workspaceKey;
  std::string loginId;
  std::string machineName;
  std::string appVersion;
};

struct HeartbeatRequest {
  std::string loginId;
  std::string workspaceKey;
  bool isOnCall = false;
  std::string machineName;
  std::string appVersion;
  std::string onCallProcessName;
};

struct IsLoggedInRequest {
  std::string workspaceKey;
  std::string loginId;
  std::string machineName;
};

struct FeedbackRequest {
  int32_t feedbackId = 0;
  int32_t workspaceId = 0;
  int32_t agentId = 0;
  std::string appVersion;
  std::string description;
  int16_t sentimentType = 0;  // 0 good, 1 bad
  std::string attachmentName;
  std::string trackingNumber;
  std::string vaderUniqueId;
  std::string createdAtUtc;
  std::string attachment;  // zipped logs, base64
};

// The feedback call's body: {"feedbackDetail": FeedbackRequest, "loginId": text}.
nlohmann::json MakeFeedbackBody(const FeedbackRequest& detail, const std::string& loginId);

struct PreferenceUpdateRequest {
  std::string loginId;
  std::string preferenceName;
  // monostate: no "newValue" key at all.
  std::variant<std::monostate, bool, int32_t, nlohmann::json> newValue;
  std::string reason;
  std::string updatedBy;  // written as "metadata": {} or {"updatedBy": text}
};

struct AuthenticateResponse {
  bool success = false;
  bool isAutoUserNew = false;
  std::string message;
  std::string accessToken;
  std::string refreshToken;
  bool isLoggedIn = false;
  bool isSessionCheck = false;
  std::string lastMachine;
  std::string modelType = "NC";
  AgentInfo agentInfo;
  std::string accessTokenExpiry;
  std::string refreshTokenExpiry;
  std::string currentActivationMechanism;
  std::string createdAt;
};

struct IsLoggedInResponse {
  bool success = false;
  bool isLoggedIn = false;
  bool isDisabled = false;
  std::string lastMachine;
  std::string errorMessage;  // not read from the answer; set by the caller
};

struct InstallerVerifyResponse {
  bool isInstallerIdValid = false;
  std::string activationMechanism = "Unknown";
  std::string workspaceKey;
  std::string modelType;
  std::string idpConnectionString;
};

void to_json(nlohmann::json& j, const AuthenticateRequest& v);
void to_json(nlohmann::json& j, const AutoLoginRequest& v);
void to_json(nlohmann::json& j, const HeartbeatRequest& v);
void to_json(nlohmann::json& j, const IsLoggedInRequest& v);
void to_json(nlohmann::json& j, const FeedbackRequest& v);
void to_json(nlohmann::json& j, const PreferenceUpdateRequest& v);

void to_json(nlohmann::json& j, const AuthenticateResponse& v);  // for the masked response log
void from_json(const nlohmann::json& j, AuthenticateResponse& v);
void from_json(const nlohmann::json& j, IsLoggedInResponse& v);
void from_json(const nlohmann::json& j, InstallerVerifyResponse& v);
// The version details answer (capitalised keys) read straight into the update offer.
void from_json(const nlohmann::json& j, AutoUpdateEventData& v);
// The heartbeat answer; here "isDisabled" is a flag.
void from_json(const nlohmann::json& j, HeartbeatResponse& v);

}  // namespace vader
