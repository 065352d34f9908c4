/*
 * Checks how AgentDetails keeps a signed-in user's context in a credential vault: saving it,
 * reading it back after a restart, clearing it, and moving older entry layouts into the current
 * "Vader Safe Storage" entry. Most cases seed a recording in-memory vault, build AgentDetails on
 * it through the fixture, call LoadCredentials and then compare the context, the vault's content
 * and the order of its operations. A new instance on the same vault and folder stands for a
 * restart. The migration rule under test is write first, remove afterwards, so a refused write or
 * a killed process loses nothing. The last cases repeat this on the file store and the Secret
 * Service.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <map>
#include <spdlog/spdlog.h>

#include "platform/credential_file_store.h"
#include "platform/credential_memory.h"
#include "platform/credential_secret_service.h"
#include "platform/process.h"
#include "sdk/agent/agent_details.h"
#include "sdk/core/time_utils.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_credential_vault.h"

namespace vader {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using platform::VaultResult;

// Entries are stored and looked up under this one user name, so seeds, AgentDetails and the child
// process all meet the same entries.
constexpr char kUser[] = "tester";

// Keeps the order of every vault operation, to check what is written before what is removed.
template <typename Base>
class Recording : public Base {
 public:
  using Base::Base;
  // The operation is noted before Base runs, so a refused write still leaves a "store:" line. The
  // list shows what was attempted, not what succeeded.
  VaultResult Store(const std::string& r, const std::string& u, const std::string& p) override {
    ops.push_back("store:" + r);
    return Base::Store(r, u, p);
  }
  // Only the resource name is noted, which is enough to prove that an older entry was removed
  // without being read.
  VaultResult Lookup(const std::string& r, const std::string& u, std::string& p) override {
    ops.push_back("lookup:" + r);
    return Base::Lookup(r, u, p);
  }
  VaultResult Clear(const std::string& r, const std::string& u) override {
    ops.push_back("clear:" + r);
    return Base::Clear(r, u);
  }
  // Not recorded.
  bool Has(const std::string& resource) {
    // The qualified Base call goes round the override above, so checking for an entry doesn't
    // disturb the recorded order. A result that isn't ok() counts as absent, whatever the reason.
    std::string ignored;
    return Base::Lookup(resource, kUser, ignored).ok();
  }
  // Seeding goes through Store as well, so tests that look at stores or their order empty this
  // list between seeding and loading.
  std::vector<std::string> ops;
};
using RecordingVault = Recording<test::TestCredentialVault>;

// Formats in UTC whatever TZ says, without a fraction or a trailing Z: 0 gives
// "1970-01-01T00:00:00". The time zone test depends on that, since the text itself then doesn't
// name its zone.
std::string IsoUtc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Builds a context whose fields can be traced back to the login, so a test can tell which seeded
// entry was loaded. ModelType is 0 here, which lets the migration tests see it change to 1 when
// the context comes from the AT entry.
UserContext SampleContext(const std::string& login) {
  UserContext c;
  c.LoginId = login;
  c.WorkspaceKey = "WS-" + login;
  // Has to follow the two assignments above, because the id is made from the workspace key and the
  // login: "WS" and "Agent.One" give "vader.ws.agent.one".
  c.UpdateUniqueId();
  c.ActivationMechanism = 1;
  c.Agent.agentId = 77;
  c.Agent.loginId = login;
  c.Agent.agentPreferences.speakerEnrollment.speakerEmbedding = "AAAAAA==";
  c.AgentTokenConfig = {"access-" + login, "refresh-" + login, "2099-01-01T00:00:00Z", "2099-02-01T00:00:00Z"};
  c.ProductEnvironment = 3;
  c.ModelType = 0;
  return c;
}

// Writes an entry through CredentialStore, in the same protected form that ReadProtected reads.
// The shared_ptr has a deleter that does nothing, because the caller keeps ownership of the vault;
// a normal deleter would destroy it here. A failed ASSERT leaves only this helper, and the calling
// test goes on.
void SeedProtected(platform::CredentialVault& vault, const std::string& name, const std::string& text) {
  CredentialResult r;
  CredentialStore("", std::shared_ptr<platform::CredentialVault>(&vault, [](auto*) {}))
      .Add(name, kUser, text, r, true);
  ASSERT_EQ(r.code, 0) << r.message;
}

// Counterpart of SeedProtected, with the same non-owning pointer. The result code isn't looked at,
// so callers judge by the text they get back.
std::string ReadProtected(platform::CredentialVault& vault, const std::string& name) {
  CredentialResult r;
  return CredentialStore("", std::shared_ptr<platform::CredentialVault>(&vault, [](auto*) {}))
      .Retrieve(name, kUser, r, true);
}

class AgentDetailsTest : public ::testing::Test {
 protected:
  // Each call gives a new instance on the same folder and vault, which is how the tests play a
  // restart. The date format is fixed to month first, so that older entries with local dates parse
  // the same on any machine: "05/01/2024" is 1 May.
  AgentDetails Make() {
    AgentDetails details(kUser, dir_.path().string(), EnvironmentType::Prod, vault_);
    details.SetLocaleDateTimeFormatSource([] { return std::string("%m/%d/%Y %H:%M:%S"); });
    return details;
  }
  test::TempDir dir_{"vader-agent"};
  std::shared_ptr<RecordingVault> vault_ = std::make_shared<RecordingVault>();
};

TEST_F(AgentDetailsTest, FirstRunGivesDefaultsAndWritesNothingToTheVault) {
  auto details = Make();
  EXPECT_EQ(details.userContext.ProductEnvironment, 3);  // the SDK's environment until loaded
  details.LoadCredentials();
  // With an empty vault the load still replaces the constructor's context: the environment goes
  // from 3 to the default, and these two abilities are switched on.
  UserContext expected;
  expected.Agent.appConfig.isSynthesisToggleAbilityEnabled = true;
  expected.Agent.appConfig.isIncomingSynthAbilityEnabledV2 = true;
  EXPECT_EQ(details.userContext, expected);
  EXPECT_EQ(details.userContext.ActivationMechanism, 3);
  EXPECT_EQ(vault_->Size(), 0u);
  // rfind with position 0 can only match at the very start, so a result of 0 means the operation
  // is a store. Lookups and clears are allowed here.
  for (const auto& op : vault_->ops) EXPECT_NE(op.rfind("store:", 0), 0u) << op;
  EXPECT_TRUE(fs::exists(dir_.path() / "preferences.json"));
  EXPECT_FALSE(details.IsAccessTokenValid());
}

// The answer's names become numbers in the context: "SSO" gives mechanism 2 and "AT" gives model
// type 1. The unique id is lower-cased while LoginId keeps its capitals.
TEST_F(AgentDetailsTest, SaveAgentDetailsFillsTheContextAndStoresItProtected) {
  auto details = Make();
  auto response = json::parse(R"({"success":true,"accessToken":"ACCESS-1","refreshToken":"REFRESH-1",
      "accessTokenExpiry":"2099-01-01T00:00:00.123Z","refreshTokenExpiry":"2099-02-01T00:00:00Z",
      "modelType":"AT","currentActivationMechanism":"SSO",
      "agentInfo":{"loginId":"Agent.One","agentId":9,"appConfig":{"requestedSynthState":null}}})")
                      .get<AuthenticateResponse>();
  details.SaveAgentDetails(response, "WS");
  const auto& c = details.userContext;
  EXPECT_EQ(c.LoginId, "Agent.One");
  EXPECT_EQ(c.WorkspaceKey, "WS");
  EXPECT_EQ(c.VaderUniqueId, "vader.ws.agent.one");
  EXPECT_EQ(c.ActivationMechanism, 2);
  EXPECT_EQ(c.ModelType, 1);
  EXPECT_EQ(c.Agent, response.agentInfo);
  EXPECT_EQ(c.AgentTokenConfig.AccessTokenExpiry, "2099-01-01T00:00:00.123Z");
  EXPECT_TRUE(details.IsAccessTokenValid());
  EXPECT_TRUE(details.IsRefreshTokenValid());

  // Reads the vault directly, without CredentialStore, to see the bytes as they are stored: the
  // token must not be readable in them.
  std::string raw;
  ASSERT_TRUE(vault_->Lookup("Vader Safe Storage", kUser, raw).ok());
  EXPECT_EQ(raw.find("ACCESS-1"), std::string::npos);
  const std::string stored = ReadProtected(*vault_, "Vader Safe Storage");
  EXPECT_EQ(stored, json(c).dump());  // compact, sorted
  auto keys = json::parse(stored);
  // The count is taken before the indexing below, because operator[] on a non-const json object
  // adds a key that isn't there and would change the size.
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys["Auth0TokenConfig"].size(), 7u);
  EXPECT_TRUE(keys["Agent"]["appConfig"]["requestedSynthState"].is_null());

  // Model names are matched with their case: "NC" gives 0 but "nc" gives 2, as an empty name does.
  // A missing name isn't the same as an empty one; it gives 0.
  struct Row {
    const char* answer;
    int32_t modelType;
  } rows[] = {{R"({"modelType":""})", 2}, {R"({})", 0}, {R"({"modelType":"nc"})", 2}, {R"({"modelType":"NC"})", 0}};
  for (const auto& row : rows) {
    details.SaveAgentDetails(json::parse(row.answer).get<AuthenticateResponse>(), "WS");
    EXPECT_EQ(details.userContext.ModelType, row.modelType) << row.answer;
  }
  // Those answers carried no tokens: the stored ones stay.
  EXPECT_EQ(details.userContext.AgentTokenConfig.AccessToken, "ACCESS-1");
  EXPECT_EQ(details.userContext.AgentTokenConfig.RefreshToken, "REFRESH-1");
}

TEST_F(AgentDetailsTest, OnlyTokensPresentInTheAnswerAreReplaced) {
  auto details = Make();
  AuthenticateResponse first;
  first.accessToken = "A1";
  first.refreshToken = "R1";
  first.accessTokenExpiry = "2099-01-01T00:00:00Z";
  first.refreshTokenExpiry = "2099-06-01T00:00:00Z";
  details.SaveAgentDetails(first, "WS");
  const std::time_t refreshExpiry = details.refreshTokenExpiryTime;

  AuthenticateResponse second;
  second.accessToken = "A2";
  // Earlier than the stored 2099 expiry, so the checks below show that the value is replaced, not
  // that the later of the two is kept.
  second.accessTokenExpiry = "2098-01-01T00:00:00Z";
  second.refreshTokenExpiry = "2000-01-01T00:00:00Z";  // ignored: no refresh token
  details.SaveAgentDetails(second, "WS");
  EXPECT_EQ(details.userContext.AgentTokenConfig.AccessToken, "A2");
  EXPECT_EQ(details.userContext.AgentTokenConfig.AccessTokenExpiry, "2098-01-01T00:00:00Z");
  EXPECT_EQ(details.accessTokenExpiryTime, TimeUtils::ParseIsoTime("2098-01-01T00:00:00Z"));
  EXPECT_EQ(details.userContext.AgentTokenConfig.RefreshToken, "R1");
  EXPECT_EQ(details.userContext.AgentTokenConfig.RefreshTokenExpiry, "2099-06-01T00:00:00Z");
  // The parsed time has to stay in step with the stored text: neither may take the year 2000 from
  // an answer that brought no refresh token.
  EXPECT_EQ(details.refreshTokenExpiryTime, refreshExpiry);
}

TEST_F(AgentDetailsTest, ContextSurvivesARestart) {
  {
    // The inner scope destroys this instance before the next one loads, so what is found later can
    // only have come from the vault and the folder.
    auto details = Make();
    details.LoadCredentials();
    AuthenticateResponse answer;
    answer.agentInfo.loginId = "agent";
    // An empty optional is part of the round trip: it has to be written and read back without
    // upsetting the load.
    answer.agentInfo.appConfig.requestedSynthState.reset();
    answer.agentInfo.agentPreferences.speakerEnrollment = {"AAAAAA==", "3"};
    answer.accessToken = "A";
    answer.accessTokenExpiry = "2099-01-01T00:00:00Z";
    answer.refreshToken = "R";
    answer.refreshTokenExpiry = "2099-01-02T00:00:00Z";
    details.SaveAgentDetails(answer, "WS");
    // The updates from here on come after SaveAgentDetails and no further save follows, so each of
    // them has to store its own change.
    AppConfig config;
    config.isVoicePersonalisationEnabled = true;
    details.UpdateAppConfig(config);
    AgentPreferenceConfig prefs;
    prefs.isSynthesisEnabled = true;
    details.UpdateAgentPreferences(prefs);
    details.SetPreference("preferredMicId", "mic");
  }
  auto saved = Make();
  saved.LoadCredentials();
  EXPECT_EQ(saved.userContext.LoginId, "agent");
  EXPECT_TRUE(saved.userContext.Agent.appConfig.isVoicePersonalisationEnabled);
  EXPECT_TRUE(saved.userContext.Agent.agentPreferences.isSynthesisEnabled);
  EXPECT_EQ(saved.userContext.AgentTokenConfig.RefreshToken, "R");
  // The numeric expiry is worked out again from the stored text during the load; without it the
  // reloaded token would not count as valid.
  EXPECT_EQ(saved.accessTokenExpiryTime, TimeUtils::ParseIsoTime("2099-01-01T00:00:00Z"));
  EXPECT_EQ(saved.preferences.preferredMicId, "mic");
  EXPECT_TRUE(saved.IsAccessTokenValid());
  // The flag selects which of two settings is meant: the stored preference shows up for true and
  // not for false. The call to SetSynthesisEnabled below passes the new value first and this flag
  // second.
  EXPECT_TRUE(saved.GetSynthesisEnabled(true));
  EXPECT_FALSE(saved.GetSynthesisEnabled(false));
  saved.SetSynthesisEnabled(false, true);
  EXPECT_FALSE(saved.GetSynthesisEnabled(true));
  // A second instance, loaded again, reads the same context.
  auto again = Make();
  again.LoadCredentials();
  EXPECT_EQ(again.userContext, saved.userContext);
}

// Expiry texts are UTC, and reading them as local time would fail here. In New York "now" would
// land four or five hours ahead and the expired token would look valid; in Berlin the token with
// an hour left would already have run out.
TEST_F(AgentDetailsTest, TokenValidityAcrossTimeZones) {
  for (const char* zone : {"UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(zone);
    // The C library keeps its own copy of the zone, so each change of TZ needs a tzset. The one
    // after the loop is for the value in force once the last pass has ended.
    test::ScopedEnv tz("TZ", std::string(zone));
    ::tzset();
    auto details = Make();
    AuthenticateResponse answer;
    answer.accessToken = "A";
    answer.refreshToken = "R";
    const std::time_t now = std::time(nullptr);
    // Validity needs an expiry later than the current time, not equal to it. The clock can only
    // have moved on from `now` by the time of the check, so this case doesn't depend on timing.
    answer.accessTokenExpiry = IsoUtc(now);          // this second: already expired
    answer.refreshTokenExpiry = IsoUtc(now + 3600);  // an hour ahead
    details.SaveAgentDetails(answer, "WS");
    EXPECT_FALSE(details.IsAccessTokenValid());
    EXPECT_TRUE(details.IsRefreshTokenValid());

    // The answer still holds both tokens, so this save replaces both expiries, the refresh one
    // even with an empty text. Two minutes leave room for a slow run.
    answer.accessTokenExpiry = IsoUtc(now + 120);
    answer.refreshTokenExpiry = "";  // parses to before 1970
    details.SaveAgentDetails(answer, "WS");
    EXPECT_TRUE(details.IsAccessTokenValid());
    EXPECT_FALSE(details.IsRefreshTokenValid());
  }
  ::tzset();
}

TEST_F(AgentDetailsTest, ClearRemovesTheEntryAndResetsTheContextOnly) {
  auto details = Make();
  details.LoadCredentials();
  // Gender belongs to the preferences, not to the context, so it shows below that clearing leaves
  // the preferences alone.
  details.SetGender(1);
  AuthenticateResponse answer;
  answer.agentInfo.loginId = "agent";
  answer.accessToken = "A";
  answer.accessTokenExpiry = "2099-01-01T00:00:00Z";
  answer.refreshToken = "R";
  answer.refreshTokenExpiry = "2099-01-01T00:00:00Z";
  details.SaveAgentDetails(answer, "WS");
  // This time stays at 2099 through the clearing, yet the token must count as expired afterwards.
  // The validity check therefore can't rest on the time alone.
  const auto expiry = details.accessTokenExpiryTime;

  // Started after the save, so the text holds only what clearing and the validity checks log. An
  // expired access token is a warning, an expired refresh token an error.
  test::LogCapture log("[%l] %v");
  details.ClearAgentDetails();
  EXPECT_FALSE(vault_->Has("Vader Safe Storage"));
  EXPECT_EQ(details.userContext, UserContext{});
  EXPECT_EQ(details.userContext.ProductEnvironment, 0);
  EXPECT_EQ(details.accessTokenExpiryTime, expiry);
  EXPECT_EQ(details.preferences.gender, std::optional<int32_t>(1));
  EXPECT_FALSE(details.IsAccessTokenValid());
  EXPECT_FALSE(details.IsRefreshTokenValid());
  details.ClearAgentDetails();  // nothing stored: no error
  const std::string text = log.Text();
  EXPECT_NE(text.find("[warning] AgentDetails::IsAccessTokenValid() - expired"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] AgentDetails::IsRefreshTokenValid() - expired"), std::string::npos) << text;
  EXPECT_EQ(text.find("WriteUserContextToKeyChain"), std::string::npos) << text;
}

TEST_F(AgentDetailsTest, FailedSaveOfASignInKeepsThePreviousDetailsWhole) {
  auto details = Make();
  AuthenticateResponse first;
  first.agentInfo.loginId = "agent.one";
  first.agentInfo.agentId = 5;
  first.accessToken = "A1";
  first.accessTokenExpiry = "2099-01-01T00:00:00Z";
  first.refreshToken = "R1";
  first.refreshTokenExpiry = "2099-02-01T00:00:00Z";
  ASSERT_TRUE(details.SaveAgentDetails(first, "WS"));
  // A copy, not a reference, because it is compared with the live context after the failed saves.
  const UserContext saved = details.userContext;
  const std::time_t accessExpiry = details.accessTokenExpiryTime;
  const std::string stored = ReadProtected(*vault_, "Vader Safe Storage");

  AuthenticateResponse second;
  second.agentInfo.loginId = "agent.two";
  second.accessToken = "A2";
  second.accessTokenExpiry = "2098-01-01T00:00:00Z";
  vault_->SetFailStores(true);
  test::LogCapture log("[%l] %v");
  EXPECT_FALSE(details.SaveAgentDetails(second, "WS2"));
  EXPECT_FALSE(details.SaveTokens(second));
  EXPECT_EQ(details.userContext, saved);
  EXPECT_EQ(details.accessTokenExpiryTime, accessExpiry);
  EXPECT_EQ(ReadProtected(*vault_, "Vader Safe Storage"), stored);
  EXPECT_TRUE(log.ContainsText("[error] AgentDetails::SaveAgentDetails() not stored")) << log.Text();

  // Stored at last: only the tokens change with SaveTokens.
  vault_->SetFailStores(false);
  // The same answer names agent.two, but SaveTokens takes only its tokens, so login and agent id
  // stay. It has no refresh token, so R1 stays too.
  EXPECT_TRUE(details.SaveTokens(second));
  EXPECT_EQ(details.userContext.LoginId, "agent.one");
  EXPECT_EQ(details.userContext.Agent.agentId, 5);
  EXPECT_EQ(details.userContext.AgentTokenConfig.AccessToken, "A2");
  EXPECT_EQ(details.userContext.AgentTokenConfig.RefreshToken, "R1");
}

// Unlike a sign-in, a changed setting isn't rolled back when the write fails: it stays in effect
// in memory and the failure is only logged.
TEST_F(AgentDetailsTest, VaultWriteFailureIsLoggedAndMemoryKeepsTheValues) {
  auto details = Make();
  vault_->SetFailStores(true);
  test::LogCapture log("[%l] %v");
  AppConfig config;
  config.widgetConfiguration.isWidgetCloseable = true;
  details.UpdateAppConfig(config);
  EXPECT_TRUE(details.userContext.Agent.appConfig.widgetConfiguration.isWidgetCloseable);
  EXPECT_NE(log.Text().find("[error] WriteUserContextToKeyChain: [0] : The credential store refused the write"),
            std::string::npos)
      << log.Text();
}

TEST_F(AgentDetailsTest, LogsNeverCarryTokensKeysOrLoginIds) {
  // Capturing starts before the seeding, so the text covers the migration of an older entry, a
  // save, and the second load, which reads the current entry.
  test::LogCapture log("[%l] %v");
  SeedProtected(*vault_, "queltv3.nc", json(SampleContext("secret.login")).dump());
  {
    auto details = Make();
    details.LoadCredentials();
    ASSERT_EQ(details.userContext.LoginId, "secret.login");
    AuthenticateResponse answer;
    answer.agentInfo.loginId = "secret.login";
    answer.accessToken = "secret-access";
    answer.refreshToken = "secret-refresh";
    details.SaveAgentDetails(answer, "secret-workspace");
  }
  auto details = Make();
  details.LoadCredentials();
  const std::string text = log.Text();
  // Proves that the load line was logged with its values masked. Without this, the search for
  // secrets below would also pass on an empty log.
  ASSERT_NE(text.find("AgentDetails::LoadCredentials user_id='*****' workspace_key='*****'"), std::string::npos)
      << text;
  // "WS-secret" is the start of the workspace key that SampleContext makes from the login;
  // "secret-workspace" is the one given to SaveAgentDetails.
  for (const char* secret : {"secret.login", "secret-access", "secret-refresh", "secret-workspace", "WS-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

// ---- migration of older entries ----

const std::vector<std::string> kRemovalOrder = {
    "clear:queltv3.at",
    "clear:queltv3.nc",
    "clear:vader.app.Agent",
    "clear:vader.app.LoginId",
    "clear:vader.app.WorkspaceKey",
    "clear:vader.app.AccessToken",
    "clear:vader.app.RefreshToken",
    "clear:vader.app.AccessTokenExpiry",
    "clear:vader.app.RefreshTokenExpiry",
    "clear:vader.app.VaderUniqueId",
    "clear:vader.app.SynthesisToggleAbility",
    "clear:vader.app.ActivationMechanism",
    "clear:vader.app.IncomingSynthesisAbility",
};

// Keeps order and repeats, so comparing with kRemovalOrder also proves that each older name is
// cleared exactly once, including names that were never stored.
std::vector<std::string> Clears(const std::vector<std::string>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops)
    if (op.rfind("clear:", 0) == 0) out.push_back(op);
  return out;
}

// Per-kind entries are plain text stored straight into the vault, without the protection that
// SeedProtected applies. The map hands them over sorted by kind, so the order in the braces has no
// effect.
void SeedLegacyKinds(platform::CredentialVault& vault, const std::map<std::string, std::string>& values) {
  for (const auto& [kind, value] : values) ASSERT_TRUE(vault.Store("vader.app." + kind, kUser, value).ok());
}

TEST_F(AgentDetailsTest, ParseErrorsOfStoredEntriesDoNotQuoteTheirText) {
  // A value cut off inside a token: the parser's message would quote the text it stopped at.
  SeedProtected(*vault_, "Vader Safe Storage",
                R"({"LoginId":"x","AgentTokenConfig":{"AccessToken":"secret-cut-token)");
  {
    test::LogCapture log("[%l] %v");
    auto details = Make();
    details.LoadCredentials();
    const std::string text = log.Text();
    EXPECT_NE(text.find("[error] LoadCredentials: Failed to parse cred ex:"), std::string::npos) << text;
    EXPECT_NE(text.find("parse error"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-cut"), std::string::npos) << text;
  }
  // With the current entry gone, the next load gets as far as the per-kind entries, whose parse
  // errors are logged from another place and need the same care.
  ASSERT_TRUE(vault_->Clear("Vader Safe Storage", kUser).ok());
  SeedLegacyKinds(*vault_, {{"Agent", R"({"agentId":1,"loginId":"secret.cut.login)"}});
  test::LogCapture log("[%l] %v");
  auto details = Make();
  details.LoadCredentials();
  const std::string text = log.Text();
  EXPECT_NE(text.find("[error] FetchCreds: Failed to parse Agent cred ex:"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret.cut"), std::string::npos) << text;
}

// All three layouts are present at once. The AT entry wins over the NC entry and the per-kind
// ones, and the losers are removed too, so they can't come back at a later start.
TEST_F(AgentDetailsTest, PerProductEntriesMigrateWrittenFirstThenRemoved) {
  SeedProtected(*vault_, "queltv3.at", json(SampleContext("at.user")).dump());
  SeedProtected(*vault_, "queltv3.nc", json(SampleContext("nc.user")).dump());
  SeedLegacyKinds(*vault_, {{"LoginId", "legacy.user"}});
  vault_->ops.clear();

  auto details = Make();
  details.LoadCredentials();
  EXPECT_EQ(details.userContext.LoginId, "at.user");
  EXPECT_EQ(details.userContext.ModelType, 1);  // from the AT entry, whatever its JSON said
  EXPECT_EQ(details.userContext.ProductEnvironment, 3);
  EXPECT_FALSE(vault_->Has("queltv3.at"));
  EXPECT_FALSE(vault_->Has("queltv3.nc"));
  EXPECT_FALSE(vault_->Has("vader.app.LoginId"));
  EXPECT_EQ(json::parse(ReadProtected(*vault_, "Vader Safe Storage")), json(details.userContext));

  // The current entry is written before the first older entry goes.
  auto store = std::find(vault_->ops.begin(), vault_->ops.end(), "store:Vader Safe Storage");
  auto firstClear = std::find_if(vault_->ops.begin(), vault_->ops.end(),
                                 [](const std::string& op) { return op.rfind("clear:", 0) == 0; });
  ASSERT_NE(store, vault_->ops.end());
  // With no clear at all firstClear would be end() and this would still hold; the comparison of
  // the whole removal order below rules that out.
  EXPECT_LT(store, firstClear);
  EXPECT_EQ(Clears(vault_->ops), kRemovalOrder);
}

TEST_F(AgentDetailsTest, NcEntryAloneGivesModelNc) {
  auto context = SampleContext("nc.user");
  // Deliberately not the NC value: the model type has to come from the entry's name, so the load
  // must turn this 1 into 0.
  context.ModelType = 1;
  SeedProtected(*vault_, "queltv3.nc", json(context).dump());
  auto details = Make();
  details.LoadCredentials();
  EXPECT_EQ(details.userContext.LoginId, "nc.user");
  EXPECT_EQ(details.userContext.ModelType, 0);
  EXPECT_FALSE(vault_->Has("queltv3.nc"));
}

TEST_F(AgentDetailsTest, CurrentEntryWinsAndOlderEntriesAreRemovedUnread) {
  SeedProtected(*vault_, "Vader Safe Storage", json(SampleContext("current")).dump());
  SeedProtected(*vault_, "queltv3.at", json(SampleContext("old")).dump());
  SeedLegacyKinds(*vault_, {{"LoginId", "older"}, {"AccessToken", "t"}});
  vault_->ops.clear();
  auto details = Make();
  details.LoadCredentials();
  // Equality with the sample also covers ModelType: it stays 0 although an AT entry exists,
  // because that entry isn't read.
  EXPECT_EQ(details.userContext, SampleContext("current"));
  EXPECT_EQ(vault_->Size(), 1u);
  for (const auto& op : vault_->ops) {
    EXPECT_NE(op, "lookup:queltv3.at");
    EXPECT_NE(op, "lookup:vader.app.LoginId");
    EXPECT_NE(op.rfind("store:", 0), 0u) << op;  // nothing to migrate: nothing written
  }
  EXPECT_EQ(Clears(vault_->ops), kRemovalOrder);
}

// Covers the conversions of the per-kind layout. The separate "FALSE" overrides the true inside
// the Agent JSON, whatever its case, and "SSO" becomes 2. The local date turns into ISO text with
// the same clock time, 15:04:05, while a text that is no date is kept as it is.
TEST_F(AgentDetailsTest, PerKindEntriesMigrate) {
  AgentInfo agent;
  agent.agentId = 7;
  agent.appConfig.isSynthesisToggleAbilityEnabled = true;
  SeedLegacyKinds(*vault_, {{"Agent", json(agent).dump()},
                            {"LoginId", "legacy.user"},
                            {"AccessToken", "legacy-access"},
                            {"RefreshToken", "legacy-refresh"},
                            {"WorkspaceKey", "LWS"},
                            {"AccessTokenExpiry", "05/01/2024 15:04:05"},
                            {"RefreshTokenExpiry", "not a date"},
                            {"VaderUniqueId", "ignored"},
                            {"SynthesisToggleAbility", "FALSE"},
                            {"ActivationMechanism", "SSO"},
                            {"IncomingSynthesisAbility", "no"}});
  vault_->ops.clear();
  auto details = Make();
  details.LoadCredentials();
  const auto& c = details.userContext;
  EXPECT_EQ(c.Agent.agentId, 7);
  EXPECT_EQ(c.LoginId, "legacy.user");
  EXPECT_EQ(c.WorkspaceKey, "LWS");
  EXPECT_EQ(c.AgentTokenConfig.AccessToken, "legacy-access");
  EXPECT_EQ(c.AgentTokenConfig.RefreshToken, "legacy-refresh");
  EXPECT_EQ(c.AgentTokenConfig.AccessTokenExpiry, "2024-05-01T15:04:05Z");
  EXPECT_EQ(c.AgentTokenConfig.RefreshTokenExpiry, "not a date");
  // The stored unique id is neither read nor worked out again during this migration, so the field
  // stays empty although login and workspace key are known.
  EXPECT_EQ(c.VaderUniqueId, "");
  EXPECT_EQ(c.Agent.appConfig.isSynthesisToggleAbilityEnabled, std::optional<bool>(false));
  EXPECT_TRUE(c.Agent.appConfig.isIncomingSynthAbilityEnabledV2);
  EXPECT_EQ(c.ActivationMechanism, 2);
  EXPECT_EQ(c.ModelType, 0);
  EXPECT_EQ(c.ProductEnvironment, 0);
  for (const auto& op : vault_->ops) EXPECT_NE(op, "lookup:vader.app.VaderUniqueId");
  EXPECT_EQ(vault_->Size(), 1u);  // only the migrated current entry is left
  EXPECT_EQ(json::parse(ReadProtected(*vault_, "Vader Safe Storage")), json(c));
  EXPECT_EQ(Clears(vault_->ops), kRemovalOrder);
}

// One broken kind doesn't spoil the others: the agent falls back to its defaults while the login
// is still taken over.
TEST_F(AgentDetailsTest, BrokenOlderEntriesAreLoggedAndNotWritten) {
  SeedLegacyKinds(*vault_, {{"Agent", "{broken"}, {"LoginId", "legacy.user"}});
  {
    test::LogCapture log("[%l] %v");
    auto details = Make();
    details.LoadCredentials();
    EXPECT_EQ(details.userContext.Agent.agentId, 0);
    EXPECT_EQ(details.userContext.LoginId, "legacy.user");
    EXPECT_NE(log.Text().find("[error] FetchCreds: Failed to parse Agent cred ex:"), std::string::npos);
  }
  vault_->ops.clear();
  // The first load migrated the login into the current entry, which would win over the AT entry
  // seeded next, so it has to go first.
  ASSERT_TRUE(vault_->Clear("Vader Safe Storage", kUser).ok());
  // Valid JSON with a number where text is expected: this fails in the conversion to a context,
  // not in the parser, and must end in the same log line.
  SeedProtected(*vault_, "queltv3.at", "{\"LoginId\": 5}");
  test::LogCapture log("[%l] %v");
  auto details = Make();
  details.LoadCredentials();
  EXPECT_NE(log.Text().find("[error] LoadCredentials: Failed to parse cred ex:"), std::string::npos);
  EXPECT_FALSE(vault_->Has("queltv3.at"));
  EXPECT_FALSE(vault_->Has("Vader Safe Storage"));
}

// The removal depends on the write: while the vault refuses stores, the older entries must stay,
// since they are the only copy. The next start then finds them and repeats the migration.
TEST_F(AgentDetailsTest, FailedMigrationWriteKeepsTheOlderEntries) {
  SeedProtected(*vault_, "queltv3.at", json(SampleContext("at.user")).dump());
  SeedLegacyKinds(*vault_, {{"LoginId", "legacy.user"}});
  vault_->SetFailStores(true);
  {
    auto details = Make();
    details.LoadCredentials();
    EXPECT_EQ(details.userContext.LoginId, "at.user");  // usable for this run
  }
  EXPECT_TRUE(vault_->Has("queltv3.at"));
  EXPECT_TRUE(vault_->Has("vader.app.LoginId"));
  vault_->SetFailStores(false);
  auto details = Make();
  details.LoadCredentials();
  EXPECT_EQ(details.userContext.LoginId, "at.user");
  EXPECT_FALSE(vault_->Has("queltv3.at"));
  EXPECT_TRUE(vault_->Has("Vader Safe Storage"));
}

// ---- a process killed between the two migration steps, on the real backends ----

class MigrationKillTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Opens the backend named by the parameter. where_ is kept because the child process needs it to
  // open the same store. A fatal failure here makes GoogleTest skip the test body, so vault_ is
  // never used unset.
  void SetUp() override {
    if (GetParam() == "file") {
      where_ = (dir_.path() / "vault").string();
      auto v = std::make_shared<Recording<platform::FileCredentialVault>>(where_);
      ops_ = &v->ops;
      vault_ = v;
    } else {
      session_.emplace();
      ASSERT_TRUE(session_->started()) << session_->error();
      where_ = "migration-account";
      auto v = std::make_shared<Recording<platform::SecretServiceCredentialVault>>(where_);
      ops_ = &v->ops;
      vault_ = v;
    }
  }
  test::TempDir dir_{"vader-migrate"};
  // Declared before vault_, so it is destroyed after it: the vault never outlives the session it
  // talks to.
  std::optional<test::SecretServiceSession> session_;
  std::shared_ptr<platform::CredentialVault> vault_;
  // Points into the vault that vault_ owns and is valid only as long as that is. It is needed
  // because vault_ has the base type, which has no operation list.
  std::vector<std::string>* ops_ = nullptr;
  std::string where_;  // the file store's folder or the Secret Service account
};

// Runs the migration in a child process on the same store and folder, then looks at what it left
// behind. Only a real backend can show this, since an in-memory vault would die with the child.
TEST_P(MigrationKillTest, NothingIsLostWhenKilledBetweenWriteAndRemoval) {
  SeedProtected(*vault_, "queltv3.at", json(SampleContext("at.user")).dump());
  ASSERT_TRUE(vault_->Store("vader.app.LoginId", kUser, "legacy.user").ok());

  auto run = platform::RunProcess({VADER_MIGRATION_CHILD, GetParam(), where_, dir_.path().string(), kUser},
                                  std::chrono::seconds(30));
  ASSERT_TRUE(run.started) << run.error;
  // The child has to end by SIGKILL. A normal exit or another signal would mean that it didn't
  // stop at the point this test is about.
  ASSERT_EQ(run.status.signal, SIGKILL) << run.output;

  // Killed after the write: both the current entry and the older ones are there.
  auto written = json::parse(ReadProtected(*vault_, "Vader Safe Storage")).get<UserContext>();
  EXPECT_EQ(written.LoginId, "at.user");
  EXPECT_EQ(written.ModelType, 1);
  EXPECT_FALSE(ReadProtected(*vault_, "queltv3.at").empty());

  // The next start finds the current entry and completes the clean-up.
  AgentDetails details(kUser, dir_.path().string(), EnvironmentType::Prod, vault_);
  details.LoadCredentials();
  EXPECT_EQ(details.userContext, written);
  std::string ignored;
  // Asks for kNotFound itself, so a backend that merely fails to answer isn't taken for a removed
  // entry.
  EXPECT_EQ(vault_->Lookup("queltv3.at", kUser, ignored).status, platform::VaultStatus::kNotFound);
  EXPECT_EQ(vault_->Lookup("vader.app.LoginId", kUser, ignored).status, platform::VaultStatus::kNotFound);
}

TEST_P(MigrationKillTest, AllOlderLayoutsMigrateInOrder) {
  SeedProtected(*vault_, "queltv3.at", json(SampleContext("at.user")).dump());
  SeedProtected(*vault_, "queltv3.nc", json(SampleContext("nc.user")).dump());
  // Kinds 0 to 10 are the eleven "vader.app." names in kRemovalOrder. Their value "old" isn't
  // valid JSON for the Agent kind, which does no harm because the AT entry wins.
  for (int kind = 0; kind <= 10; ++kind) {
    ASSERT_TRUE(vault_->Store(std::string("vader.app.") + CredentialKindName(static_cast<CredentialKind>(kind)),
                              kUser, "old")
                    .ok());
  }
  AgentDetails details(kUser, dir_.path().string(), EnvironmentType::Prod, vault_);
  details.LoadCredentials();
  EXPECT_EQ(details.userContext.LoginId, "at.user");
  EXPECT_EQ(details.userContext.ModelType, 1);
  // The list needs no emptying here: the seeding only stores, and Clears picks out the removals.
  EXPECT_EQ(Clears(*ops_), kRemovalOrder);
  std::string ignored;
  for (const auto& op : kRemovalOrder) {
    // Drops the six characters of "clear:", so "clear:queltv3.at" looks up "queltv3.at".
    EXPECT_EQ(vault_->Lookup(op.substr(6), kUser, ignored).status, platform::VaultStatus::kNotFound) << op;
  }
  EXPECT_EQ(json::parse(ReadProtected(*vault_, "Vader Safe Storage")), json(details.userContext));
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrationKillTest, ::testing::Values("file", "secret-service"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the hyphen of "secret-service" can't be used.
                           return p.param == "file" ? std::string("file") : std::string("secret_service");
                         });

// The full path on the desktop's store: save, restart, load.
TEST(AgentDetailsSecretService, ContextSurvivesARestartInTheKeyring) {
  // Comes first so that it is destroyed last, after the vaults that use it.
  test::SecretServiceSession session;
  ASSERT_TRUE(session.started()) << session.error();
  test::TempDir dir("vader-agent");
  auto vault = std::make_shared<platform::SecretServiceCredentialVault>("account");
  {
    AgentDetails details(kUser, dir.path().string(), EnvironmentType::Uat, vault);
    details.LoadCredentials();
    AuthenticateResponse answer;
    answer.agentInfo.loginId = "agent";
    answer.accessToken = "A";
    answer.accessTokenExpiry = "2099-01-01T00:00:00Z";
    details.SaveAgentDetails(answer, "WS");
  }
  // A second vault object for the same account, so nothing can carry over in memory and the
  // context must come from the keyring.
  AgentDetails details(kUser, dir.path().string(), EnvironmentType::Uat,
                       std::make_shared<platform::SecretServiceCredentialVault>("account"));
  details.LoadCredentials();
  EXPECT_EQ(details.userContext.VaderUniqueId, "vader.ws.agent");
  // The first load replaced the constructor's environment with the legacy read's default.
  EXPECT_EQ(details.userContext.ProductEnvironment, 0);
  EXPECT_TRUE(details.IsAccessTokenValid());
}

}  // namespace
}  // namespace vader
