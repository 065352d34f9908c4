#pragma once
// Helpers shared by the network tests.
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/net/net_settings.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

// Writes the SDK's network settings file in the (isolated) configuration folder. Without a
// "proxy" entry the tests pin a direct connection, so a proxy of the machine never leaks in.
inline void WriteNetSettings(nlohmann::json settings) {
  if (!settings.contains("proxy")) settings["proxy"] = nlohmann::json::object();
  std::filesystem::create_directories(NetSettingsPath().parent_path());
  std::ofstream(NetSettingsPath()) << settings.dump();
}

}  // namespace vader::test
