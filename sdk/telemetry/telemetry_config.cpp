/*
 * Keeps each workspace's telemetry configuration in a database table and gets it from the portal
 * when no valid one is stored. EnsureTelemetryUrl answers from LoadConfig or calls
 * FetchTelemetryURL, which sends the request, stores the answer through KeepFetched and ends in
 * HandleFetchResult. That either reports success or starts a timer that fetches again, with
 * growing delays and no limit on attempts. The callback is called only with true; a failure just
 * leads to the next retry. mutex_ guards the flags, counters and in-memory configurations, and is
 * released before database calls, requests and callbacks, because the methods called there may
 * lock it again.
 */
#include "sdk/telemetry/telemetry_config.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "sdk/agent/portal_config.h"
#include "sdk/core/string_utils.h"
#include "sdk/net/db_service.h"
#include "sdk/net/http_executor.h"
#include "sdk/net/http_session.h"
#include "sdk/net/net_settings.h"

namespace vader {

namespace {

// Sent as one text; its whitespace is kept as the table has always been created with.
const char* const kCreateTable = R"(
        CREATE TABLE IF NOT EXISTS telemetry_config (
            workspace_id TEXT PRIMARY KEY,
            url TEXT NOT NULL,
            instrumentation_id TEXT NOT NULL,
            region TEXT DEFAULT '',
            created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
            updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
        )
    )";

// RFC 3986 unreserved characters pass; ordinary decimal ids keep their form.
std::string EscapePathSegment(const std::string& text) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and the hex form needs 0
  // to 255. Each byte is escaped by itself, so "a/b c" becomes "a%2Fb%20c" and a two-byte UTF-8
  // letter becomes two escapes.
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Stays silent when there is no database, because KeepFetched uses it as a probe where that is an
// expected answer.
std::shared_ptr<DbService> ReadyDb() {
  auto db = DbService::GetInstance();
  if (!db || !db->IsInitialized()) return nullptr;
  return db;
}

// ReadyDb for an operation on the table: says so in the log when there is none.
std::shared_ptr<DbService> AvailableDb() {
  auto db = ReadyDb();
  if (!db) spdlog::error("TelemetryConfigManager: Database service not available");
  return db;
}

}  // namespace

bool TelemetryConfig::IsValid(const std::string& workspaceId) const {
  // Ids are compared without regard to case, so "WS-1" matches "ws-1". SaveConfig and KeepFetched
  // pass the configuration's own id, which reduces the check to the three fields being non-empty.
  return !url.empty() && !instrumentation_id.empty() && !workspace_id.empty() &&
         StringUtils::EqualsIgnoreCase(workspace_id, workspaceId);
}

// Retry timers run on io, so it must outlive their use and be running for a retry to fire. A null
// resolver is replaced by the one ProxyResolver creates.
TelemetryConfigManager::TelemetryConfigManager(asio::io_context& io, std::unique_ptr<ProxyResolver> resolver)
    : io_(io), resolver_(resolver ? std::move(resolver) : ProxyResolver::Create()) {}

TelemetryConfigManager::~TelemetryConfigManager() = default;

bool TelemetryConfigManager::IsInitialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

// Multiplies the delays HandleFetchResult computes: 0.01 turns 4000 ms into 40 ms. It is read when
// a retry is scheduled, so a timer already waiting keeps its delay.
void TelemetryConfigManager::SetRetryDelayScale(double scale) {
  std::lock_guard lock(mutex_);
  delayScale_ = scale;
}

// Each fetch picks up the token while it sets up its session; a token set later applies from the
// next fetch on.
void TelemetryConfigManager::SetCancelToken(std::shared_ptr<http::CancelToken> token) {
  std::lock_guard lock(mutex_);
  cancel_ = std::move(token);
}

