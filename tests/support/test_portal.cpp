/*
 * Serves portal requests from agents, groups and scripted behaviour held in memory. Answer records
 * a request, waits while the portal hangs, then tries scripted failures, extra routes and finally
 * Portal; Held adds the path's delay to whatever came out. Sign-in routes change an agent's
 * session machine and tokens, and later requests are judged against them. mutex_ guards that state
 * and hangMutex_ the two hang flags; the two locks are not held together, so tests can still
 * change state while requests hang.
 */
#include "tests/support/test_portal.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>
#include <stdexcept>

namespace vader::test {
using nlohmann::json;

namespace {

// Ignores case byte by byte. The sizes are compared first because this form of std::equal would
// otherwise read past a shorter b.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The generator is shared by the server's threads, hence the lock. Each draw gives one digit from
// its low four bits.
std::string RandomHex(size_t n) {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(hex[rng() & 0xF]);
  return out;
}

// Gives UTC with whole seconds and no zone suffix; the epoch becomes "1970-01-01T00:00:00".
std::string UtcText(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

ScriptedAnswer Json(int status, const json& body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

ScriptedAnswer Status(int status) {
  ScriptedAnswer a;
  a.status = status;
  a.body = "";
  return a;
}

// Parsing without exceptions turns malformed text into a discarded value, so bad JSON, an empty
// body and a JSON array all become {}. Handlers then see missing fields instead of an exception.
json ParseBody(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  return j.is_object() ? j : json::object();
}

// A missing key and a value that isn't a string both read as "".
std::string Text(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Agent id from "/api/agents/{id}/<what>"; -1 when the path has another form.
int AgentIdIn(const std::string& path, const std::string& what) {
  // For "/api/agents/100/logout" and "logout" the prefix takes 12 characters and the suffix 7 of
  // the 22, leaving "100". The size check demands at least one character between them.
  static const std::string prefix = "/api/agents/";
  const std::string suffix = "/" + what;
  if (path.rfind(prefix, 0) != 0 || path.size() <= prefix.size() + suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    return -1;
  const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Accepting digits alone rejects ids with a sign or a further slash, and keeps -1 free to mean
  // no match.
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); })) return -1;
  return std::stoi(id);
}

}  // namespace

TestPortal::TestPortal() : TestPortal(Options{}) {}

// The TLS pointer refers to the stored options_, not the parameter. options_ is declared before
// server_, so it is filled first and destroyed later.
TestPortal::TestPortal(Options options)
    : options_(std::move(options)),
      server_(std::make_unique<ScriptedHttpServer>(options_.tls ? &*options_.tls : nullptr)) {
  ScriptedHttpServer::Options serve;
  serve.contentType = "application/json";
  // Started from the constructor body because the handler uses members declared after server_,
  // which must exist before a request arrives. Answer has released mutex_ by the time Held locks
  // it.
  server_->Start(options_.port, [this](const RecordedRequest& r) { return Held(r, Answer(r)); }, serve);
}

TestPortal::~TestPortal() { Stop(); }

// Releases hanging requests before stopping the server; they go on to an ordinary answer.
// stopping_ is not reset, so a later Hang(true) holds nothing.
void TestPortal::Stop() {
  {
    std::lock_guard lock(hangMutex_);
    stopping_ = true;
  }
  hangCv_.notify_all();
  server_->Stop();
}

void TestPortal::Hang(bool on) {
  {
    // Changed under the lock so that a request about to wait can't miss the notification. Turning
    // the hang on wakes waiters too, but they check the flags and wait again.
    std::lock_guard lock(hangMutex_);
    hanging_ = on;
  }
  hangCv_.notify_all();
}

std::string TestPortal::BaseUrl() const { return server_->Url(""); }

int TestPortal::Port() const { return server_->Port(); }

int TestPortal::AddAgent(PortalAgent agent) {
  std::lock_guard lock(mutex_);
  // The first two agents with id 0 get 100 and 101. An explicit id is kept and doesn't move the
  // counter.
  if (agent.agentId == 0) agent.agentId = nextAgentId_++;
  agents_.push_back(std::move(agent));
  return agents_.back().agentId;
}

// Returns a copy, so later sign-ins don't show in it. The first agent with this login id wins,
// whatever its workspace.
std::optional<PortalAgent> TestPortal::Agent(const std::string& loginId) const {
  std::lock_guard lock(mutex_);
  for (const auto& a : agents_) {
    if (SameText(a.loginId, loginId)) return a;
  }
  return std::nullopt;
}

// Changes every agent with this login id, in any workspace. The callback runs with mutex_ held, so
// it must not call portal methods that lock it, such as Agent.
void TestPortal::UpdateAgent(const std::string& loginId, const std::function<void(PortalAgent&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& a : agents_) {
    if (SameText(a.loginId, loginId)) change(a);
  }
}

void TestPortal::AddGroup(PortalGroup group) {
  std::lock_guard lock(mutex_);
  groups_.push_back(std::move(group));
}

void TestPortal::SetVersionDetails(std::optional<json> answer) {
  std::lock_guard lock(mutex_);
  versionDetails_ = std::move(answer);
}

std::vector<json> TestPortal::Feedback() const {
  std::lock_guard lock(mutex_);
  return feedback_;
}

// Failures for one path queue up and are used in the order added, whatever the request's method.
// The path must match exactly, including case. A count of 0 or less is not used up, so it acts
// like FailAlways.
void TestPortal::Fail(const std::string& path, ScriptedAnswer answer, int count) {
  std::lock_guard lock(mutex_);
  failures_[path].push_back(Failure{std::move(answer), count});
}

void TestPortal::FailAlways(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  // This entry stays at the front once reached, so failures queued behind it wait until
  // ClearFailures drops them all.
  failures_[path].push_back(Failure{std::move(answer), -1});
}

void TestPortal::ClearFailures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void TestPortal::AddRoute(const std::string& method, const std::string& pathPattern, Route route) {
  std::lock_guard lock(mutex_);
  // The pattern is compiled here, so a malformed one throws in the calling test and not while a
  // request is served.
  routes_.push_back(ExtraRoute{method, std::regex(pathPattern), std::move(route)});
}

std::vector<RecordedRequest> TestPortal::Requests() const { return log_.All(); }

std::vector<RecordedRequest> TestPortal::Requests(const std::string& path) const { return log_.On(path); }

bool TestPortal::WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
  return log_.WaitFor(n, timeout, &path);
}

