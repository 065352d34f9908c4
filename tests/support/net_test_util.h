#pragma once
// Helpers shared by the network tests and benchmarks.
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/core/time_utils.h"
#include "sdk/net/net_settings.h"
#include "sdk/net/retry_request.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

// Writes the SDK's network settings file in the (isolated) configuration folder. Without a
// "proxy" entry the tests pin a direct connection, so a proxy of the machine never leaks in.
inline void WriteNetSettings(nlohmann::json settings) {
  if (!settings.contains("proxy")) settings["proxy"] = nlohmann::json::object();
  std::filesystem::create_directories(NetSettingsPath().parent_path());
  std::ofstream(NetSettingsPath()) << settings.dump();
}

// A POST of `body` to `url`, stamped with the current time.
inline RetryRequest PostRequest(const std::string& url, const std::string& body) {
  RetryRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.timestamp = TimeUtils::NowSeconds();
  return r;
}

}  // namespace vader::test
