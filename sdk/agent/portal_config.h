#pragma once
// Where the portal is and the key it issued to this client. One table of base URLs per
// environment; VADER_PORTAL_URL replaces it (tests point it at a loopback portal) and
// VADER_PORTAL_API_KEY replaces the built-in key. The telemetry configuration uses the same.
#include <string>

#include "sdk/core/enums.h"

namespace vader {

struct PortalConfig {
  std::string baseUrl;  // scheme and host, no trailing slash
  std::string apiKey;
};

// The built-in table: 0 dev, 1 staging, 2 uat, anything else production.
std::string DefaultPortalBaseUrl(EnvironmentType environment);
// The key shipped with the SDK (64 lower-case hex digits), to be replaced by the issued one.
const std::string& DefaultPortalApiKey();

// The settings as they stand now: overrides first, then the built-in values.
PortalConfig LoadPortalConfig(EnvironmentType environment);

}  // namespace vader