void TestPortal::Delay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  if (delay.count() > 0) {
    delays_[path] = delay;
  } else {
    delays_.erase(path);
  }
}

// Adds to a delay the answer already has: a scripted 200 ms and a path delay of 300 ms give 500
// ms. The lookup happens after Answer, so a delay set while the request was hanging still counts.
ScriptedAnswer TestPortal::Held(const RecordedRequest& request, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  if (auto it = delays_.find(request.path); it != delays_.end()) {
    answer.delayMs += static_cast<int>(it->second.count());
  }
  return answer;
}

ScriptedAnswer TestPortal::Answer(const RecordedRequest& request) {
  // Recorded before the wait, so WaitForRequests can see a request that is still hanging.
  log_.Add(request);
  {
    std::unique_lock lock(hangMutex_);
    hangCv_.wait(lock, [this] { return !hanging_ || stopping_; });
  }
  // The route is copied out and called without mutex_, so it may call the portal's own methods,
  // and an AddRoute meanwhile can't move it away.
  Route extra;
  {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(request.path);
    if (it != failures_.end() && !it->second.empty()) {
      Failure& f = it->second.front();
      // Copied before the entry may be erased, since f refers into the vector. A count of 2 goes
      // to 1 and stays, then to 0 and is removed; -1 skips the countdown.
      ScriptedAnswer answer = f.answer;
      if (f.remaining > 0 && --f.remaining == 0) it->second.erase(it->second.begin());
      return answer;
    }
    // The first matching route is the one asked. If it returns nullopt, the request goes to Portal
    // without trying later routes.
    for (const auto& r : routes_) {
      if (r.method == request.method && std::regex_match(request.path, r.pattern)) {
        extra = r.route;
        break;
      }
    }
  }
  if (extra) {
    if (auto answer = extra(request)) return *answer;
  }
  std::lock_guard lock(mutex_);
  return Portal(request);
}

