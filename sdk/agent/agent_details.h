#pragma once
// The agent account's memory across runs: who is signed in, the portal's tokens and their
// expiry, the last agent information (the user context, kept protected in the credential
// vault) and the machine-local preferences (preferences.json in the configuration folder).
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "sdk/agent/agent_records.h"
#include "sdk/agent/credential_store.h"
#include "sdk/agent/local_preferences.h"
#include "sdk/agent/portal_messages.h"
#include "sdk/core/enums.h"

namespace vader {

struct AgentTokenConfig {
  std::string AccessToken;
  std::string RefreshToken;
  std::string AccessTokenExpiry;   // UTC "%Y-%m-%dT%H:%M:%S", anything after ignored
  std::string RefreshTokenExpiry;
  bool operator==(const AgentTokenConfig&) const = default;
};

// Tokens of an outside identity provider: carried with the record, set by nothing.
struct Auth0TokenConfig {
  std::string AccessToken;
  std::string IdToken;
  std::string TokenType;
  std::string RefreshToken;
  int32_t ExpiresIn = 0;
  std::string Scope;
  std::string ExpiryTimeUtc;
  bool operator==(const Auth0TokenConfig&) const = default;
};

struct UserContext {
  std::string LoginId;
  std::string WorkspaceKey;
  std::string ProviderConnectionString;
  std::string VaderUniqueId;
  int32_t ActivationMechanism = 3;  // ActivateMechanism; 3 unrecognised
  AgentInfo Agent;
  vader::AgentTokenConfig AgentTokenConfig;
  vader::Auth0TokenConfig Auth0TokenConfig;
  int32_t ProductEnvironment = 0;  // EnvironmentType
  int32_t ModelType = 0;           // ProductType

  // lower("vader." + WorkspaceKey + "." + LoginId)
  void UpdateUniqueId();
  bool operator==(const UserContext&) const = default;
};

void to_json(nlohmann::json& j, const AgentTokenConfig& v);
void from_json(const nlohmann::json& j, AgentTokenConfig& v);
void to_json(nlohmann::json& j, const Auth0TokenConfig& v);
void from_json(const nlohmann::json& j, Auth0TokenConfig& v);
void to_json(nlohmann::json& j, const UserContext& v);
void from_json(const nlohmann::json& j, UserContext& v);

// The eleven plain per-value entries of the oldest layout, "vader.app.<kind text>".
enum class CredentialKind : int32_t {
  Agent = 0,
  LoginId = 1,
  AccessToken = 2,
  RefreshToken = 3,
  WorkspaceKey = 4,
  AccessTokenExpiry = 5,
  RefreshTokenExpiry = 6,
  VaderUniqueId = 7,
  SynthesisToggleAbility = 8,
  ActivationMechanism = 9,
  IncomingSynthesisAbility = 10,
};
const char* CredentialKindName(CredentialKind kind);

// For logs: an identifier or token never appears in clear.
std::string MaskForLog(const std::string& text);

class AgentDetails {
 public:
  // Touches neither the vault nor the file. `vault` null: none, every credential read and write fails.
  AgentDetails(std::string vaultUserName, const std::string& configDir, EnvironmentType environment,
               std::shared_ptr<platform::CredentialVault> vault = nullptr);

  void LoadCredentials();
  // Stores a sign-in answer. False when the vault could not be written: the context, the
  // expiry times and the stored entry then stay as they were.
  bool SaveAgentDetails(const AuthenticateResponse& response, const std::string& workspaceKey);
  // Stores only the answer's tokens (those it carries), keeping the stored identity; same
  // failure rule.
  bool SaveTokens(const AuthenticateResponse& response);
  bool WriteUserContextToKeyChain();
  // Why the last write of the vault entry failed (the vault's own text); empty after a
  // write that succeeded.
  const std::string& LastStoreError() const { return lastStoreError_; }
  void ClearAgentDetails();
  bool IsAccessTokenValid() const;
  bool IsRefreshTokenValid() const;
  bool GetSynthesisEnabled(bool outgoing) const;
  void UpdateAgentPreferences(const AgentPreferenceConfig& preferences);
  void UpdateAppConfig(const AppConfig& config);

  // Local preferences; every change rewrites the whole file.
  void LoadLocalPreferences();
  bool WriteLocalPreference();
  // Keys "preferredMicId", "preferredSpkId", "heartbeatIntervalMinutes" (std::stoi; its
  // exceptions leave before anything changes). Other keys: warning, nothing written.
  void SetPreference(const std::string& key, const std::string& value);
  void SetSynthesisEnabled(bool value, bool outgoing);
  void ClearSynthesisEnabled(bool outgoing);
  void SetGender(int32_t voiceType);
  void ClearGender();
  void SetSpeakerEnrollment(const std::pair<std::string, std::string>& embeddingAndVersion);
  void ClearSpeakerEnrollment();
  void SetModelType(bool set, ProductType productType);
  void ClearModelType();
  void ClearSignOutPreferences();

  // The legacy expiry format source (the user's locale by default); tests inject one.
  void SetLocaleDateTimeFormatSource(std::function<std::string()> source);

  std::time_t accessTokenExpiryTime;
  std::time_t refreshTokenExpiryTime;
  LocalPreferences preferences;
  UserContext userContext;
  std::string vaultUserName;
  std::string preferencesPath;

 private:
  void LoadUserContextFromKeyChain();
  UserContext FetchCreds(bool& foundAny);
  std::string RetrieveCredential(CredentialKind kind);
  void ClearCredential(CredentialKind kind);
  void ClearLegacyCredentials();
  void RemoveOlderEntries();
  bool ParseUserContext(const std::string& text, UserContext& out);
  void TakeTokens(const AuthenticateResponse& response);
  // Writes the context; on failure puts back `previous` and the expiry times it had.
  bool CommitOrRestore(UserContext previous, std::time_t accessExpiry, std::time_t refreshExpiry);

  CredentialStore store_;         // empty prefix: current and per-product entries
  CredentialStore legacyStore_;   // "vader.app"
  std::function<std::string()> localeFormat_;
  std::string lastStoreError_;
};

}  // namespace vader
