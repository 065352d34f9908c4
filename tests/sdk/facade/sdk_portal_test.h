#pragma once
// A fixture for tests of the SDK object: the loopback test portal with agent "alice.smith"
// (id 7) of workspace kWorkspace, the SDK pointed at it, no sound server (PulseAudio is asked
// on a socket nobody listens on), and empty config and model folders.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_portal.h"

namespace vader::test {

inline constexpr const char* kWorkspace = "wskey1";

class SdkPortalTest : public TempDirTest {
 protected:
  SdkPortalTest()
      : url_("VADER_PORTAL_URL", portal_.BaseUrl()),
        key_("VADER_PORTAL_API_KEY", portal_.ApiKey()),
        pulse_("PULSE_SERVER", "unix:" + (tmp() / "no-pulse-server").string()) {
    PortalAgent alice;
    alice.workspaceKey = kWorkspace;
    alice.loginId = "alice.smith";
    alice.agentId = 7;
    portal_.AddAgent(alice);
    configDir_ = tmp() / "sdk-config";
    modelDir_ = tmp() / "models";
    std::filesystem::create_directories(configDir_);
    std::filesystem::create_directories(modelDir_);
  }

  // The workspace's telemetry collector is the portal itself: the proxy configuration names
  // it, and it takes every event.
  void CollectTelemetryOnThePortal() {
    portal_.AddRoute("GET", "/api/workspaces/[0-9]+/proxy-config", [this](const RecordedRequest&) {
      ScriptedAnswer answer;
      answer.body = nlohmann::json{{"code", "SUCCESS"},
                                   {"data", {{"proxyUrl", portal_.BaseUrl()}, {"appInsightsKey", "ikey-1"}}}}
                        .dump();
      return std::optional<ScriptedAnswer>(answer);
    });
    portal_.AddRoute("POST", "/v2/track",
                     [](const RecordedRequest&) { return std::optional<ScriptedAnswer>(ScriptedAnswer{}); });
  }

  TestPortal portal_;
  ScopedEnv url_;
  ScopedEnv key_;
  ScopedEnv pulse_;
  std::filesystem::path configDir_;
  std::filesystem::path modelDir_;
};

// What the SDK logged under `configDir`: its log files (one per local date) in date order,
// so a run over midnight reads every file.
inline std::string ReadSdkLog(const std::filesystem::path& configDir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(configDir / "logs"))
    if (entry.path().filename().string().rfind("VaderSDK_", 0) == 0) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

}  // namespace vader::test
