#pragma once
// Sends one queued request through the system proxy for its URL.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "sdk/net/http_session.h"
#include "sdk/net/proxy_resolver.h"
#include "sdk/net/retry_request.h"

namespace vader {

class IHttpExecutor {
 public:
  virtual ~IHttpExecutor() = default;
  // The response (status 0 with an error for transport failures); nullopt only for a
  // method other than GET, POST, PUT, DELETE and PATCH. The request's body is moved out.
  virtual std::optional<http::Response> Execute(RetryRequest& request) = 0;
};

// Not thread-safe: each instance is used by one thread (the retry worker's, or the SDK's I/O
// thread for the agent service's portal requests).
class HttpExecutor : public IHttpExecutor {
 public:
  // Answers of the portal and the collector are small records (a sign-in answer with a
  // speaker embedding is tens of kilobytes); a body beyond this is refused while it arrives,
  // so at most this much of an answer is ever held in memory.
  static constexpr size_t kMaxResponseBytes = 8u * 1024u * 1024u;

  // `abandon`: cancelled, it ends the request under way and every later one at once.
  explicit HttpExecutor(std::shared_ptr<http::CancelToken> abandon = nullptr) : abandon_(std::move(abandon)) {}
  std::optional<http::Response> Execute(RetryRequest& request) override;

 private:
  ProxyResolver& ResolverFor(const std::string& url);

  std::unordered_map<std::string, std::unique_ptr<ProxyResolver>> resolvers_;
  std::shared_ptr<http::CancelToken> abandon_;
};

}  // namespace vader
