#pragma once
// The SDK's client of the portal: signs the agent in and out, keeps the session alive by
// heartbeat, fetches group information and version details, submits feedback and uploads
// preference changes with a local fallback. Every operation runs on the SDK's I/O thread
// and sends its request synchronously; sign-outs an operation asks for are posted to the
// I/O executor and run after it.
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sdk/agent/agent_details.h"
#include "sdk/agent/agent_events.h"
#include "sdk/agent/portal_client.h"
#include "sdk/agent/portal_config.h"
#include "sdk/agent/portal_messages.h"
#include "sdk/core/enums.h"
#include "sdk/core/service.h"
#include "sdk/core/system_info.h"
#include "sdk/net/http_executor.h"

namespace vader::platform {
class CredentialVault;
}

namespace vader {

class RetryService;

// Why a sign-out happens; all false for the agent's own sign-out.
struct DeactivationReason {
  bool loginExpired = false;
  bool userDisabled = false;
  bool userNotFound = false;
  bool tokenExpired = false;  // reason text "Login Expired"; runs even when nobody is signed in
  bool Any() const { return loginExpired || userDisabled || userNotFound || tokenExpired; }
  bool operator==(const DeactivationReason&) const = default;
};
// The name the SDK facade uses for the same record.
using DeactivationRequest = DeactivationReason;

// What tests and tools may replace; the defaults are the real parts.
struct AgentServiceOptions {
  // Portal location and key; unset: LoadPortalConfig at construction.
  std::optional<PortalConfig> portal;
  // Sends the requests; null: a new HttpExecutor (system proxy, TLS settings) that ends its
  // request under way at once when `abandon` is cancelled (the SDK's shutdown).
  std::shared_ptr<IHttpExecutor> http;
  std::shared_ptr<http::CancelToken> abandon;
  // Credential vault of the agent details (the SDK passes the one it chose); null: none.
  std::shared_ptr<platform::CredentialVault> vault;
  // Length of one heartbeat "minute" (tests shorten it).
  std::chrono::milliseconds heartbeatMinute{60000};
  // Runs the health check before the one retry after a certificate failure.
  std::function<void(const std::string& url)> healthCheck;
};

// Threads: the constructor and Initialize run on the host's thread before the I/O thread
// starts; every other operation, the heartbeat timer and posted sign-outs run on the I/O
// thread and block it for one request (at most 30 s, plus 5 s for a health check). Only
// Activated() is called from other threads. Destroyed after the I/O thread has stopped.
class AgentService : public IService {
 public:
  using DeactivationHandler = std::function<void(const DeactivationEventData&)>;
  using HeartbeatHandler = std::function<void(HeartbeatResponse&)>;

  // Sends nothing and reads no file. `systemInfo` must outlive the service.
  AgentService(asio::any_io_executor executor, EnvironmentType environment, const SystemInfo& systemInfo,
               const std::string& configDir, DeactivationHandler deactivationHandler,
               HeartbeatHandler heartbeatHandler, AgentServiceOptions options = {});
  ~AgentService() override;
  AgentService(const AgentService&) = delete;
  AgentService& operator=(const AgentService&) = delete;

  // Loads the stored credentials and preferences, registers "agent_service" with the
  // request queue and applies the local retry settings to it.
  void Initialize();

  // ---- sign-in ----
  ActivationEventData ActivateUser(const std::string& workspaceId, const std::string& userId,
                                   bool skipLastLoginCheck, ActivateMechanism mechanism);
  ActivationEventData TryActivateUser();
  bool IsActivated(const std::string& workspaceKey, const std::string& loginId, IsLoggedInResponse& out);
  bool RefreshToken();
  DeactivationReason ReActivateUser();
  void FillActivationFromDetails(ActivationEventData& result) const;
  // The sign-in's message when the portal accepted it but the vault did not store it: the
  // agent sees why (the vault's own text).
  std::string StoreFailureMessage() const;

  // ---- sign-out and heartbeat ----
  DeactivationEventData DeactivateUser(const DeactivationReason& reason);
  void StartHeartbeat();
  void HeartbeatTick();
  void StopHeartbeat();

  // ---- group information, feedback, version details, preferences ----
  GroupInfoEventData GetGroupInfo(const std::string& groupId);
  FeedbackEventData SubmitFeedback(bool isGoodSentiment, const std::string& description,
                                   const std::string& logDirectory);
  std::string WriteSystemSummary(const std::string& directory) const;
  AutoUpdateEventData SubmitVersionDetails(const std::string& version);
  bool UpdatePreferences(const PreferenceUpdateRequest& request);
  void ApplyPreferenceToCache(const PreferenceUpdateRequest& request, bool ok);
  void ApplyPreferenceLocally(const PreferenceUpdateRequest& request, bool ok);
  void ApplySpeakerEnrollmentLocally(const PreferenceUpdateRequest& request, bool ok);
  SpeakerEnrollmentInfo GetSpeakerEnrollment(bool& fromLocalPreferences) const;
  void SetPreferredDevice(const std::string& deviceId, bool isMic);
  void SetModelTypePreference(bool set, ProductType productType);
  void ClearModelTypePreference();

  // ---- request queue ----
  RetryService* GetRetryService();
  void ApplyRetryPreferences();

  // ---- state read by the facade and the telemetry ----
  bool Activated() const { return activated_.load(); }
  const std::optional<GroupInfoEventData>& LastGroupInfo() const { return groupInfo_; }
  AgentDetails& Details() { return agentDetails_; }
  const AgentDetails& Details() const { return agentDetails_; }
  const PortalConfig& Portal() const { return client_.Portal(); }
  EnvironmentType Environment() const { return environment_; }
  // The interval the heartbeat is armed with, in "minutes" (at least one).
  int32_t HeartbeatIntervalMinutes() const;

 private:
  ActivationEventData ActivateFromStoredCredentials();
  void PostDeactivate(const DeactivationReason& reason);
  void ArmHeartbeat(int32_t intervalMinutes);

  asio::any_io_executor executor_;
  EnvironmentType environment_;
  const SystemInfo* systemInfo_;
  AgentDetails agentDetails_;
  DeactivationHandler deactivationHandler_;
  HeartbeatHandler heartbeatHandler_;
  asio::steady_timer heartbeatTimer_;
  // Reads the tokens of agentDetails_, so it comes after it.
  PortalClient client_;
  std::chrono::milliseconds heartbeatMinute_;
  std::string retryClientId_;
  bool retryRegistered_ = false;
  std::optional<GroupInfoEventData> groupInfo_;
  // True while an agent is signed in; read by other threads through Activated().
  std::atomic<bool> activated_{false};
  // Posted work checks this before touching the service.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vader
