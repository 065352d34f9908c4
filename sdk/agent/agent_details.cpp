/*
 * Keeps one signed-in agent's state in memory and mirrors it to two places: the user context goes
 * as a single JSON text to the credential vault, the local preferences to a JSON file.
 * LoadCredentials fills both, moving entries of older layouts into the current one on the way, and
 * derives the two expiry times that the validity checks compare with the clock. Sign-in and token
 * updates change the context first, then write it, and roll back if the vault refuses. Preference
 * setters change one field or group and rewrite the file. The expiry times are copies of text
 * inside the context, so code that replaces tokens has to refresh them too.
 */
#include "sdk/agent/agent_details.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spdlog/spdlog.h>

#include "platform/atomic_file.h"
#include "platform/locations.h"
#include "sdk/core/constants.h"
#include "sdk/core/file_utils.h"
#include "sdk/core/json_read.h"
#include "sdk/core/string_utils.h"
#include "sdk/core/time_utils.h"

namespace vader {
using nlohmann::json;

// ---- records ----

void UserContext::UpdateUniqueId() {
  // Both parts must be set before this runs. WorkspaceKey "Acme" and LoginId "Jo.Doe" give
  // "vader.acme.jo.doe", so ids differing only in case come out equal.
  VaderUniqueId = "vader." + WorkspaceKey + "." + LoginId;
  StringUtils::ToLower(VaderUniqueId);
}

// Expiry is stored as text only; the time_t copies in AgentDetails are not part of the record and
// are parsed again after each load.
VADER_JSON_RECORD(AgentTokenConfig, AccessToken, RefreshToken, AccessTokenExpiry, RefreshTokenExpiry)

VADER_JSON_RECORD(Auth0TokenConfig, AccessToken, IdToken, TokenType, RefreshToken, ExpiresIn, Scope,
                  ExpiryTimeUtc)

VADER_JSON_RECORD(UserContext, LoginId, WorkspaceKey, ProviderConnectionString, VaderUniqueId,
                  ActivationMechanism, Agent, AgentTokenConfig, Auth0TokenConfig, ProductEnvironment,
                  ModelType)

const char* CredentialKindName(CredentialKind kind) {
  // These texts are the entry names RetrieveCredential and ClearCredential look up, so changing
  // one makes existing entries of the oldest layout unreachable.
  switch (kind) {
    case CredentialKind::Agent: return "Agent";
    case CredentialKind::LoginId: return "LoginId";
    case CredentialKind::AccessToken: return "AccessToken";
    case CredentialKind::RefreshToken: return "RefreshToken";
    case CredentialKind::WorkspaceKey: return "WorkspaceKey";
    case CredentialKind::AccessTokenExpiry: return "AccessTokenExpiry";
    case CredentialKind::RefreshTokenExpiry: return "RefreshTokenExpiry";
    case CredentialKind::VaderUniqueId: return "VaderUniqueId";
    case CredentialKind::SynthesisToggleAbility: return "SynthesisToggleAbility";
    case CredentialKind::ActivationMechanism: return "ActivationMechanism";
    case CredentialKind::IncomingSynthesisAbility: return "IncomingSynthesisAbility";
  }
  // Reached only for a number outside the enum, which a cast from int can produce.
  return "";
}

// The mask has a fixed width, so it does not reveal the length; empty text stays empty, which lets
// a log reader tell a missing value from a present one.
std::string MaskForLog(const std::string& text) { return text.empty() ? std::string() : "*****"; }

// ---- agent details ----

namespace {

// Goes in front of the kind text, as in "vader.app.LoginId".
constexpr char kLegacyPrefix[] = "vader.app";

// A parse error quotes the text it stopped at, which in a stored context may be part of a
// token or an id; the log keeps the error without that quote.
std::string JsonErrorForLog(const std::exception& e) {
  // Other exceptions, such as a wrong value type, pass through with their full text.
  std::string text = e.what();
  if (dynamic_cast<const json::parse_error*>(&e) != nullptr) {
    // Cuts from the marker to the end: "...invalid literal; last read: 'abc'" is logged as
    // "...invalid literal".
    if (auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  }
  return text;
}

// Indent -1 gives one line without padding. The replace handler puts U+FFFD in place of invalid
// UTF-8, where the default handler would throw.
std::string CompactJson(const json& j) {
  // Texts come from the portal and the user; a malformed byte must not stop the save.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Members initialise in the header's declaration order, so accessTokenExpiryTime must stay
// declared before refreshTokenExpiryTime, which copies it. Both stores share the same vault and
// differ in their prefix.
AgentDetails::AgentDetails(std::string userName, const std::string& configDir,
                           EnvironmentType environment,
                           std::shared_ptr<platform::CredentialVault> vault)
    : accessTokenExpiryTime(TimeUtils::NowLocal()),
      refreshTokenExpiryTime(accessTokenExpiryTime),
      vaultUserName(std::move(userName)),
      preferencesPath(FileUtils::JoinPath(configDir, PreferencesFileName)),
      store_("", vault),
      legacyStore_(kLegacyPrefix, vault),
      localeFormat_([] { return TimeUtils::GetLocaleDateTimeFormat(); }) {
  userContext.ProductEnvironment = static_cast<int32_t>(environment);
}

// Takes effect only if set before LoadCredentials, as the format is read while the oldest entries
// are migrated. An empty function is accepted and yields an empty format.
void AgentDetails::SetLocaleDateTimeFormatSource(std::function<std::string()> source) {
  localeFormat_ = std::move(source);
}

// The context has to come first, because both expiry times are parsed from its text. The local
// preferences depend on neither and are loaded last.
void AgentDetails::LoadCredentials() {
  spdlog::info("AgentDetails: keychain present: {}", true);
  LoadUserContextFromKeyChain();
  accessTokenExpiryTime = TimeUtils::ParseIsoTime(userContext.AgentTokenConfig.AccessTokenExpiry);
  refreshTokenExpiryTime = TimeUtils::ParseIsoTime(userContext.AgentTokenConfig.RefreshTokenExpiry);
  spdlog::info(
      "AgentDetails::LoadCredentials user_id='{}' workspace_key='{}' access_expiry='{}' "
      "refresh_expiry='{}'",
      MaskForLog(userContext.LoginId), MaskForLog(userContext.WorkspaceKey),
      userContext.AgentTokenConfig.AccessTokenExpiry, userContext.AgentTokenConfig.RefreshTokenExpiry);
  LoadLocalPreferences();
}

// Returns false with `out` untouched on malformed JSON or a member of the wrong type, since the
// parse fills a local record that is moved out only once complete.
bool AgentDetails::ParseUserContext(const std::string& text, UserContext& out) {
  try {
    UserContext parsed;
    // The arguments mean no callback, exceptions on, comments not accepted; the catch below relies
    // on the exceptions.
    json::parse(text, nullptr, true, false).get_to(parsed);
    out = std::move(parsed);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("LoadCredentials: Failed to parse cred ex:{}", JsonErrorForLog(e));
    return false;
  }
}

// Tries the current entry, then the two per-product entries, then the oldest per-value ones, and
// stops at the first that holds text.
void AgentDetails::LoadUserContextFromKeyChain() {
  CredentialResult result;
  std::string text = store_.Retrieve(SafeStorageEntryName, vaultUserName, result, true);
  // A current entry ends the search. Older entries may still exist if an earlier run stopped
  // between writing this one and removing them, so the removal is repeated here.
  if (!text.empty()) {
    ParseUserContext(text, userContext);
    RemoveOlderEntries();
    return;
  }

  // Migration from the older layouts, first non-empty source wins. The migrated context is
  // written to the current entry before any older entry goes, so a crash in between loses
  // nothing: the next start finds the current entry (or migrates again).
  enum class Source { kAt, kNc, kLegacy } source = Source::kLegacy;
  // The entry that answers also tells the product, which is why the source is remembered and not
  // just the text.
  text = store_.Retrieve(LegacyAtEntryName, vaultUserName, result, true);
  if (!text.empty()) {
    source = Source::kAt;
  } else {
    text = store_.Retrieve(LegacyNcEntryName, vaultUserName, result, true);
    if (!text.empty()) source = Source::kNc;
  }

  bool migrated = false;
  if (source == Source::kLegacy) {
    bool foundAny = false;
    // With no old entry present this still replaces the context with a fresh one, but foundAny
    // stays false and nothing is written to the vault.
    userContext = FetchCreds(foundAny);
    migrated = foundAny;
  } else if (ParseUserContext(text, userContext)) {
    // Set after the parse so that the entry's own name decides the product, whatever number the
    // stored text carried.
    userContext.ModelType = static_cast<int32_t>(source == Source::kAt ? ProductType::AT : ProductType::NC);
    migrated = true;
  }

  if (migrated) {
    CredentialResult written;
    store_.Add(SafeStorageEntryName, vaultUserName, CompactJson(userContext), written, true);
    // Returning here skips the removal below. The migrated context stays usable in memory, and the
    // next start tries the migration again.
    if (written.code != 0) {
      // Keep the older entries: they are the only stored copy until a later write succeeds.
      spdlog::error("WriteUserContextToKeyChain: [{}] : {}", written.detail, written.message);
      return;
    }
  }
  RemoveOlderEntries();
}

// Results are dropped on purpose of flow: an entry left behind is tried again on the next load
// that gets this far, so calling this repeatedly does no harm.
void AgentDetails::RemoveOlderEntries() {
  CredentialResult ignored;
  store_.Remove(LegacyAtEntryName, vaultUserName, ignored);
  store_.Remove(LegacyNcEntryName, vaultUserName, ignored);
  ClearLegacyCredentials();
}

// Rebuilds a context from the separate entries of the oldest layout. It only reads; writing the
// result and removing the entries is left to the caller.
UserContext AgentDetails::FetchCreds(bool& foundAny) {
  UserContext context;
  const std::string localeFormat = localeFormat_ ? localeFormat_() : std::string();
  foundAny = false;
  // One non-empty entry is enough to set foundAny, so even a partial old layout gets migrated.
  auto read = [&](CredentialKind kind) {
    std::string value = RetrieveCredential(kind);
    if (!value.empty()) foundAny = true;
    return value;
  };

  // Must precede the two synthesis flags below, which live in Agent.appConfig and would be
  // overwritten by assigning the whole record later. If the text does not parse, Agent keeps its
  // defaults and the other entries are still read.
  if (std::string agent = read(CredentialKind::Agent); !agent.empty()) {
    try {
      AgentInfo info;
      json::parse(agent, nullptr, true, false).get_to(info);
      context.Agent = std::move(info);
    } catch (const std::exception& e) {
      spdlog::error("FetchCreds: Failed to parse Agent cred ex:{}", JsonErrorForLog(e));
    }
  }
  context.LoginId = read(CredentialKind::LoginId);
  context.WorkspaceKey = read(CredentialKind::WorkspaceKey);
  context.AgentTokenConfig.AccessToken = read(CredentialKind::AccessToken);
  context.AgentTokenConfig.RefreshToken = read(CredentialKind::RefreshToken);
  // The old entries hold dates in the user's locale format; they become ISO text here because
  // LoadCredentials parses the expiry fields with ParseIsoTime.
  context.AgentTokenConfig.AccessTokenExpiry =
      TimeUtils::ToIsoTime(read(CredentialKind::AccessTokenExpiry), localeFormat);
  context.AgentTokenConfig.RefreshTokenExpiry =
      TimeUtils::ToIsoTime(read(CredentialKind::RefreshTokenExpiry), localeFormat);

  // Only the word "false", in any letter case, disables: "False" gives false, while "true", "0"
  // and an absent entry's empty text give true. The parameter is a copy because it is lowered in
  // place.
  auto enabled = [](std::string text) {
    StringUtils::ToLower(text);
    return text != "false";
  };
  context.Agent.appConfig.isSynthesisToggleAbilityEnabled =
      enabled(read(CredentialKind::SynthesisToggleAbility));
  context.Agent.appConfig.isIncomingSynthAbilityEnabledV2 =
      enabled(read(CredentialKind::IncomingSynthesisAbility));
  context.ActivationMechanism =
      static_cast<int32_t>(ParseActivateMechanism(read(CredentialKind::ActivationMechanism)));
  return context;
}

// The result record is dropped, so callers judge by the text alone and treat empty as absent.
std::string AgentDetails::RetrieveCredential(CredentialKind kind) {
  CredentialResult result;
  return legacyStore_.Retrieve(CredentialKindName(kind), vaultUserName, result, false);
}

void AgentDetails::ClearCredential(CredentialKind kind) {
  CredentialResult result;
  legacyStore_.Remove(CredentialKindName(kind), vaultUserName, result);
}

void AgentDetails::ClearLegacyCredentials() {
  // The numbers are CredentialKind values and cover all eleven, with WorkspaceKey (4) ahead of the
  // tokens. A new kind has to be added here as well or its entry would stay behind.
  for (int kind : {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10}) ClearCredential(static_cast<CredentialKind>(kind));
}

// Works as a small transaction: snapshot, change in memory, write, and restore if the write fails.
bool AgentDetails::SaveAgentDetails(const AuthenticateResponse& response,
                                    const std::string& workspaceKey) {
  spdlog::info("AgentDetails::SaveAgentDetails() workspace={}", MaskForLog(workspaceKey));
  // Copied before the first assignment, together with both times; a later copy would already
  // contain new values and could not undo them.
  UserContext previous = userContext;
  const std::time_t accessExpiry = accessTokenExpiryTime;
  const std::time_t refreshExpiry = refreshTokenExpiryTime;
  userContext.LoginId = response.agentInfo.loginId;
  userContext.WorkspaceKey = workspaceKey;
  userContext.Agent = response.agentInfo;
  userContext.ActivationMechanism =
      static_cast<int32_t>(ParseActivateMechanism(response.currentActivationMechanism));
  // Has to follow the LoginId and WorkspaceKey assignments it is built from.
  userContext.UpdateUniqueId();
  userContext.ModelType = static_cast<int32_t>(ParseProductType(response.modelType));
  // Tokens the answer leaves out keep their earlier values, even though the identity around them
  // has been replaced.
  TakeTokens(response);
  return CommitOrRestore(std::move(previous), accessExpiry, refreshExpiry);
}

// The whole context is still rewritten, as the vault holds it as one entry.
bool AgentDetails::SaveTokens(const AuthenticateResponse& response) {
  UserContext previous = userContext;
  const std::time_t accessExpiry = accessTokenExpiryTime;
  const std::time_t refreshExpiry = refreshTokenExpiryTime;
  TakeTokens(response);
  return CommitOrRestore(std::move(previous), accessExpiry, refreshExpiry);
}

// A token, its expiry text and its parsed time change together or not at all. An answer with only
// an access token leaves all three refresh values alone.
void AgentDetails::TakeTokens(const AuthenticateResponse& response) {
  auto& tokens = userContext.AgentTokenConfig;
  if (!response.accessToken.empty()) {
    tokens.AccessToken = response.accessToken;
    tokens.AccessTokenExpiry = response.accessTokenExpiry;
    accessTokenExpiryTime = TimeUtils::ParseIsoTime(tokens.AccessTokenExpiry);
  }
  if (!response.refreshToken.empty()) {
    tokens.RefreshToken = response.refreshToken;
    tokens.RefreshTokenExpiry = response.refreshTokenExpiry;
    refreshTokenExpiryTime = TimeUtils::ParseIsoTime(tokens.RefreshTokenExpiry);
  }
}

// Call it after the changes are made, with the values from before them. On failure memory goes
// back to what it held before the call, so the validity checks keep judging the old tokens.
bool AgentDetails::CommitOrRestore(UserContext previous, std::time_t accessExpiry,
                                   std::time_t refreshExpiry) {
  if (WriteUserContextToKeyChain()) return true;
  userContext = std::move(previous);
  accessTokenExpiryTime = accessExpiry;
  refreshTokenExpiryTime = refreshExpiry;
  spdlog::error("AgentDetails::SaveAgentDetails() not stored; the previous details are kept");
  return false;
}

// Code 0 means success. The outcome is also kept in lastStoreError_ for callers that ignore the
// return value.
bool AgentDetails::WriteUserContextToKeyChain() {
  CredentialResult result;
  store_.Add(SafeStorageEntryName, vaultUserName, CompactJson(userContext), result, true);
  if (result.code != 0) {
    spdlog::error("WriteUserContextToKeyChain: [{}] : {}", result.detail, result.message);
    // The fallback text keeps the reason non-empty after a failure, because an empty
    // LastStoreError stands for success.
    lastStoreError_ = result.message.empty() ? "the credential store refused the write" : result.message;
    return false;
  }
  lastStoreError_.clear();
  return true;
}

// The blank context has no tokens, so both validity checks return false whatever the expiry times
// still hold. Local preferences stay; ClearSignOutPreferences handles those.
void AgentDetails::ClearAgentDetails() {
  spdlog::info("AgentDetails::ClearAgentDetails()");
  CredentialResult result;
  store_.Remove(SafeStorageEntryName, vaultUserName, result);
  userContext = UserContext{};
}

// Needs both a token and an expiry later than now. The emptiness test comes first because the time
// alone says nothing about whether a token exists.
bool AgentDetails::IsAccessTokenValid() const {
  if (!userContext.AgentTokenConfig.AccessToken.empty() &&
      TimeUtils::IsAfter(accessTokenExpiryTime, TimeUtils::Now(0)))
    return true;
  spdlog::warn("AgentDetails::IsAccessTokenValid() - expired");
  return false;
}

// Same test on the refresh pair, but a failure is logged as an error, not a warning.
bool AgentDetails::IsRefreshTokenValid() const {
  if (!userContext.AgentTokenConfig.RefreshToken.empty() &&
      TimeUtils::IsAfter(refreshTokenExpiryTime, TimeUtils::Now(0)))
    return true;
  spdlog::error("AgentDetails::IsRefreshTokenValid() - expired");
  return false;
}

// A local choice beats the portal's value, including an explicit false: local false with portal
// true gives false, local unset with portal true gives true.
bool AgentDetails::GetSynthesisEnabled(bool outgoing) const {
  const auto& prefs = userContext.Agent.agentPreferences;
  return outgoing ? preferences.isSynthesisEnabled.value_or(prefs.isSynthesisEnabled)
                  : preferences.isIncomingSynthesisEnabled.value_or(prefs.isIncomingSynthesisEnabled);
}

// Replaces the whole block, not single fields. The new values stay in memory even if the write
// fails; LastStoreError then holds the reason.
void AgentDetails::UpdateAgentPreferences(const AgentPreferenceConfig& agentPreferences) {
  userContext.Agent.agentPreferences = agentPreferences;
  WriteUserContextToKeyChain();
}

// Follows the same path as UpdateAgentPreferences, for the workspace configuration.
void AgentDetails::UpdateAppConfig(const AppConfig& config) {
  userContext.Agent.appConfig = config;
  WriteUserContextToKeyChain();
}

// ---- local preferences ----

void AgentDetails::LoadLocalPreferences() {
  spdlog::info("AgentDetails::LoadLocalPreferences file: {}", preferencesPath);
  // Only a missing file or folder means "absent"; anything else (access denied on a parent,
  // ...) is left to the read below, which warns and keeps the defaults.
  std::error_code ec;
  // The error_code overload reports a failed lookup through the returned type and does not throw.
  const bool exists = std::filesystem::status(preferencesPath, ec).type() != std::filesystem::file_type::not_found;
  if (exists) {
    try {
      std::ifstream in(preferencesPath, std::ios::binary);
      // Caught just below, so an unreadable file ends in the same warning as a malformed one.
      if (!in) throw std::runtime_error("cannot open " + preferencesPath + ": " + std::strerror(errno));
      json j;
      in >> j;  // the first JSON value only; what follows is not examined
      LocalPreferences loaded;
      j.get_to(loaded);
      // Caps the interval at six hours: 500 becomes 360, while 360 or less is kept as read.
      if (loaded.heartbeatIntervalMinutes > 360) loaded.heartbeatIntervalMinutes = 360;
      // Moved in only after the complete read, so a failure partway leaves the current preferences
      // unchanged.
      preferences = std::move(loaded);
    } catch (const std::exception& e) {
      spdlog::warn("AgentDetails::LoadLocalPreferences() exception occurred ex:{}", e.what());
    }
  } else {
    // A first start creates the file from the values in memory.
    WriteLocalPreference();
  }
  spdlog::info(
      "AgentDetails::LoadLocalPreferences() Loaded preferences are preferredMicId:{} "
      "heartbeatIntervalMinutes:{}",
      preferences.preferredMicId, preferences.heartbeatIntervalMinutes);
}

bool AgentDetails::WriteLocalPreference() {
  // Replaced whole through a temporary file: a crash or full disk never leaves a partial
  // file. Owner-only, as it may hold a speaker embedding.
  std::filesystem::path path(preferencesPath);
  // The folder may not exist on a first start. A bare file name has no parent, and then there is
  // nothing to create.
  if (path.has_parent_path()) platform::EnsureDir(path.parent_path());
  std::string error;
  if (!platform::WriteFileAtomic(path, SerializeLocalPreferences(preferences),
                                 platform::AtomicWriteOptions{.ownerOnly = true}, &error)) {
    spdlog::error("WriteLocalPreference: Failed to open:{}", preferencesPath);
    spdlog::error("WriteLocalPreference: {}", error);
    return false;
  }
  return true;
}

void AgentDetails::SetPreference(const std::string& key, const std::string& value) {
  spdlog::info("AgentDetails::SetPreference key:'{}' value:'{}'", key, value);
  if (key == "preferredMicId") {
    preferences.preferredMicId = value;
  } else if (key == "preferredSpkId") {
    preferences.preferredSpkId = value;
  } else if (key == "heartbeatIntervalMinutes") {
    // std::stoi ignores text after the number, so "30 min" stores 30.
    preferences.heartbeatIntervalMinutes = std::stoi(value);
  } else {
    spdlog::warn("AgentDetails::SetPreference Invalid key:'{}'", key);
    // Leaves before the write, as nothing has changed.
    return;
  }
  WriteLocalPreference();
}

// Storing false is not the same as clearing: false overrides the portal's setting, whereas an
// unset value lets it through.
void AgentDetails::SetSynthesisEnabled(bool value, bool outgoing) {
  (outgoing ? preferences.isSynthesisEnabled : preferences.isIncomingSynthesisEnabled) = value;
  WriteLocalPreference();
}

// Afterwards GetSynthesisEnabled falls back to the portal's preference for that direction.
void AgentDetails::ClearSynthesisEnabled(bool outgoing) {
  (outgoing ? preferences.isSynthesisEnabled : preferences.isIncomingSynthesisEnabled).reset();
  WriteLocalPreference();
}

// Takes precedence over the portal's agentVoice when the activation result is derived, until
// ClearGender.
void AgentDetails::SetGender(int32_t voiceType) {
  preferences.gender = voiceType;
  WriteLocalPreference();
}

void AgentDetails::ClearGender() {
  preferences.gender.reset();
  WriteLocalPreference();
}

// Embedding and model version go into the same write, so the file does not pair a new embedding
// with an old version.
void AgentDetails::SetSpeakerEnrollment(const std::pair<std::string, std::string>& embeddingAndVersion) {
  preferences.speakerEmbedding = embeddingAndVersion.first;
  preferences.speakerEmbeddingModelVersion = embeddingAndVersion.second;
  WriteLocalPreference();
}

// The portal's enrollment, if there is one, counts again after this.
void AgentDetails::ClearSpeakerEnrollment() {
  preferences.speakerEmbedding.reset();
  preferences.speakerEmbeddingModelVersion.reset();
  WriteLocalPreference();
}

// With `set` false the call does nothing, not even a file write; it does not clear the stored
// type.
void AgentDetails::SetModelType(bool set, ProductType productType) {
  if (!set) return;
  preferences.modelType = std::string(GetEnumName(productType));
  WriteLocalPreference();
}

// Stores an empty text, not an unset value, and the two differ: DeriveActivationPreferences may
// turn synthesis back on for an unset type, but does not do so for an empty one on that ground.
void AgentDetails::ClearModelType() {
  preferences.modelType = std::string();
  WriteLocalPreference();
}

// Drops the choices tied to the person and keeps microphone, speaker and heartbeat interval, which
// remain for the next sign-in. All resets share one file write.
void AgentDetails::ClearSignOutPreferences() {
  preferences.isSynthesisEnabled.reset();
  preferences.isIncomingSynthesisEnabled.reset();
  preferences.modelType.reset();
  preferences.gender.reset();
  preferences.speakerEmbedding.reset();
  preferences.speakerEmbeddingModelVersion.reset();
  WriteLocalPreference();
}

}  // namespace vader
