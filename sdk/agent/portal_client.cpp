/*
 * Turns portal operations into HTTP requests and their answers into JSON, user messages and log
 * lines. A caller builds an address with BuildUrl, sends it directly or through the certificate
 * retry, and passes a successful body to ParseAnswer. Transport failures and standard exceptions
 * from the executor come back as a response with status 0, whereas ParseAnswer throws, so callers
 * must handle both. Tokens belong to the owner and are looked up at each send; the client caches
 * none.
 */
#include "sdk/agent/portal_client.h"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

#include "sdk/core/json_read.h"
#include "sdk/core/process_utils.h"
#include "sdk/core/string_utils.h"

namespace vader {
using nlohmann::json;

namespace {

// One request may hold the I/O thread this long; the portal contract sets both figures, and
// 5 s to connect lets an unreachable portal fail fast into the offline sign-in.
constexpr int32_t kTotalTimeoutMs = 30000;
constexpr int32_t kConnectTimeoutMs = 5000;
constexpr int32_t kPeerFailedVerification = 60;  // libcurl's CURLE_PEER_FAILED_VERIFICATION
// Numbered like libcurl's CURLE_UNSUPPORTED_PROTOCOL.
constexpr int32_t kUnsupportedProtocol = 1;
// Portal answers are small records (a sign-in answer with a speaker embedding is tens of
// kilobytes, nested five levels). Anything far larger or deeper is not one of them, and
// writing a very deep value to the log would recurse once per level. The executor stops
// reading at the size already; the check here covers any other executor.
constexpr size_t kMaxAnswerBytes = HttpExecutor::kMaxResponseBytes;
constexpr int kMaxAnswerDepth = json_read::kMaxNestingDepth;

// Members whose values are secrets or voiceprints: masked wherever they appear in a logged
// answer or body.
bool SecretKey(const std::string& key) {
  // Names are compared exactly, including case. A new secret member must be added here, or its
  // value appears in the log.
  return key == "accessToken" || key == "refreshToken" || key == "workspaceKey" || key == "licenseKey" ||
         key == "idpConnectionString" || key == "speakerEmbedding";
}

// Addresses whose query is a signature (the installer download): logged without it.
bool SignedUrlKey(const std::string& key) { return key == "DownloadUrl"; }

// Edits the value in place. A secret's whole value is replaced whatever its type, so nothing below
// it is visited; a signed address that is not a string is searched like any other value. Each
// nesting level costs one call, which is why the depth limit on parsed answers matters here.
void MaskSecrets(json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (SecretKey(it.key())) {
        it.value() = "*****";
      } else if (SignedUrlKey(it.key()) && it.value().is_string()) {
        it.value() = StringUtils::WithoutUrlQuery(it.value().get<std::string>());
      } else {
        MaskSecrets(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& item : j) MaskSecrets(item);
  }
}

// What the caller sees for a method the client does not send.
PortalResponse UnsupportedMethod() {
  // This status is made locally, without network traffic. Being nonzero, it does not trigger the
  // certificate retry, and StatusMessage has no case for it, so the user sees the status line.
  PortalResponse out;
  out.status = 499;
  out.body = "Unsupported HTTP method";
  out.statusLine = "499 Request failed with Exception";
  out.errorCode = kUnsupportedProtocol;
  out.errorMessage = "Unsupported HTTP method";
  return out;
}

}  // namespace

// Trailing slashes are dropped because the endpoint paths begin with one: "host//" becomes "host",
// and "/api" can follow. Only the address of the tokens is kept, not a copy.
PortalClient::PortalClient(EnvironmentType environment, PortalConfig portal, std::shared_ptr<IHttpExecutor> http,
                           const AgentTokenConfig& tokens, HealthCheck healthCheck)
    : environment_(environment),
      portal_(std::move(portal)),
      http_(std::move(http)),
      tokens_(&tokens),
      healthCheck_(healthCheck ? std::move(healthCheck)
                               : HealthCheck([](const std::string& url) { RunHealthCheck(url); })) {
  while (!portal_.baseUrl.empty() && portal_.baseUrl.back() == '/') portal_.baseUrl.pop_back();
}

// An endpoint without its own case gets version 6, as Heartbeat does, so a new one that uses
// another version must be listed.
int32_t PortalClient::ApiVersionFor(PortalEndpoint endpoint) {
  switch (endpoint) {
    case PortalEndpoint::IsLoggedIn: return 3;
    case PortalEndpoint::Logout: return 2;
    case PortalEndpoint::Feedback: return 1;
    default: return 6;
  }
}

std::string PortalClient::BuildUrl(EnvironmentType environment, PortalEndpoint endpoint, int32_t agentId,
                                   const std::string& text) const {
  const std::string base = environment == environment_ ? portal_.baseUrl : LoadPortalConfig(environment).baseUrl;
  const std::string version = std::to_string(ApiVersionFor(endpoint));
  const std::string id = std::to_string(agentId);
  // The agent id matters only where the path contains it; other endpoints ignore it. Heartbeat for
  // agent 42 gives base + "/api/agents/42/heartbeat?api-version=6".
  switch (endpoint) {
    case PortalEndpoint::InstallerVerify:
      // Encoding keeps the group id within one path segment: "a/b" becomes "a%2Fb" instead of
      // adding a level.
      return base + "/api/installers/" + PercentEncode(text) + "/verify?api-version=" + version;
    case PortalEndpoint::IsLoggedIn: return base + "/api/Agents/isloggedin?api-version=" + version;
    case PortalEndpoint::AutoLogin: return base + "/api/agents/" + id + "/autologin?api-version=" + version;
    case PortalEndpoint::Authenticate: return base + "/api/agents/authenticate?api-version=" + version;
    case PortalEndpoint::Reauthenticate: return base + "/api/agents/reauthenticate?api-version=" + version;
    case PortalEndpoint::Logout: return base + "/api/agents/" + id + "/logout?api-version=" + version;
    case PortalEndpoint::Heartbeat: return base + "/api/agents/" + id + "/heartbeat?api-version=" + version;
    case PortalEndpoint::Preferences: return base + "/api/agents/" + id + "/preferences?api-version=" + version;
    case PortalEndpoint::Feedback: return base + "/api/Feedback?api-version=" + version;
    case PortalEndpoint::AppVersionDetails:
      return base + "/api/app-updates/app-version-details?api-version=" + version;
    case PortalEndpoint::HealthCheck: return base + "/health-check";
  }
  // Reached only by a number outside the enumeration; the caller gets an empty address.
  return {};
}

PortalResponse PortalClient::ExecuteRequest(const std::string& url, const std::string& method,
                                            const std::string& body, bool withAccessToken,
                                            bool withRefreshToken, bool withApiKey) {
  // The comparison is case-sensitive, so "get" is refused before any request is built.
  if (method != "GET" && method != "POST" && method != "PATCH" && method != "PUT" && method != "DELETE")
    return UnsupportedMethod();
  PortalResponse out;
  RetryRequest request;
  request.method = method;
  request.url = url;
  request.body = body;  // sent only when not empty
  request.timeout_ms = kTotalTimeoutMs;
  request.connect_timeout_ms = kConnectTimeoutMs;
  request.use_ssl = true;
  request.headers["Content-Type"] = "application/json";
  request.headers["accept"] = "text/plain";
  if (withAccessToken) request.headers["X-VADER-ACCESS-TOKEN"] = tokens_->AccessToken;
  if (withRefreshToken) request.headers["X-VADER-REFRESH-TOKEN"] = tokens_->RefreshToken;
  if (withApiKey) request.headers["X-VADER-API-KEY"] = portal_.apiKey;
  try {
    auto response = http_->Execute(request);
    // A missing response is reported like a refused method, so it is not mistaken for an
    // unreachable portal, which has status 0.
    if (!response) return UnsupportedMethod();
    out.status = response->status_code;
    out.body = std::move(response->text);
    out.statusLine = std::move(response->status_line);
    out.errorCode = static_cast<int32_t>(response->error.code);
    out.errorMessage = std::move(response->error.message);
  } catch (const std::exception& e) {
    // Clears fields that may already be filled, so the caller sees status 0 and no partial answer.
    // Code 2 also differs from the certificate failure, so no resend follows.
    out = PortalResponse{};
    out.errorCode = 2;  // failed to start the transfer
    out.errorMessage = e.what();
  }
  return out;
}

PortalResponse PortalClient::ExecuteWithCertificateRetry(const std::string& url, const std::string& method,
                                                         const std::string& body, bool withApiKey,
                                                         const std::string& context) {
  PortalResponse response = ExecuteRequest(url, method, body, false, false, withApiKey);
  LogResponse(context, response);
  // Both conditions are needed: no HTTP answer arrived, and the certificate check was the cause.
  // Verification fails during the TLS handshake, before the request is sent, so resending cannot
  // carry out an operation twice.
  if (response.status == 0 && response.errorCode == kPeerFailedVerification) {
    // The health check returns nothing, so the resend happens whatever it found, and the second
    // response is final even if it fails the same way.
    healthCheck_(BuildUrl(environment_, PortalEndpoint::HealthCheck, 0, {}));
    response = ExecuteRequest(url, method, body, false, false, withApiKey);
    LogResponse(context, response);
  }
  return response;
}

// The size is checked before parsing, so an oversized body is never built into a tree. Valid JSON
// such as "[]" or "null" passes the parser but is rejected by the object check.
json PortalClient::ParseAnswer(const std::string& body) {
  if (body.size() > kMaxAnswerBytes) throw std::length_error("answer of " + std::to_string(body.size()) + " bytes");
  json answer = json_read::ParseBounded(body, kMaxAnswerDepth);
  // Every answer is a record; anything else would read as an all-default one.
  if (!answer.is_object()) throw std::invalid_argument("answer is not a JSON object");
  return answer;
}

// The body is left out because raw text cannot be masked by member name; LogResponseJson logs it
// once parsed.
void PortalClient::LogResponse(const std::string& context, const PortalResponse& response) {
  spdlog::info("{}: Response code:{} status:{} err:{}-{}", context, response.status, response.statusLine,
               response.errorCode, response.errorMessage);
}

void PortalClient::LogResponseJson(const std::string& context, const json& answer) {
  spdlog::info("{}: Response json={}", context, MaskedJson(answer));
}

// Status 0 covers every transport failure, so the detailed cause is only in the response's error
// fields. A status without a case, such as 503, shows the server's status line, which may be
// empty.
std::string PortalClient::StatusMessage(long status, const std::string& statusLine) {
  switch (status) {
    case 0: return "Unable to reach the server";
    case 200: return "Success";
    case 400:
    case 401: return "Activation key mismatch";
    case 403: return "Activation failed";
    case 404: return "User not found";
    case 599: return "Backend Down";
    default: return statusLine;
  }
}

std::string PortalClient::PercentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned keeps values from 0x80 up positive; a negative one would index
  // outside the digit table below.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: a space, 0x20, becomes "%20", and a two-byte
      // UTF-8 character becomes two such groups.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string PortalClient::CompactJson(const json& value) {
  // The indent of -1 keeps the text on one line. The library's default error handling would throw
  // on invalid UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string PortalClient::MaskedJson(const json& value) {
  // Masking works on a copy, because the caller still needs the real tokens from the answer after
  // logging it.
  json masked = value;
  MaskSecrets(masked);
  return CompactJson(masked);
}

}  // namespace vader
