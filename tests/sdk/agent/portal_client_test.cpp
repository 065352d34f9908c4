// The portal client through the real HTTP executor against the test portal on 127.0.0.1:
// URLs, headers, the methods it sends and the masking of logged answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sdk/agent/portal_client.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_portal.h"

namespace vader {
namespace {
using nlohmann::json;
using test::TestPortal;

class PortalClientTest : public test::TempDirTest {
 protected:
  // Tests choose the base URL: a made-up host when only URLs are built, the test portal's own when
  // requests are sent. The key is the one the portal expects.
  PortalClient Client(const std::string& baseUrl) {
    return PortalClient(EnvironmentType::Prod, PortalConfig{baseUrl, portal_.ApiKey()},
                        std::make_shared<HttpExecutor>(), tokens_);
  }

  TestPortal portal_;
  // The client reads these tokens at request time, not at construction: a test may fill them after
  // calling `Client` and still see them in the headers. They must therefore outlive the client.
  AgentTokenConfig tokens_;
};

TEST_F(PortalClientTest, UrlsCarryTheirApiVersionsAndEncodeOutsideValues) {
  const auto s = Client("https://portal.example:8443");
  const std::string b = "https://portal.example:8443";
  struct Row {
    PortalEndpoint endpoint;
    std::string url;
  } rows[] = {
      {PortalEndpoint::InstallerVerify, b + "/api/installers/G%2F1%20x/verify?api-version=6"},
      {PortalEndpoint::IsLoggedIn, b + "/api/Agents/isloggedin?api-version=3"},
      {PortalEndpoint::AutoLogin, b + "/api/agents/42/autologin?api-version=6"},
      {PortalEndpoint::Authenticate, b + "/api/agents/authenticate?api-version=6"},
      {PortalEndpoint::Reauthenticate, b + "/api/agents/reauthenticate?api-version=6"},
      {PortalEndpoint::Logout, b + "/api/agents/42/logout?api-version=2"},
      {PortalEndpoint::Heartbeat, b + "/api/agents/42/heartbeat?api-version=6"},
      {PortalEndpoint::Preferences, b + "/api/agents/42/preferences?api-version=6"},
      {PortalEndpoint::Feedback, b + "/api/Feedback?api-version=1"},
      {PortalEndpoint::AppVersionDetails, b + "/api/app-updates/app-version-details?api-version=6"},
      {PortalEndpoint::HealthCheck, b + "/health-check"},
  };
  // The agent id 42 and the installer text go into the path where an endpoint uses them. "G/1 x"
  // becomes "G%2F1%20x"; an unescaped slash would split it into two path segments.
  for (const auto& row : rows) EXPECT_EQ(s.BuildUrl(EnvironmentType::Prod, row.endpoint, 42, "G/1 x"), row.url);
  // A value outside the endpoints listed above gives an empty URL instead of an exception.
  EXPECT_EQ(s.BuildUrl(EnvironmentType::Prod, static_cast<PortalEndpoint>(11), 1, ""), "");
  // Another environment than the client's own reads the table (no override set here).
  test::ScopedEnv url("VADER_PORTAL_URL", std::nullopt);
  // The environment differs from the client's `Prod`, so the configured base URL is not used, and
  // an unknown environment number still yields a usable address.
  EXPECT_EQ(s.BuildUrl(static_cast<EnvironmentType>(7), PortalEndpoint::HealthCheck, 0, ""),
            "https://api.vadercorp.com/health-check");
}

TEST_F(PortalClientTest, RequestsCarryTheirHeadersAndOnlyKnownMethodsAreSent) {
  auto s = Client(portal_.BaseUrl());
  tokens_.AccessToken = "tok-a";
  tokens_.RefreshToken = "tok-r";
  const std::string url = portal_.BaseUrl() + "/health-check";
  // The three flags switch the access token, refresh token and API key headers. The tokens are
  // already set here, so their absence from this first request is due to the flags.
  auto r = s.ExecuteRequest(url, "GET", "", false, false, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  r = s.ExecuteRequest(url, "GET", "", true, true, true);
  // This must be an assertion that ends the test, because the lines below index the first two
  // requests.
  ASSERT_TRUE(portal_.WaitForRequests("/health-check", 2));
  const auto seen = portal_.Requests("/health-check");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("accept"), "text/plain");
  EXPECT_TRUE(seen[0].body.empty());
  // Asking for the list of values tells a header that was not sent from one sent empty.
  for (const char* h : {"X-VADER-ACCESS-TOKEN", "X-VADER-REFRESH-TOKEN", "X-VADER-API-KEY"})
    EXPECT_TRUE(seen[0].HeaderValues(h).empty()) << h;
  EXPECT_EQ(seen[1].Header("X-VADER-ACCESS-TOKEN"), "tok-a");
  EXPECT_EQ(seen[1].Header("X-VADER-REFRESH-TOKEN"), "tok-r");
  EXPECT_EQ(seen[1].Header("X-VADER-API-KEY"), portal_.ApiKey());

  // Method names are case-sensitive. "get" is refused locally with a 499 answer made up by the
  // client, and the request count staying at 2 shows that nothing reached the portal.
  r = s.ExecuteRequest(url, "get", "", false, false, false);
  EXPECT_EQ(r.status, 499);
  EXPECT_EQ(r.body, "Unsupported HTTP method");
  EXPECT_EQ(r.statusLine, "499 Request failed with Exception");
  EXPECT_EQ(r.errorCode, 1);
  EXPECT_EQ(portal_.Requests().size(), 2u);

  // A closed port: status 0 and the transport error.
  r = s.ExecuteRequest("http://127.0.0.1:" + std::to_string(test::UnusedLocalPort()) + "/x", "POST", "{}", false,
                       false, false);
  // Status 0 marks a request that got no HTTP answer, which keeps it apart from the 499 of a
  // refused method.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errorCode, 7);
}

TEST_F(PortalClientTest, LoggedAnswersHaveTheirSecretsMasked) {
  test::LogCapture log("%v");
  // One secret sits at the top level and one inside `agentInfo`, so masking has to descend into
  // nested objects, while `loginId` stays readable.
  PortalClient::LogResponseJson("ReActivateUser", json{{"refreshToken", "R-SECRET"},
                                                       {"agentInfo", {{"workspaceKey", "W-SECRET"}}},
                                                       {"loginId", "alice"}});
  // The expected text lists `agentInfo` first because the JSON library sorts object keys, whatever
  // order they were given in.
  EXPECT_TRUE(log.Contains(
      R"(ReActivateUser: Response json={"agentInfo":{"workspaceKey":"*****"},"loginId":"alice","refreshToken":"*****"})"))
      << log.Text();
}

}  // namespace
}  // namespace vader
