#pragma once
// How one portal request is made and read: the endpoint's URL, the request with its headers
// and time-outs, the health check and one resend after a certificate failure, the bounded
// reading of an answer and the log lines with secrets masked. The agent service builds its
// operations on it; the executor interface is where tests and the SDK's shutdown reach in.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sdk/agent/agent_details.h"
#include "sdk/agent/portal_config.h"
#include "sdk/core/enums.h"
#include "sdk/net/http_executor.h"

namespace vader {

enum class PortalEndpoint : int32_t {
  InstallerVerify = 0,
  IsLoggedIn = 1,
  AutoLogin = 2,
  Authenticate = 3,
  Reauthenticate = 4,
  Logout = 5,
  Heartbeat = 6,
  Preferences = 7,
  Feedback = 8,
  AppVersionDetails = 9,
  HealthCheck = 10,
};

// One portal answer as the client sees it.
struct PortalResponse {
  long status = 0;  // 0: no HTTP answer arrived
  std::string body;
  std::string statusLine;
  int32_t errorCode = 0;  // transport error, numbered like libcurl's codes
  std::string errorMessage;
};

// Threads: not thread-safe; its owner's thread (the SDK's I/O thread for the agent service)
// makes every call. A request blocks that thread until its answer or its time-out (at most
// 30 s), a certificate failure once more plus up to 5 s for the health check. The static
// operations touch no state and may run anywhere.
class PortalClient {
 public:
  using HealthCheck = std::function<void(const std::string& url)>;

  // `portal` may end in slashes (dropped). `http` must not be null. `tokens` is read at each
  // request, so a renewal goes out with the next one; it must outlive the client. An empty
  // `healthCheck` runs the system's command-line HTTP client (RunHealthCheck).
  PortalClient(EnvironmentType environment, PortalConfig portal, std::shared_ptr<IHttpExecutor> http,
               const AgentTokenConfig& tokens, HealthCheck healthCheck = {});

  // The group id `text` is used by InstallerVerify only; another environment than the
  // client's own reads the portal settings again.
  std::string BuildUrl(EnvironmentType environment, PortalEndpoint endpoint, int32_t agentId,
                       const std::string& text) const;
  static int32_t ApiVersionFor(PortalEndpoint endpoint);
  // Sends at once (never queued). A method other than GET, POST, PATCH, PUT and DELETE sends
  // nothing and answers 499.
  PortalResponse ExecuteRequest(const std::string& url, const std::string& method, const std::string& body,
                                bool withAccessToken, bool withRefreshToken, bool withApiKey);
  // Sends the request without tokens, with the health check and one resend after a
  // certificate failure; logs each answer under `context`.
  PortalResponse ExecuteWithCertificateRetry(const std::string& url, const std::string& method,
                                             const std::string& body, bool withApiKey, const std::string& context);
  // Parses a 200 answer (bounded in size and depth); throws on anything that is not a JSON object.
  static nlohmann::json ParseAnswer(const std::string& body);
  static void LogResponse(const std::string& context, const PortalResponse& response);
  static void LogResponseJson(const std::string& context, const nlohmann::json& answer);
  // The user's message for a status.
  static std::string StatusMessage(long status, const std::string& statusLine);

  // Texts of bodies and log lines.
  // RFC 3986: unreserved characters pass, every other byte becomes %XX.
  static std::string PercentEncode(const std::string& text);
  // Compact JSON; a malformed byte in a text is replaced, never thrown.
  static std::string CompactJson(const nlohmann::json& value);
  // CompactJson with every secret and voiceprint masked and signed URLs cut at their query.
  static std::string MaskedJson(const nlohmann::json& value);

  const PortalConfig& Portal() const { return portal_; }

 private:
  EnvironmentType environment_;
  PortalConfig portal_;
  std::shared_ptr<IHttpExecutor> http_;
  const AgentTokenConfig* tokens_;
  HealthCheck healthCheck_;
};

}  // namespace vader
