#pragma once
// Each workspace's telemetry collector (URL and instrumentation key), fetched from the portal
// once per workspace and kept in the table telemetry_config of the queue database.
//
// Threads: EnsureTelemetryUrl runs on its caller's thread (the SDK's I/O thread, or an app
// thread after a blocking sign-in) and blocks it for its first fetch (5 s to connect, 30 s in
// all). Retries run on the I/O context given at construction and block it the same way.
// LoadConfig and HasValidConfig are also called from the telemetry worker; they only touch
// the database, which DbService serialises. The retry bookkeeping has a lock of its own that
// is never held across a fetch.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "sdk/core/enums.h"
#include "sdk/core/service.h"
#include "sdk/net/http_session.h"
#include "sdk/net/proxy_resolver.h"

namespace vader {

class DbService;

struct TelemetryConfig {
  std::string workspace_id;
  std::string url;                 // the collector's base URL (the portal's "proxyUrl")
  std::string instrumentation_id;  // the portal's "appInsightsKey"
  std::string region;              // may be empty

  // url, key and workspace id non-empty, and the workspace id equal to `workspaceId`
  // ignoring ASCII letter case. Region is not looked at.
  bool IsValid(const std::string& workspaceId) const;
  bool operator==(const TelemetryConfig&) const = default;
};

class ITelemetryConfigManager {
 public:
  virtual ~ITelemetryConfigManager() = default;
  virtual bool SaveConfig(const TelemetryConfig& config) = 0;
  virtual std::optional<TelemetryConfig> LoadConfig(const std::string& workspaceId) = 0;
  virtual bool ClearConfig(const std::string& workspaceId) = 0;
  virtual bool ClearAll() = 0;
  virtual void EnsureTelemetryUrl(const std::string& workspaceId, EnvironmentType env,
                                  std::function<void(bool)> onReady) = 0;
  virtual bool HasValidConfig(const std::string& workspaceId) = 0;
};

class TelemetryConfigManager : public ITelemetryConfigManager,
                               public IService,
                               public std::enable_shared_from_this<TelemetryConfigManager> {
 public:
  // `resolver` null: ProxyResolver::Create(). Retry timers run on `io`; pending ones hold
  // only a weak reference, so a manager destroyed first is simply not retried.
  explicit TelemetryConfigManager(asio::io_context& io, std::unique_ptr<ProxyResolver> resolver = nullptr);
  ~TelemetryConfigManager() override;

  // Creates the table in the database DbService has open; false (and a later call tries
  // again) when there is none.
  bool Initialize();
  bool IsInitialized() const;

  bool SaveConfig(const TelemetryConfig& config) override;
  std::optional<TelemetryConfig> LoadConfig(const std::string& workspaceId) override;
  bool ClearConfig(const std::string& workspaceId) override;
  bool ClearAll() override;
  // onReady(true) at once when a valid configuration is stored; otherwise fetches now, on
  // this thread, and retries with back-off (1, 2, 4 ... 32, then 60 s) until one is stored.
  // onReady is called at most once per call and never with false.
  void EnsureTelemetryUrl(const std::string& workspaceId, EnvironmentType env,
                          std::function<void(bool)> onReady) override;
  bool HasValidConfig(const std::string& workspaceId) override;

  // The nominal back-off (logged) of the n-th consecutive failure, n from 0.
  static std::chrono::milliseconds RetryDelay(int32_t failuresBefore);
  // Tests: timers wait the nominal delay times `scale`; the log keeps the nominal figure.
  void SetRetryDelayScale(double scale);
  // Cancelled, `token` ends a fetch under way at once (the SDK's shutdown); null: never.
  void SetCancelToken(std::shared_ptr<http::CancelToken> token);

 private:
  bool CreateTable();
  // The database when this is initialized and it is open; null (logged) otherwise.
  std::shared_ptr<DbService> InitializedDb() const;
  // Whether a fetched configuration was kept (stored, or held in memory when the table
  // cannot be used at all).
  bool KeepFetched(const TelemetryConfig& config);
  void FetchTelemetryURL(const std::string& workspaceId, EnvironmentType env, std::function<void(bool)> onReady);
  void HandleFetchResult(bool success, const std::string& workspaceId, EnvironmentType env,
                         std::function<void(bool)> onReady);

  asio::io_context& io_;
  std::unique_ptr<ProxyResolver> resolver_;
  mutable std::mutex mutex_;  // everything below
  bool initialized_ = false;
  std::map<std::string, int32_t> retryAttempts_;
  std::map<std::string, uint64_t> fetchSequence_;
  // Configurations fetched while the table could not be used (the queue database never
  // opened): kept for this run so that the portal is not asked again for as long as the
  // SDK runs. Empty whenever the table works.
  std::map<std::string, TelemetryConfig> unstored_;
  double delayScale_ = 1.0;
  std::shared_ptr<http::CancelToken> cancel_;
};

}  // namespace vader