// The lock is not held while the table is created, so two threads may both get there; IF NOT
// EXISTS makes the second attempt harmless. After a failure the flag stays false and a later call
// tries again, as KeepFetched does.
bool TelemetryConfigManager::Initialize() {
  if (IsInitialized()) return true;
  if (!CreateTable()) {
    spdlog::error("TelemetryConfigManager: Failed to create telemetry_config table");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    initialized_ = true;
  }
  spdlog::debug("TelemetryConfigManager: Initialized successfully");
  return true;
}

bool TelemetryConfigManager::CreateTable() {
  auto db = AvailableDb();
  if (!db) return false;
  const DbResult r = db->Execute(kCreateTable);
  if (!r.success) {
    spdlog::error("TelemetryConfigManager: Failed to create telemetry_config table: {}", r.errorMessage);
    return false;
  }
  spdlog::debug("TelemetryConfigManager: telemetry_config table ready with complete schema");
  return true;
}

std::shared_ptr<DbService> TelemetryConfigManager::InitializedDb() const {
  if (!IsInitialized()) {
    spdlog::error("TelemetryConfigManager: Not initialized");
    return nullptr;
  }
  return AvailableDb();
}

bool TelemetryConfigManager::SaveConfig(const TelemetryConfig& config) {
  if (!IsInitialized()) {
    spdlog::error("TelemetryConfigManager: Not initialized");
    return false;
  }
  if (!config.IsValid(config.workspace_id)) {
    spdlog::error("TelemetryConfigManager: Invalid configuration provided");
    return false;
  }
  auto db = AvailableDb();
  if (!db) return false;
  // REPLACE removes the workspace's old row before inserting, so created_at, which is not listed,
  // takes its default again on each save.
  const DbResult r = db->ExecuteParameterized(
      "INSERT OR REPLACE INTO telemetry_config (workspace_id, url, instrumentation_id, region, updated_at) "
      "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)",
      {config.workspace_id, config.url, config.instrumentation_id, config.region});
  if (!r.success) {
    spdlog::error("TelemetryConfigManager: Failed to save telemetry config: {}", r.errorMessage);
    return false;
  }
  spdlog::info("TelemetryConfigManager: Saved telemetry configuration - URL: {}, Instrumentation ID: {}, Region: {}",
               config.url, config.instrumentation_id, config.region);
  return true;
}

std::optional<TelemetryConfig> TelemetryConfigManager::LoadConfig(const std::string& workspaceId) {
  if (!IsInitialized()) {
    // Until the table is ready, configurations that KeepFetched could only hold in memory are
    // served from here. Once initialized, only the table is asked.
    std::lock_guard lock(mutex_);
    if (const auto it = unstored_.find(workspaceId); it != unstored_.end()) return it->second;
    spdlog::error("TelemetryConfigManager: Not initialized");
    return std::nullopt;
  }
  auto db = AvailableDb();
  if (!db) return std::nullopt;
  const DbResult r = db->QueryParameterized(
      "SELECT workspace_id, url, instrumentation_id, region, updated_at FROM telemetry_config WHERE workspace_id = ?",
      {workspaceId});
  if (!r.success) {
    spdlog::error("TelemetryConfigManager: Failed to query telemetry config for workspace {}: {}", workspaceId,
                  r.errorMessage);
    return std::nullopt;
  }
  // The configuration is read from the row at index 1, so fewer than two rows means nothing was
  // found. The 5 is the number of selected columns and has to change with the SELECT list.
  if (r.rows.size() < 2 || r.rows[1].values.size() < 5) {
    spdlog::debug("TelemetryConfigManager: No telemetry configuration found for workspace {}", workspaceId);
    return std::nullopt;
  }
  const auto& v = r.rows[1].values;
  // Filled by position: the SELECT order must match the order of the struct's fields. The fifth
  // column, updated_at, is not kept.
  TelemetryConfig config{v[0], v[1], v[2], v[3]};
  spdlog::debug(
      "TelemetryConfigManager: Retrieved telemetry configuration for workspace {} - URL: {}, Instrumentation ID: {}, "
      "Region: {}",
      workspaceId, config.url, config.instrumentation_id, config.region);
  return config;
}

