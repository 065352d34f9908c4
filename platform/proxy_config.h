#pragma once
// The user's proxy configuration on Linux, in the shape the proxy resolver expects: an
// auto-detect flag, an auto-config (PAC) URL, a static proxy list and a bypass list.
// Sources: GNOME's proxy settings when that desktop is in use, else the proxy environment
// variables. Automatic detection (WPAD) has no source here and is never reported as set.
#include <optional>
#include <string>

namespace vader::platform {

struct ProxyConfig {
  bool autoDetect = false;
  std::optional<std::string> autoConfigUrl;
  // "host:port", or per scheme "http=host:port;https=host:port".
  std::optional<std::string> proxy;
  // Entries separated by ";", "," or white space: host names, "*.domain", ".domain",
  // IP addresses, "<local>" (names without a dot) or "*".
  std::optional<std::string> proxyBypass;

  bool operator==(const ProxyConfig&) const = default;
};

// GNOME's org.gnome.system.proxy settings, read with `gsettings`, when the session runs
// GNOME; nullopt when that desktop or its tool is not there (or the read failed).
std::optional<ProxyConfig> ReadGnomeProxyConfig();

// https_proxy / http_proxy / all_proxy / no_proxy (lower case first, then upper case).
ProxyConfig ReadEnvironmentProxyConfig();

// GNOME's settings when present, else the environment.
ProxyConfig ReadSystemProxyConfig();

// The static proxy list's entry for a URL scheme ("http", "https"): a "scheme=" entry for
// it, else the first entry without a scheme; empty when none applies.
std::string SelectStaticProxy(const std::string& proxyList, const std::string& scheme);

// Whether a host is exempt from the proxy by the bypass list.
bool ProxyBypassed(const std::string& bypassList, const std::string& host);

// Scheme and host of a URL in lower case ("https", "example.com"); empty parts when the
// URL has none.
struct UrlParts {
  std::string scheme;
  std::string host;
};
UrlParts SplitUrl(const std::string& url);

// The text without leading and trailing white space.
std::string Trim(const std::string& s);

}  // namespace vader::platform
