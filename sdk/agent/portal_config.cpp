/*
 * Settles the portal address and key in one call, letting an override from the platform layer win
 * over the built-in value. LoadPortalConfig keeps no result, so each call asks for the overrides
 * again.
 */
#include "sdk/agent/portal_config.h"

#include "platform/locations.h"

namespace vader {

std::string DefaultPortalBaseUrl(EnvironmentType environment) {
  switch (static_cast<int32_t>(environment)) {
    case 0: return "https://api.dev.vadercorp.com";
    case 1: return "https://api.staging.vadercorp.com";
    case 2: return "https://api.uat.vadercorp.com";
    default: return "https://api.vadercorp.com";
  }
}

const std::string& DefaultPortalApiKey() {
  static const std::string key = "7c3e9a1f5b2d8046e1a7c9f3b5d2086a4e8c1f7b3d9a5e2c6f0b8d4a1e7c3f95";
  return key;
}

PortalConfig LoadPortalConfig(EnvironmentType environment) {
  PortalConfig config;
  config.baseUrl = platform::PortalUrlOverride().value_or(DefaultPortalBaseUrl(environment));
  while (!config.baseUrl.empty() && config.baseUrl.back() == '/') config.baseUrl.pop_back();
  config.apiKey = platform::PortalApiKeyOverride().value_or(DefaultPortalApiKey());
  return config;
}

}  // namespace vader