// Removes the stored row only; entries in unstored_ and a retry already waiting are not touched.
bool TelemetryConfigManager::ClearConfig(const std::string& workspaceId) {
  auto db = InitializedDb();
  if (!db) return false;
  const DbResult r = db->ExecuteParameterized("DELETE FROM telemetry_config WHERE workspace_id = ?", {workspaceId});
  if (!r.success) {
    spdlog::error("TelemetryConfigManager: Failed to clear telemetry config for workspace {}: {}", workspaceId,
                  r.errorMessage);
    return false;
  }
  spdlog::info("TelemetryConfigManager: Cleared telemetry configuration for workspace {}", workspaceId);
  return true;
}

bool TelemetryConfigManager::ClearAll() {
  auto db = InitializedDb();
  if (!db) return false;
  const DbResult r = db->Execute("DELETE FROM telemetry_config");
  if (!r.success) {
    spdlog::error("TelemetryConfigManager: Failed to clear telemetry config: {}", r.errorMessage);
    return false;
  }
  spdlog::info("TelemetryConfigManager: Cleared all telemetry configurations");
  return true;
}

bool TelemetryConfigManager::HasValidConfig(const std::string& workspaceId) {
  const auto config = LoadConfig(workspaceId);
  return config && config->IsValid(workspaceId);
}

// With a valid configuration onReady runs before this returns. Otherwise the first request is made
// on the calling thread, so the call lasts as long as that request, and after a failure onReady
// comes later from a thread running io_.
void TelemetryConfigManager::EnsureTelemetryUrl(const std::string& workspaceId, EnvironmentType env,
                                                std::function<void(bool)> onReady) {
  if (const auto config = LoadConfig(workspaceId); config && config->IsValid(workspaceId)) {
    spdlog::info("TelemetryConfigManager: Telemetry URL already configured: {}", config->url);
    {
      std::lock_guard lock(mutex_);
      // Makes a waiting retry stale: one scheduled at sequence 0 finds 1 when its timer fires and
      // ends without fetching or calling its own callback.
      ++fetchSequence_[workspaceId];
      retryAttempts_[workspaceId] = 0;
    }
    if (onReady) onReady(true);
    return;
  }
  FetchTelemetryURL(workspaceId, env, std::move(onReady));
}

// The result steers the retries: true ends them, whether the configuration was stored or is only
// held in memory, and false makes the caller schedule another fetch.
bool TelemetryConfigManager::KeepFetched(const TelemetryConfig& config) {
  // An answer without a collector URL or key is no configuration, stored or not: the retries
  // go on until the portal gives a usable one.
  if (!config.IsValid(config.workspace_id)) {
    spdlog::error("TelemetryConfigManager: Invalid configuration provided");
    return false;
  }
  // An earlier Initialize may have failed for lack of a database. Without this attempt SaveConfig
  // would refuse the configuration even though it could now be stored.
  if (!IsInitialized() && ReadyDb() != nullptr) Initialize();  // the database opened since
  if (SaveConfig(config)) return true;
  if (ReadyDb() != nullptr) return false;  // the table works: a later fetch may store it
  // The table cannot be used at all (the queue database never opened): asking the portal
  // again would not change that, so the configuration is kept for this run instead.
  std::lock_guard lock(mutex_);
  unstored_[config.workspace_id] = config;
  spdlog::warn("TelemetryConfigManager: Storage unavailable, keeping telemetry configuration of workspace {} for "
               "this run only",
               config.workspace_id);
  return true;
}

