/*
 * Resolves the portal's base URL and key from environment variables read at each call, falling
 * back to built-in constants when a variable is unset or empty.
 */
#include "sdk/agent/portal_endpoints.h"

#include <cstdlib>

namespace vader {

namespace {

// Folds unset into empty so that callers test one condition. The text is copied because a later
// change to the environment may invalidate getenv's pointer.
std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string PortalBaseUrl(EnvironmentType environment) {
  std::string overridden = FromEnvironment("VADER_PORTAL_URL");
  // The override wins before the environment is even looked at.
  if (!overridden.empty()) {
    while (!overridden.empty() && overridden.back() == '/') overridden.pop_back();
    return overridden;
  }
  switch (environment) {
    case EnvironmentType::Dev:
      return "https://portal-api.dev.vadercorp.com";
    case EnvironmentType::Staging:
      return "https://portal-api.staging.vadercorp.com";
    case EnvironmentType::Uat:
      return "https://portal-api.uat.vadercorp.com";
    default:
      return "https://portal-api.vadercorp.com";
  }
}

std::string PortalApiKey() {
  std::string overridden = FromEnvironment("VADER_PORTAL_API_KEY");
  if (!overridden.empty()) return overridden;
  // The default shipped with the SDK, to be replaced by the key the portal issues.
  return "7c3e9a1f5b2d8046e1a7c9f3b5d2086a4e8c1f7b3d9a5e2c6f0b8d4a1e7c3f95";
}

}  // namespace vader
