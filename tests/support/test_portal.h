#pragma once
// A stateful stand-in for the portal on 127.0.0.1 (HTTP or HTTPS), speaking the portal's
// REST API as the agent service uses it:
//
//   GET   /api/installers/{groupId}/verify        X-VADER-API-KEY checked
//   POST  /api/Agents/isloggedin                   session elsewhere / disabled
//   POST  /api/agents/authenticate                 licenseKey "<workspaceKey>-<loginId>"
//   POST  /api/agents/{agentId}/autologin          access token checked
//   POST  /api/agents/reauthenticate               refresh token checked
//   PATCH /api/agents/{agentId}/logout             access token checked
//   POST  /api/agents/{agentId}/heartbeat          access token checked
//   PATCH /api/agents/{agentId}/preferences        access token checked, preference applied
//   POST  /api/Feedback                            access token checked, body kept
//   GET   /api/app-updates/app-version-details     the announced version
//   GET   /health-check
//
// Agents hold a session per machine: signing in on a second machine without
// skipLastLoginCheck is refused with isLoggedIn; with it the session moves and the first
// machine's heartbeat answers isLoginExpired. Tokens are random and expire after the agent's
// lifetimes (seconds). Every request is recorded. Failures are scripted per path (the answer
// replaces the portal's own), and more routes (a telemetry collector, say) can be added; the
// whole portal can hang.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_test_server.h"

namespace vader::test {

struct PortalAgent {
  std::string workspaceKey;
  std::string loginId;
  int agentId = 0;
  int workspaceId = 1;
  int teamId = 1;
  bool disabled = false;
  std::string modelType = "AT";
  nlohmann::json agentPreferences = nlohmann::json::object();  // merged over the defaults
  nlohmann::json appConfig = nlohmann::json::object();         // merged over the defaults
  // Lifetimes of the tokens issued from now on; 0 or less issues tokens already expired.
  int accessLifetimeSec = 3600;
  int refreshLifetimeSec = 86400;
  // Reauthenticate answers carry the tokens only, without the agent information.
  bool tokenOnlyRenewal = false;

  // Kept by the portal.
  std::string sessionMachine;  // "" no session
  std::string accessToken;
  std::string refreshToken;
  std::chrono::system_clock::time_point accessExpiry;
  std::chrono::system_clock::time_point refreshExpiry;
  std::map<std::string, nlohmann::json> preferenceUpdates;  // last value per preference name
};

struct PortalGroup {
  std::string groupId;
  std::string workspaceKey;
  std::string activationMechanism = "AA";
  std::string idpConnectionString;
  bool valid = true;
};

// Threads: requests are answered on the server's own threads; every method may be called
// from any thread while it runs (one lock guards the state and the record).
class TestPortal {
 public:
  // Decides a request itself; nullopt lets the portal's own handling go on.
  using Route = std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)>;

  struct Options {
    std::optional<TestCertificates> tls;  // HTTPS with this certificate
    int port = 0;                          // 0: any free loopback port
    std::string apiKey = "test-portal-api-key";
  };

  TestPortal();
  explicit TestPortal(Options options);
  ~TestPortal();
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS), no trailing slash.
  std::string BaseUrl() const;
  int Port() const;
  const std::string& ApiKey() const { return options_.apiKey; }

  // An agent id of 0 gets the next free one. Returns the id.
  int AddAgent(PortalAgent agent);
  std::optional<PortalAgent> Agent(const std::string& loginId) const;
  void UpdateAgent(const std::string& loginId, const std::function<void(PortalAgent&)>& change);
  void AddGroup(PortalGroup group);
  // The app-version-details answer; unset: 404.
  void SetVersionDetails(std::optional<nlohmann::json> answer);
  // Bodies of the accepted feedback posts.
  std::vector<nlohmann::json> Feedback() const;

  // The next `count` requests to `path` (decoded, without query) get `answer`.
  void Fail(const std::string& path, ScriptedAnswer answer, int count = 1);
  // Every request to `path` gets `answer` until ClearFailures.
  void FailAlways(const std::string& path, ScriptedAnswer answer);
  void ClearFailures();
  // Every answer to `path` (scripted or the portal's own) is held back `delay` before it goes,
  // as a slow portal would; a zero delay ends the holding. The wait is cut short when the
  // portal stops.
  void Delay(const std::string& path, std::chrono::milliseconds delay);
  // Extra handling for `method` and paths that fully match `pathPattern`, tried before the
  // portal's routes (after scripted failures).
  void AddRoute(const std::string& method, const std::string& pathPattern, Route route);
  // A portal that never answers: while on, every request (extra routes included) is recorded
  // and then held without an answer, its connection open, until Hang(false) lets it go on as
  // usual or the portal stops.
  void Hang(bool on);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  // Waits (bounded) until `path` has seen at least n requests.
  bool WaitForRequests(const std::string& path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void Stop();

 private:
  struct Failure {
    ScriptedAnswer answer;
    int remaining = 0;  // -1: always
  };
  struct ExtraRoute {
    std::string method;
    std::regex pattern;
    Route route;
  };

  ScriptedAnswer Answer(const RecordedRequest& request);
  // The answer with the path's delay added.
  ScriptedAnswer Held(const RecordedRequest& request, ScriptedAnswer answer);
  ScriptedAnswer Portal(const RecordedRequest& request);
  PortalAgent* FindById(int agentId);
  PortalAgent* FindByIds(const std::string& workspaceKey, const std::string& loginId);
  bool AccessOk(const PortalAgent& agent, const RecordedRequest& request) const;
  void IssueTokens(PortalAgent& agent);
  nlohmann::json AgentInfo(const PortalAgent& agent) const;
  nlohmann::json AuthenticateAnswer(const PortalAgent& agent, bool success) const;

  Options options_;
  std::unique_ptr<ScriptedHttpServer> server_;
  RequestLog log_;
  mutable std::mutex mutex_;
  std::vector<PortalAgent> agents_;
  std::vector<PortalGroup> groups_;
  std::optional<nlohmann::json> versionDetails_;
  std::vector<nlohmann::json> feedback_;
  std::map<std::string, std::vector<Failure>> failures_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<ExtraRoute> routes_;
  int nextAgentId_ = 100;
  std::mutex hangMutex_;  // hanging_, stopping_
  std::condition_variable hangCv_;
  bool hanging_ = false;
  bool stopping_ = false;
};

}  // namespace vader::test