// The pointer refers into agents_, so use it while mutex_ is held; adding an agent can move the
// elements.
PortalAgent* TestPortal::FindById(int agentId) {
  for (auto& a : agents_) {
    if (a.agentId == agentId) return &a;
  }
  return nullptr;
}

PortalAgent* TestPortal::FindByIds(const std::string& workspaceKey, const std::string& loginId) {
  for (auto& a : agents_) {
    if (SameText(a.workspaceKey, workspaceKey) && SameText(a.loginId, loginId)) return &a;
  }
  return nullptr;
}

bool TestPortal::AccessOk(const PortalAgent& agent, const RecordedRequest& request) const {
  const std::string token = request.Header("X-VADER-ACCESS-TOKEN");
  // An agent that hasn't signed in has an empty token, so an empty header is ruled out before the
  // comparison.
  return !token.empty() && token == agent.accessToken && std::chrono::system_clock::now() < agent.accessExpiry;
}

// Replaces both tokens, so the earlier pair stops working at once. A lifetime of 0 sets the expiry
// to now, which the checks already count as expired.
void TestPortal::IssueTokens(PortalAgent& agent) {
  const auto now = std::chrono::system_clock::now();
  agent.accessToken = "AT" + RandomHex(30);
  agent.refreshToken = "RT" + RandomHex(30);
  agent.accessExpiry = now + std::chrono::seconds(agent.accessLifetimeSec);
  agent.refreshExpiry = now + std::chrono::seconds(agent.refreshLifetimeSec);
}

json TestPortal::AgentInfo(const PortalAgent& agent) const {
  json prefs = {{"agentAccent", 0},
                {"agentPreferenceId", agent.agentId},
                {"agentVad", 0},
                {"agentVoice", 1},
                {"isAlcEnabled", false},
                {"isAutoLoginEnabled", true},
                {"isFeedbackSubmissionEnabled", true},
                {"isIncomingSynthesisEnabled", false},
                {"isSynthesisEnabled", true},
                {"speakerEnrollment", {{"speakerEmbedding", ""}, {"speakerEmbeddingModelVersion", ""}}}};
  // A merge patch works inside nested objects and treats null as removal, so a preference set to
  // null disappears from the answer instead of showing its default.
  prefs.merge_patch(agent.agentPreferences);
  json config = {{"autoConfiguration", false},
                 {"autoUpdate", {{"isEnabled", false}, {"lastModifiedTime", ""}, {"latestVersion", ""}}},
                 {"isIncomingSynthAbilityEnabledV2", true},
                 {"isSynthesisToggleAbilityEnabled", true},
                 {"isVoicePersonalisationEnabled", false},
                 {"isVolumeChangeEnabled", true},
                 {"isVolumeOptimizationEnabled", false},
                 {"requestedIncomingSynthState", nullptr},
                 {"requestedSynthState", nullptr},
                 {"showIncompatibilityMessages", false},
                 {"widgetConfiguration", {{"isWidgetCloseable", true}, {"isWidgetEnabled", true}}}};
  // Nested settings merge too: {"autoUpdate": {"isEnabled": true}} changes that flag and keeps the
  // default latestVersion.
  config.merge_patch(agent.appConfig);
  return json{{"agentId", agent.agentId},
              {"agentName", agent.loginId},
              {"createdAtUtc", "2024-01-01T00:00:00Z"},
              {"isDisabled", agent.disabled ? 1 : 0},
              {"isPasswordTemporary", false},
              {"lastSeenUtc", UtcText(std::chrono::system_clock::now())},
              {"loginId", agent.loginId},
              {"teamId", agent.teamId},
              {"workspaceId", agent.workspaceId},
              {"agentPreferences", prefs},
              {"appConfig", config}};
}

