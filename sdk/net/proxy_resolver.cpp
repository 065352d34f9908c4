/*
 * Decides which proxy a URL goes through, with an empty string meaning a direct connection. Each
 * call reads the configuration again and compares it with the cached one; a change discards the
 * stored answers and the downloaded script. A URL without a stored answer is evaluated by the
 * auto-config script or the static proxy setting, and a list of several proxies is probed for one
 * that answers. The resolver's mutex is held throughout, so the helpers that use the cached
 * configuration and session rely on ProxyForUrl having locked it and filled both.
 */
#include "sdk/net/proxy_resolver.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "platform/proxy_pac.h"
#include "sdk/core/string_utils.h"
#include "sdk/net/http_session.h"
#include "sdk/net/net_settings.h"

namespace vader {

namespace {

// Codes as the resolver's callers know them from the original platform.
constexpr int kErrorAutodetectionFailed = 12180;
constexpr int kErrorUnableToDownloadScript = 12167;
constexpr int kErrorBadAutoProxyScript = 12166;

// An evaluation holds its caller, and every other caller of the same resolver, until it
// ends, so its own requests are short: the auto-config script gets 5 s (2 s to connect) and
// each probe of a proxy list entry 3 s (2 s to connect). An unreachable script host or proxy
// then delays a request by seconds, not by a queued request's 30 s.
constexpr std::chrono::milliseconds kScriptTimeout{5000};
constexpr std::chrono::milliseconds kScriptConnectTimeout{2000};
constexpr std::chrono::milliseconds kProbeTimeout{3000};
constexpr std::chrono::milliseconds kProbeConnectTimeout{2000};

// A bypass list is not counted, since without a proxy there is nothing to bypass.
bool NoConfiguration(const platform::ProxyConfig& c) {
  return !c.autoDetect && !c.autoConfigUrl && !c.proxy;
}

}  // namespace

// Leaves the path and query out, so what they carry does not reach the log.
std::string UrlForLog(const std::string& url) {
  const auto parts = platform::SplitUrl(url);
  return parts.scheme.empty() ? parts.host : parts.scheme + "://" + parts.host;
}

std::unique_ptr<ProxyResolver> ProxyResolver::Create() { return std::make_unique<WinProxyResolver>(); }

WinProxyResolver::WinProxyResolver() : source_(&WinProxyResolver::ReadUserConfig) {}

// An empty source is replaced by the default one, because ProxyForUrl calls source_ without
// testing it.
WinProxyResolver::WinProxyResolver(ConfigSource source)
    : source_(source ? std::move(source) : ConfigSource(&WinProxyResolver::ReadUserConfig)) {}

std::optional<platform::ProxyConfig> WinProxyResolver::ReadUserConfig() {
  const NetSettings settings = LoadNetSettings();
  if (settings.proxy) return settings.proxy;
  return platform::ReadSystemProxyConfig();
}

bool WinProxyResolver::HasSession() const {
  std::lock_guard lock(mutex_);
  return session_.has_value();
}

// Callers waiting on the lock during an evaluation find its stored answer when their turn comes,
// if they ask for the same scheme and host. Standard exceptions are logged and answered with the
// latest result, so a failing lookup does not stop the request.
std::string WinProxyResolver::ProxyForUrl(const std::string& url) {
  std::lock_guard lock(mutex_);
  try {
    std::optional<platform::ProxyConfig> config;
    try {
      config = source_();
    } catch (const std::exception& e) {
      spdlog::error("Failed to get system proxy config: Err '{}': '{}'", -1, e.what());
      return lastResult_;
    }
    // An unreadable configuration is not taken for an empty one: the latest answer is repeated and
    // the cache stays as it was, instead of switching to a direct connection.
    if (!config) {
      spdlog::error("Failed to get system proxy config: Err '{}': '{}'", -1, "configuration unreadable");
      return lastResult_;
    }

    const auto parts = platform::SplitUrl(url);
    // The path is not part of the key, so URLs that differ only there share one answer.
    const std::string key = parts.scheme + "://" + parts.host;
    if (*config == cachedConfig_) {
      // Nothing configured: direct, without a session or any evaluation.
      if (NoConfiguration(*config)) return lastResult_ = "";
      if (const auto it = results_.find(key); it != results_.end()) return lastResult_ = it->second;
    } else {
      cachedConfig_ = *config;
      results_.clear();
      // Emptying the script makes FetchScript download it again even when the new configuration
      // names the same script URL.
      if (session_) session_->pacScript.clear(), session_->pacUrl.clear();
      if (NoConfiguration(*config)) {
        lastResult_ = "";
        spdlog::info("Evaluated Proxy: '{}'", lastResult_);
        return lastResult_;
      }
    }
    // Created only once something is configured, so HasSession stays false for a resolver that has
    // only seen direct connections.
    if (!session_) session_.emplace();

    EvalError error;
    const auto list = Evaluate(url, error);
    // No value means the evaluation failed and the static proxy is tried; an empty list is a valid
    // answer meaning direct.
    if (!list) {
      spdlog::error("Failed to get proxy for url: '{}' : Err '{}': '{}'", UrlForLog(url), error.code, error.text);
      lastResult_ = StaticFallback(url);
    } else if (list->empty()) {
      lastResult_ = "";
    } else {
      const auto entries = StringUtils::Split(*list, ';');
      // The first entry stands unless a probe succeeds. For "a:80;b:80", when a gives no answer
      // and b returns 404, the result is b:80; when neither answers, it stays a:80.
      lastResult_ = entries.empty() ? "" : entries.front();
      // Probed in list order whatever the first entry is; a direct (empty) entry cannot be
      // probed and never answers.
      if (entries.size() >= 2) {
        for (const auto& entry : entries) {
          if (ValidateProxy(entry, url) > 0) {
            lastResult_ = entry;
            break;
          }
        }
      }
    }
    // The fallback after a failed evaluation is stored as well, so later requests to this host do
    // not wait for the same time-outs again. It holds until the configuration changes.
    results_[key] = lastResult_;
    spdlog::info("Evaluated Proxy: '{}'", lastResult_);
    return lastResult_;
  } catch (const std::exception& e) {
    spdlog::error("Failed to get proxy for url: '{}' : Err '{}': '{}'", UrlForLog(url), -1, e.what());
    return lastResult_;
  }
}

// Gives a direct connection when no static proxy is set or the host is on the bypass list. It
// serves both as the normal answer without a script and as the substitute when Evaluate fails.
std::string WinProxyResolver::StaticFallback(const std::string& url) const {
  if (!cachedConfig_.proxy || cachedConfig_.proxy->empty()) return "";
  const auto parts = platform::SplitUrl(url);
  if (cachedConfig_.proxyBypass && platform::ProxyBypassed(*cachedConfig_.proxyBypass, parts.host)) return "";
  return platform::SelectStaticProxy(*cachedConfig_.proxy, parts.scheme);
}

// Needs session_ to exist already. A script is stored only after a successful download, so an
// empty pacScript marks one still to be fetched, and a failure is tried again at the next
// evaluation.
bool WinProxyResolver::FetchScript(const std::string& pacUrl, EvalError& error) {
  if (session_->pacUrl == pacUrl && !session_->pacScript.empty()) return true;
  http::Session http;
  http.SetUrl(pacUrl);
  http.SetTimeout(kScriptTimeout);
  http.SetConnectTimeout(kScriptConnectTimeout);
  http.SetSslOptions(DefaultSslOptions());
  // The script is fetched directly: it decides about proxies, it is not reached through one.
  const auto response = http.Get();
  // libcurl reports status 0 for a file that was read successfully, so the 2xx test applies to
  // other schemes only. Redirects are not followed, so a 3xx answer counts as a failed download.
  const bool fileUrl = pacUrl.rfind("file:", 0) == 0;
  if (response.error || (!fileUrl && (response.status_code < 200 || response.status_code > 299)) ||
      response.text.empty()) {
    error.code = kErrorUnableToDownloadScript;
    error.text = response.error ? response.error.message
                                : "auto-config script download failed with status " + std::to_string(response.status_code);
    return false;
  }
  session_->pacUrl = pacUrl;
  session_->pacScript = response.text;
  return true;
}

// A script URL takes precedence over the static proxy, which is then used only if the script
// fails. On failure the error is filled and no value is returned.
std::optional<std::string> WinProxyResolver::Evaluate(const std::string& url, EvalError& error) {
  if (cachedConfig_.autoConfigUrl && !cachedConfig_.autoConfigUrl->empty()) {
    if (!FetchScript(*cachedConfig_.autoConfigUrl, error)) return std::nullopt;
    const auto pac = platform::EvaluatePac(session_->pacScript, url, platform::SplitUrl(url).host);
    if (!pac.ok) {
      error.code = kErrorBadAutoProxyScript;
      error.text = pac.error;
      return std::nullopt;
    }
    return pac.proxyList;
  }
  // With a static proxy also set, automatic detection is passed over without an error and the
  // static one is used.
  if (cachedConfig_.autoDetect && !cachedConfig_.proxy) {
    error.code = kErrorAutodetectionFailed;
    error.text = "automatic proxy detection (WPAD) is not available on this system";
    return std::nullopt;
  }
  return StaticFallback(url);
}

// Sends a real POST with an empty body to the URL through the proxy and returns the HTTP status.
// Any status above 0 counts as an answer for the caller, even 404 or 500; a transport failure
// gives 0, and an empty argument gives -1.
int WinProxyResolver::ValidateProxy(const std::string& proxy, const std::string& url) {
  if (proxy.empty() || url.empty()) {
    spdlog::info("Empty URL's can't be validated");
    return -1;
  }
  http::Session session;
  session.SetUrl(url);
  session.SetTimeout(kProbeTimeout);
  session.SetConnectTimeout(kProbeConnectTimeout);
  session.SetHeader(http::Header{{"Content-Type", "application/json"}, {"accept", "text/plain"}});
  session.SetSslOptions(DefaultSslOptions());
  session.SetBody("");
  session.SetProxies(http::Proxies{{"http", proxy}, {"https", proxy}});
  return static_cast<int>(session.Post().status_code);
}

}  // namespace vader
