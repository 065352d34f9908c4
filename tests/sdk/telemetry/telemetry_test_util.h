#pragma once
// A loopback portal answering the proxy-configuration route, a loopback collector recording
// every envelope POSTed to "/v2/track", an I/O context on a thread of its own, and the
// records a signed-in agent brings.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "sdk/agent/agent_details.h"
#include "sdk/core/system_info.h"
#include "sdk/net/db_service.h"
#include "sdk/net/retry_service.h"
#include "sdk/telemetry/telemetry_service.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_test_util.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

inline const std::string kWorkspace = "4711";
inline const std::string kConfigPath = "/api/workspaces/4711/proxy-config";
inline const std::string kTrackPath = "/v2/track";

inline std::string ProxyConfigAnswer(const std::string& collectorUrl, const std::string& key = "ikey-1") {
  return nlohmann::json{{"code", "SUCCESS"},
                        {"data", {{"proxyUrl", collectorUrl}, {"appInsightsKey", key}, {"region", "westeurope"}}}}
      .dump();
}

// The SDK's I/O thread, stopped and joined before anything that posted to it goes.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { Stop(); }
  void Stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

inline SystemInfo FixedSystemInfo() {
  SystemInfo info("4.3.14");
  info.machineName = "host1";
  info.userName = "agent.user";
  info.domainName = "CORP";
  info.osName = "Debian GNU/Linux";
  info.osVersion = "12";
  info.cpuManufacturer = "GenuineIntel";
  info.cpuName = "Test CPU";
  info.totalMemoryKb = "16384";
  return info;
}

// A signed-in agent, with credentials that must never appear in an event.
inline AgentDetails SignedInAgent(const std::string& configDir) {
  AgentDetails agent("tester", configDir, EnvironmentType::Prod);
  agent.userContext.LoginId = "jdoe";
  agent.userContext.WorkspaceKey = "WSKEY-SECRET-9";
  agent.userContext.Agent.agentId = 321;
  agent.userContext.Agent.teamId = 17;
  agent.userContext.Agent.workspaceId = 4711;
  agent.userContext.AgentTokenConfig.AccessToken = "ACCESS-TOKEN-SECRET";
  agent.userContext.AgentTokenConfig.RefreshToken = "REFRESH-TOKEN-SECRET";
  return agent;
}

// Environment of every telemetry test: isolated folders, a direct connection, and the portal
// pointed at the loopback portal.
class TelemetryTest : public TempDirTest {
 protected:
  void SetUp() override {
    WriteNetSettings({});
    portalUrl_.emplace("VADER_PORTAL_URL", portal_.Url(""));
    portal_.SetDefault(kConfigPath, {200, {}, ProxyConfigAnswer(collector_.Url(""))});
  }

  // The request queue's worker stops before the folders go (the services are gone by now).
  void TearDown() override { RetryService::Shutdown(); }

  // The queue database alone: the request queue itself is not set up, so the telemetry
  // service is not registered and posts directly.
  void OpenDatabaseOnly() { ASSERT_TRUE(DbService::GetInstance()->Initialize((tmp() / "queue.db").string())); }

  // The full request queue, fast paced.
  void StartRequestQueue() {
    RetryService* service = RetryService::GetInstance();
    ASSERT_TRUE(service->SetStorageDir((tmp() / "requests_cache").string()));
    service->SetRateLimitDelay(0);
    service->SetSleepDuration(50);
  }

  TelemetryServiceHooks FixedHooks() {
    TelemetryServiceHooks hooks;
    hooks.now = [] { return std::string("2024-01-02T03:04:05.678Z"); };
    hooks.uuid = [] { return std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"); };
    return hooks;
  }

  std::unique_ptr<TelemetryService> MakeService(TelemetryServiceHooks hooks = {}) {
    if (!hooks.now) hooks = FixedHooks();
    return std::make_unique<TelemetryService>(io_.io(), EnvironmentType::Prod, info_, std::move(hooks));
  }

  // Envelopes that reached the collector, parsed, in arrival order.
  std::vector<nlohmann::json> Envelopes(const HttpTestServer& collector) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : collector.Requests(kTrackPath)) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::vector<std::string> EventNames(const HttpTestServer& collector) const {
    std::vector<std::string> out;
    for (const auto& e : Envelopes(collector)) out.push_back(e["data"]["baseData"]["name"]);
    return out;
  }

  HttpTestServer portal_;
  HttpTestServer collector_;
  std::optional<ScopedEnv> portalUrl_;
  SystemInfo info_ = FixedSystemInfo();
  IoThread io_;  // declared last: stopped first
};

}  // namespace vader::test
