#pragma once
// Network and queue settings of the SDK, read from "network_settings.json" in the user's
// configuration folder. Every setting has a default, so a missing file is normal.
//
//   { "proxy": { "autoDetect": false, "autoConfigUrl": "...", "proxy": "host:port",
//                "bypass": "<local>;*.corp" },
//     "caBundle": "/path/to/ca.pem",
//     "queueScrambleSalt": "19 printable ASCII characters" }
#include <filesystem>
#include <optional>
#include <string>

#include "platform/proxy_config.h"
#include "sdk/net/http_session.h"

namespace vader {

struct NetSettings {
  // Proxy configuration that takes the place of the desktop's and the environment's.
  std::optional<platform::ProxyConfig> proxy;
  // CA bundle for TLS verification; empty: the system's bundle.
  std::string caBundle;
  // Salt mixed into the key that scrambles stored queue messages. Messages written with
  // one salt read back only with the same salt.
  std::string queueScrambleSalt;
};

// The default salt (19 printable ASCII characters); defined in one place.
const std::string& DefaultQueueScrambleSalt();

std::filesystem::path NetSettingsPath();

// Reads the settings file; unreadable or invalid entries are logged and fall back to their
// defaults.
NetSettings LoadNetSettings();

// TLS options of the SDK's requests: peer and host verified against the settings' CA bundle.
http::SslOptions DefaultSslOptions();

}  // namespace vader
