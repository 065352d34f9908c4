/*
 * Builds a fresh session from one queued request, asks the resolver kept for that exact URL which
 * proxy to use, and runs the method the request names. Resolvers stay in the map for the
 * executor's lifetime, so what they have cached serves later requests to the same URL. One cancel
 * token is handed to each session made here.
 */
#include "sdk/net/http_executor.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "sdk/net/net_settings.h"

namespace vader {

namespace {

// Used when a URL's own resolver cannot be stored.
ProxyResolver& SharedResolver() {
  static std::unique_ptr<ProxyResolver> resolver = ProxyResolver::Create();
  return *resolver;
}

}  // namespace

ProxyResolver& HttpExecutor::ResolverFor(const std::string& url) {
  if (const auto it = resolvers_.find(url); it != resolvers_.end()) return *it->second;
  try {
    auto [it, inserted] = resolvers_.emplace(url, ProxyResolver::Create());
    return *it->second;
  } catch (const std::exception&) {
    spdlog::error("Failed to create proxy resolver for URL: {}", UrlForLog(url));
    return SharedResolver();
  }
}

std::optional<http::Response> HttpExecutor::Execute(RetryRequest& request) {
  http::Session session;
  session.SetUrl(request.url);
  session.SetBody(std::move(request.body));
  // A moved-from string has an unspecified value; clearing it makes the body surely empty for the
  // caller.
  request.body.clear();
  session.SetTimeout(std::chrono::milliseconds(request.timeout_ms));
  session.SetConnectTimeout(std::chrono::milliseconds(request.connect_timeout_ms));
  session.SetMaxResponseBytes(kMaxResponseBytes);

  http::Header header;
  for (const auto& [name, value] : request.headers) header[name] = value;  // the last copy wins
  session.SetHeader(std::move(header));

  const std::string proxy = ResolverFor(request.url).ProxyForUrl(request.url);
  // An empty answer means a direct connection. The session picks by the URL's scheme, so the proxy
  // is entered under both.
  if (!proxy.empty()) session.SetProxies(http::Proxies{{"http", proxy}, {"https", proxy}});

  if (request.use_ssl) session.SetSslOptions(DefaultSslOptions());
  session.SetCancelToken(abandon_);

  const std::string& m = request.method;
  if (m == "GET") return session.Get();
  if (m == "POST") return session.Post();
  if (m == "PUT") return session.Put();
  if (m == "DELETE") return session.Delete();
  if (m == "PATCH") return session.Patch();
  spdlog::error("Unsupported HTTP method: {}", m);
  return std::nullopt;
}

}  // namespace vader
