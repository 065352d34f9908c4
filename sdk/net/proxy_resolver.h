#pragma once
// The system proxy for a URL, as the user's proxy configuration chooses it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/proxy_config.h"
#include "sdk/core/export.h"

namespace vader {

// "scheme://host" of a URL, for log lines: its path and query may carry keys and signatures,
// its user information a password.
std::string UrlForLog(const std::string& url);

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;
  // One entry of the proxy list ("host:port"), or "" for a direct connection or when
  // nothing can be evaluated. Never throws.
  virtual std::string ProxyForUrl(const std::string& url) = 0;

  static std::unique_ptr<ProxyResolver> Create();
};

// Reads the configuration on every call (the SDK's settings, then the desktop's, then the
// environment) and evaluates it only when it changed or the URL's scheme and host were not
// asked before; static lists are matched against the bypass list, auto-config scripts are
// fetched and run with pacparser. Automatic detection (WPAD) is not available here.
// Threads: ProxyForUrl and HasSession may be called from any thread. Calls on one resolver run
// one at a time under mutex_, which guards the session, the cached configuration and the
// results, and is held for a whole evaluation, the script download and the probes included:
// a caller may wait seconds for its own or another caller's evaluation. Resolvers share
// nothing: in the SDK an executor keeps one per URL, the telemetry service and its
// configuration one each, and GetProxyForUrl makes one per call.
class WinProxyResolver : public ProxyResolver {
 public:
  // nullopt from the source means the configuration could not be read.
  using ConfigSource = std::function<std::optional<platform::ProxyConfig>()>;

  WinProxyResolver();
  explicit WinProxyResolver(ConfigSource source);
  std::string ProxyForUrl(const std::string& url) override;

  // Whether an evaluation session was ever opened (no configuration needs none).
  bool HasSession() const;

  // The user's configuration as the default source reads it.
  static std::optional<platform::ProxyConfig> ReadUserConfig();

 private:
  struct EvalSession {
    std::string pacUrl;     // the script cached below belongs to this URL
    std::string pacScript;
  };
  struct EvalError {
    int code = 0;
    std::string text;
  };

  int ValidateProxy(const std::string& proxy, const std::string& url);
  std::optional<std::string> Evaluate(const std::string& url, EvalError& error);
  bool FetchScript(const std::string& pacUrl, EvalError& error);
  std::string StaticFallback(const std::string& url) const;

  ConfigSource source_;
  mutable std::mutex mutex_;  // held for a whole evaluation, probes included
  std::optional<EvalSession> session_;
  platform::ProxyConfig cachedConfig_;
  // Results for the cached configuration, keyed by scheme and host.
  std::unordered_map<std::string, std::string> results_;
  std::string lastResult_;
};

}  // namespace vader
