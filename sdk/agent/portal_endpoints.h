#pragma once
// Where the portal is and the key the SDK sends it. Both are settings with a default, so a
// test (or a site with its own portal) points the SDK elsewhere without rebuilding it.
#include <string>

#include "sdk/core/enums.h"

namespace vader {

// The portal's base URL for an environment ("https://...", no trailing slash): 0 dev,
// 1 staging, 2 uat, any other value prod. VADER_PORTAL_URL, when set and not empty, replaces
// the table for every environment (a trailing slash is dropped).
std::string PortalBaseUrl(EnvironmentType environment);

// The key sent as "X-VADER-API-KEY". VADER_PORTAL_API_KEY, when set and not empty, replaces
// the default issued for this client. Never logged.
std::string PortalApiKey();

}  // namespace vader