void TelemetryConfigManager::FetchTelemetryURL(const std::string& workspaceId, EnvironmentType env,
                                               std::function<void(bool)> onReady) {
  spdlog::info("TelemetryConfigManager: Fetching telemetry URL from portal for workspace: {}", workspaceId);
  const PortalConfig portal = LoadPortalConfig(env);
  const std::string url =
      fmt::format("{}/api/workspaces/{}/proxy-config", portal.baseUrl, EscapePathSegment(workspaceId));
  spdlog::info("TelemetryConfigManager: FetchTelemetryURL url: {}", url);

  // Becomes true only after KeepFetched has accepted the configuration. A wrong status, an
  // unusable answer or a caught exception leaves it false, and all of these meet in the one
  // HandleFetchResult call at the end, so that each of them leads to a retry.
  bool success = false;
  try {
    http::Session session;
    session.SetUrl(url);
    session.SetTimeout(std::chrono::milliseconds(30000));
    session.SetConnectTimeout(std::chrono::milliseconds(5000));
    session.SetMaxResponseBytes(HttpExecutor::kMaxResponseBytes);
    session.SetHeader(http::Header{{"Content-Type", "application/json"}, {"X-VADER-API-KEY", portal.apiKey}});
    session.SetSslOptions(DefaultSslOptions());
    {
      // Locked only for reading the token. Holding the mutex during the request would block every
      // other method that needs it, even IsInitialized.
      std::lock_guard lock(mutex_);
      session.SetCancelToken(cancel_);
    }
    // Has its own try because a failed proxy look-up must not end the fetch; the request then goes
    // out without a proxy set here.
    try {
      const std::string proxy = resolver_->ProxyForUrl(url);
      if (!proxy.empty()) {
        session.SetProxies(http::Proxies{{"http", proxy}, {"https", proxy}});
        spdlog::debug("TelemetryConfigManager: Using proxy: {}", proxy);
      }
    } catch (const std::exception& e) {
      spdlog::warn("TelemetryConfigManager: Failed to get proxy for URL {}: {}", url, e.what());
    }
    const http::Response response = session.Get();
    if (response.status_code != 200) {
      spdlog::warn("TelemetryConfigManager: Failed to fetch telemetry URL, status: {}", response.status_code);
    } else {
      try {
        const auto doc = nlohmann::json::parse(response.text);
        // With the replace handler, dump substitutes invalid UTF-8 instead of throwing, so writing
        // this log line cannot fail the fetch.
        spdlog::debug("TelemetryConfigManager: FetchTelemetryURL response: {}",
                      doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        // Expects an object with code "SUCCESS" and a data object. For JSON of another kind, such
        // as an array, contains gives false, and the error branch logs "UNKNOWN" and "No message".
        if (doc.contains("code") && doc["code"] == "SUCCESS" && doc.contains("data")) {
          const auto& data = doc["data"];
          if (data.is_object() && data.contains("proxyUrl") && data.contains("appInsightsKey")) {
            // contains tests only that a field is present. A value that is not a string, such as a
            // null region, makes get throw, and the handler below turns that into a failed fetch.
            TelemetryConfig config{workspaceId, data["proxyUrl"].get<std::string>(),
                                   data["appInsightsKey"].get<std::string>(),
                                   data.contains("region") ? data["region"].get<std::string>() : std::string()};
            if (KeepFetched(config)) {
              spdlog::info("TelemetryConfigManager: Telemetry configuration saved successfully - URL: {}, Region: {}",
                           config.url, config.region);
              // Released at the end of this block, before HandleFetchResult locks the same mutex.
              std::lock_guard lock(mutex_);
              retryAttempts_[workspaceId] = 0;
              success = true;
            } else {
              spdlog::error("TelemetryConfigManager: Failed to save telemetry configuration");
            }
          } else {
            spdlog::error(
                "TelemetryConfigManager: Missing required fields in telemetry response data: proxyUrl or "
                "appInsightsKey");
          }
        } else {
          const std::string code = doc.contains("code") ? doc["code"].get<std::string>() : "UNKNOWN";
          const std::string message = doc.contains("message") ? doc["message"].get<std::string>() : "No message";
          spdlog::error("TelemetryConfigManager: API returned error - Code: {}, Message: {}", code, message);
        }
      } catch (const std::exception& e) {
        spdlog::error("TelemetryConfigManager: Exception parsing telemetry URL response: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("TelemetryConfigManager: Exception parsing telemetry URL response: {}", e.what());
  }
  HandleFetchResult(success, workspaceId, env, std::move(onReady));
}

std::chrono::milliseconds TelemetryConfigManager::RetryDelay(int32_t failuresBefore) {
  // Delays double from one second: 0 earlier failures give 1000 ms, 3 give 8000 ms, 5 give 32000
  // ms. From 6 on, the 64 seconds are cut to 60. The clamp also keeps the shift within range
  // however high the count climbs.
  const int32_t exponent = std::clamp(failuresBefore, 0, 6);
  return std::chrono::milliseconds(std::min(int64_t{1} << exponent, int64_t{60}) * 1000);
}

// Success invalidates waiting retries, resets the count and calls onReady. Failure counts the
// attempt and starts a timer that carries the same arguments into the next fetch.
void TelemetryConfigManager::HandleFetchResult(bool success, const std::string& workspaceId, EnvironmentType env,
                                               std::function<void(bool)> onReady) {
  if (success) {
    spdlog::debug("TelemetryConfigManager: Telemetry URL fetch succeeded for workspace: {}", workspaceId);
    {
      std::lock_guard lock(mutex_);
      // Other fetches of this workspace may have failed and left timers waiting; the new number
      // makes them stop when they fire.
      ++fetchSequence_[workspaceId];
      retryAttempts_[workspaceId] = 0;
    }
    if (onReady) onReady(true);
    return;
  }
  int32_t attempts = 0;
  uint64_t sequence = 0;
  std::chrono::milliseconds delay{0};
  double scale = 1.0;
  {
    // Count, sequence and scale are read under one lock, so a success on another thread cannot
    // fall between them.
    std::lock_guard lock(mutex_);
    int32_t& n = retryAttempts_[workspaceId];
    spdlog::warn("TelemetryConfigManager: Telemetry URL fetch failed (attempt {}) for workspace: {}", n + 1,
                 workspaceId);
    // Taken before the increment, because RetryDelay expects the number of earlier failures: the
    // first failure has n = 0, waits 1000 ms and is logged as retry 1.
    delay = RetryDelay(n);
    attempts = ++n;
    // A failure does not change the sequence, so this timer stays current until the workspace is
    // next found configured or fetched successfully.
    sequence = fetchSequence_[workspaceId];
    scale = delayScale_;
  }
  spdlog::info("TelemetryConfigManager: Scheduling telemetry URL retry {} in {}ms for workspace: {}", attempts,
               delay.count(), workspaceId);
  // Shared because the handler below holds a copy: destroying the timer when this method returns
  // would cancel the wait. The scale applies only here, so the delay logged above is the unscaled
  // one.
  auto timer = std::make_shared<asio::steady_timer>(
      io_, std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * scale)));
  // A waiting retry must not keep the manager alive. The manager has to be owned by a shared_ptr,
  // or this pointer is empty and the retry does nothing when it fires.
  std::weak_ptr<TelemetryConfigManager> weak = weak_from_this();
  timer->async_wait([timer, weak, workspaceId, sequence, env, onReady](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self) return;
    bool current = false;
    {
      std::lock_guard lock(self->mutex_);
      // Compared under the lock, which is released before FetchTelemetryURL takes it again.
      current = self->fetchSequence_[workspaceId] == sequence;
    }
    if (!current) {
      spdlog::debug("TelemetryConfigManager: Skipping stale retry for workspace: {} (sequence mismatch)", workspaceId);
      return;
    }
    spdlog::debug("TelemetryConfigManager: Executing retry for workspace: {}", workspaceId);
    // Runs inside the timer's handler and occupies that io_ thread for the whole request. onReady
    // travels along, so the original caller hears of the first retry that succeeds.
    self->FetchTelemetryURL(workspaceId, env, onReady);
  });
}

}  // namespace vader
