// Helper program for the telemetry restart test: one SDK run.
//   telemetry_tool <dir> <event name>
// Sets up the request queue in <dir>, starts the telemetry service, signs in workspace 4711
// (the portal comes from VADER_PORTAL_URL), sends one custom event, and shuts down the way
// the SDK does (I/O thread, then the service, then the request queue) once the queue has
// delivered what it holds.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <thread>

#include "sdk/agent/agent_details.h"
#include "sdk/net/db_service.h"
#include "sdk/net/retry_service.h"
#include "sdk/telemetry/telemetry_service.h"
#include "tests/support/wait_for.h"

using namespace vader;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  spdlog::set_level(spdlog::level::warn);
  RetryService* queue = RetryService::GetInstance();
  if (!queue->SetStorageDir(argv[1])) return 3;
  queue->SetRateLimitDelay(0);
  queue->SetSleepDuration(50);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  SystemInfo info("4.3.14");
  auto telemetry = std::make_unique<TelemetryService>(io, EnvironmentType::Prod, info);
  telemetry->Start();
  AgentDetails agent("tool", argv[1], EnvironmentType::Prod);
  agent.userContext.LoginId = "jdoe";
  agent.userContext.Agent.workspaceId = 4711;
  telemetry->AgentActivated(agent, "");
  if (!telemetry->SendCustomEvent(argv[2], "{}")) return 4;
  guard.reset();
  io.stop();
  ioThread.join();
  telemetry.reset();
  const bool drained = test::WaitFor([] {
    const auto r = DbService::GetInstance()->Query("SELECT COUNT(*) FROM messages WHERE status = 'pending'");
    return r.success && r.rows.size() == 2 && r.rows[1].values.at(0) == "0";
  });
  RetryService::Shutdown();
  return drained ? 0 : 5;
}