// Reports the tokens and session stored at the moment of the call, so callers move the session and
// issue tokens first. success sets just the flag and message; isLoggedIn stays false unless the
// caller changes it.
json TestPortal::AuthenticateAnswer(const PortalAgent& agent, bool success) const {
  return json{{"success", success},
              {"isAutoUserNew", false},
              {"message", success ? "Success" : "Refused"},
              {"accessToken", agent.accessToken},
              {"refreshToken", agent.refreshToken},
              {"isLoggedIn", false},
              {"isSessionCheck", false},
              {"lastMachine", agent.sessionMachine},
              {"modelType", agent.modelType},
              {"agentInfo", AgentInfo(agent)},
              {"accessTokenExpiry", UtcText(agent.accessExpiry)},
              {"refreshTokenExpiry", UtcText(agent.refreshExpiry)},
              {"currentActivationMechanism", "UAK"},
              {"createdAt", UtcText(std::chrono::system_clock::now())}};
}

// Runs with mutex_ held.
ScriptedAnswer TestPortal::Portal(const RecordedRequest& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  const json body = ParseBody(request.body);

  if (method == "GET" && path == "/health-check") return Status(200);

  static const std::regex verify("/api/installers/(.+)/verify");
  std::smatch m;
  if (method == "GET" && std::regex_match(path, m, verify)) {
    // Checked before the lookup, so a wrong key gets 401 even for an unknown group.
    if (request.Header("X-VADER-API-KEY") != options_.apiKey) return Status(401);
    for (const auto& g : groups_) {
      // Group ids compare with case, unlike login ids. A known group marked invalid still gets
      // 200, with isInstallerIdValid false; an unknown one gets 404.
      if (g.groupId == m[1].str()) {
        return Json(200, {{"isInstallerIdValid", g.valid},
                          {"activationMechanism", g.activationMechanism},
                          {"workspaceKey", g.workspaceKey},
                          {"modelType", "AT"},
                          {"idpConnectionString", g.idpConnectionString}});
      }
    }
    return Status(404);
  }

  if (method == "POST" && path == "/api/Agents/isloggedin") {
    PortalAgent* a = FindByIds(Text(body, "workspaceKey"), Text(body, "loginId"));
    if (a == nullptr) return Status(404);
    const std::string machine = Text(body, "machineName");
    // With a session on "PC1", a question from "PC1" gives false and one from "PC2" true; without
    // a session it is false for both.
    const bool elsewhere = !a->sessionMachine.empty() && a->sessionMachine != machine;
    return Json(200, {{"success", true},
                      {"isLoggedIn", elsewhere},
                      {"isDisabled", a->disabled},
                      {"lastMachine", a->sessionMachine}});
  }

  if (method == "POST" && path == "/api/agents/authenticate") {
    const std::string license = Text(body, "licenseKey");
    // Splits at the first dash, so "WS1-ann-lee" means workspace "WS1" and login "ann-lee". A
    // workspace key with a dash of its own can't be matched here.
    const auto dash = license.find('-');
    if (dash == std::string::npos) return Status(400);
    PortalAgent* a = FindByIds(license.substr(0, dash), license.substr(dash + 1));
    if (a == nullptr) return Status(404);
    const std::string machine = Text(body, "machineName");
    const bool skip = body.value("skipLastLoginCheck", false);
    if (!a->sessionMachine.empty() && a->sessionMachine != machine && !skip) {
      // The refusal is a 200 answer. The stored tokens belong to the session on the other machine,
      // so they are blanked; that session carries on unchanged.
      json answer = AuthenticateAnswer(*a, false);
      answer["accessToken"] = "";
      answer["refreshToken"] = "";
      answer["isLoggedIn"] = true;
      return Json(200, answer);
    }
    // A disabled agent gets success true with isDisabled 1 inside agentInfo, but no new tokens and
    // no session move. Autologin answers success false for the same agent.
    if (a->disabled) return Json(200, AuthenticateAnswer(*a, true));
    a->sessionMachine = machine;
    IssueTokens(*a);
    return Json(200, AuthenticateAnswer(*a, true));
  }

  if (method == "POST" && path == "/api/agents/reauthenticate") {
    PortalAgent* a = FindByIds(Text(body, "workspaceKey"), Text(body, "loginId"));
    const std::string token = request.Header("X-VADER-REFRESH-TOKEN");
    // An unknown agent gets the same 401 as a wrong or expired token. Renewal then replaces both
    // tokens, so a refresh token works once, and leaves the session machine alone.
    if (a == nullptr || token.empty() || token != a->refreshToken ||
        std::chrono::system_clock::now() >= a->refreshExpiry)
      return Status(401);
    IssueTokens(*a);
    if (a->tokenOnlyRenewal) {
      return Json(200, {{"success", true},
                        {"accessToken", a->accessToken},
                        {"refreshToken", a->refreshToken},
                        {"accessTokenExpiry", UtcText(a->accessExpiry)},
                        {"refreshTokenExpiry", UtcText(a->refreshExpiry)}});
    }
    return Json(200, AuthenticateAnswer(*a, true));
  }

  // These four routes share their checks: an unknown id gives 404, then a bad access token 401,
  // and a wrong method falls through to 405.
  for (const char* what : {"autologin", "logout", "heartbeat", "preferences"}) {
    const int id = AgentIdIn(path, what);
    if (id < 0) continue;
    PortalAgent* a = FindById(id);
    if (a == nullptr) return Status(404);
    if (!AccessOk(*a, request)) return Status(401);
    const std::string w = what;
    const std::string machine = Text(body, "machineName");
    if (w == "autologin" && method == "POST") {
      if (a->disabled) return Json(200, AuthenticateAnswer(*a, false));
      // Takes the session without asking whether another machine holds it; that machine's next
      // heartbeat then reports an expired login.
      a->sessionMachine = machine;
      IssueTokens(*a);
      return Json(200, AuthenticateAnswer(*a, true));
    }
    if (w == "logout" && method == "PATCH") {
      // A logout from a machine that doesn't hold the session still gets 200 but leaves the
      // session in place. Tokens are not cleared.
      if (a->sessionMachine == machine) a->sessionMachine.clear();
      return Status(200);
    }
    if (w == "heartbeat" && method == "POST") {
      // Also true after a logout, when the session machine is "" and the sender names itself.
      const bool expired = a->sessionMachine != machine;
      return Json(200, {{"success", true},
                        {"isDisabled", a->disabled},
                        {"isLoginExpired", expired},
                        {"appConfig", AgentInfo(*a)["appConfig"]}});
    }
    if (w == "preferences" && method == "PATCH") {
      const std::string name = Text(body, "preferenceName");
      const json value = body.contains("newValue") ? body["newValue"] : json(nullptr);
      a->preferenceUpdates[name] = value;
      // Request names differ in case from the keys agentInfo uses. A name outside this table is
      // kept in preferenceUpdates and still gets 200, but doesn't change later answers.
      static const std::map<std::string, std::string> keys = {{"IsSynthesisEnabled", "isSynthesisEnabled"},
                                                              {"IsIncomingSynthesisEnabled", "isIncomingSynthesisEnabled"},
                                                              {"AgentVoice", "agentVoice"},
                                                              {"SpeakerEnrollment", "speakerEnrollment"}};
      if (const auto k = keys.find(name); k != keys.end()) a->agentPreferences[k->second] = value;
      return Status(200);
    }
    return Status(405);
  }

  if (method == "POST" && path == "/api/Feedback") {
    const std::string token = request.Header("X-VADER-ACCESS-TOKEN");
    // The path has no agent id, so the token is checked against every agent.
    const bool known = std::any_of(agents_.begin(), agents_.end(), [&](const PortalAgent& a) { return AccessOk(a, request); });
    if (token.empty() || !known) return Status(401);
    feedback_.push_back(body);
    return Status(200);
  }

  if (method == "GET" && path == "/api/app-updates/app-version-details") {
    if (!versionDetails_) return Status(404);
    return Json(200, *versionDetails_);
  }

  return Status(404);
}

}  // namespace vader::test
