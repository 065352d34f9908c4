#pragma once
// What becomes of the telemetry requests parked in "telemetry_service_dead_queue" while no
// collector was known, once the workspace's collector is: each is sent to "<url>/v2/track"
// and, when `key` is not empty, its envelope's "iKey" becomes `key`. A request whose body is
// not an envelope stays parked (with a key given).
#include <string>

#include "sdk/net/persistent_storage.h"

namespace vader {

DeadQueuePromotion TelemetryPromotion(const std::string& url, const std::string& key);

}  // namespace vader
