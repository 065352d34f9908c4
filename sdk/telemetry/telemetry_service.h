#pragma once
// Usage events of the running SDK, one JSON envelope each, delivered to the workspace's
// collector ("<collector URL>/v2/track") through the persistent request queue.
//
// Threads: the constructor, Start, SetEngineInfo and the destructor run on the thread that
// owns the SDK; the event operations run on the SDK's I/O thread or an app thread. They build
// their envelope on the calling thread and only take the queue lock to append it, so they
// never wait for the network (AgentActivated excepted: its first configuration fetch is
// synchronous). The worker thread "VaderTelemetryTd" is the only consumer; it delivers
// without holding the queue lock; what the request queue cannot store (a full disk) it holds
// in memory, bounded, and stores again later. The destructor drains the queue, which may take
// one delivery per queued envelope.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "sdk/audio/audio_records.h"
#include "sdk/core/enums.h"
#include "sdk/core/named_thread.h"
#include "sdk/core/service.h"
#include "sdk/core/system_info.h"
#include "sdk/net/http_session.h"
#include "sdk/net/proxy_resolver.h"
#include "sdk/net/retry_service.h"
#include "sdk/telemetry/telemetry_config.h"

namespace vader {

class AgentDetails;
struct DeactivationEventData;

// Merged into every event's properties; always written, also when empty.
struct TelemetryCommonProperties {
  std::string AppVersion;
  std::string AppEnvironment;
  std::string AppGeneration = "V4CP";
  std::string MachineName;
  std::string AgentTeamId;
  std::string AgentWorkspaceKey;
  std::string ProductType;

  nlohmann::json ToJson() const;
};

struct TelemetryTags {
  std::string applicationVer;
  std::string deviceOsVersion;
  std::string deviceOemName;
  std::string deviceModel;
  std::string sessionId;
  std::string userId;
  std::string userAuthUserId;
  std::string osName;  // kept, not written

  nlohmann::json ToJson() const;
};

struct TelemetryEvent {
  std::string iKey;
  std::string time;
  TelemetryTags tags;
  std::string name;  // data/baseData/name
  nlohmann::json properties = nlohmann::json::object();

  nlohmann::json ToJson() const;
};

// What tests replace: the clock of the envelopes' "time", the session id, the request queue
// and the resolver of direct POSTs. Empty members keep the real ones.
struct TelemetryServiceHooks {
  std::function<std::string()> now;               // TimeUtils::NowIsoUtc
  std::function<std::string()> uuid;              // StringUtils::GenerateUuid
  std::function<IRetryService*()> retryService;   // RetryService::GetInstance (may throw)
  std::function<std::unique_ptr<ProxyResolver>()> resolver;  // ProxyResolver::Create
  std::shared_ptr<TelemetryConfigManager> configManager;     // made with the I/O context
  // Cancelled, it ends the direct POSTs of the worker and the configuration fetches at once
  // (the SDK's shutdown). The exit event does not use it: it has a short time-out instead.
  std::shared_ptr<http::CancelToken> abandon;
  // Bound of the envelopes held while the request queue cannot store them; 0: kMaxHeld.
  size_t maxHeld = 0;
};

class TelemetryService : public IService, public std::enable_shared_from_this<TelemetryService> {
 public:
  // Starts the worker at once; sends nothing. `systemInfo` is not copied: it must outlive
  // the service.
  TelemetryService(asio::io_context& io, EnvironmentType environment, const SystemInfo& systemInfo,
                   TelemetryServiceHooks hooks = {});
  // Stops the worker after it has delivered every queued envelope, sends the exit event,
  // unregisters from the request queue.
  ~TelemetryService() override;
  TelemetryService(const TelemetryService&) = delete;
  TelemetryService& operator=(const TelemetryService&) = delete;

  bool Start();
  void SetEngineInfo(ProductType productType, const std::string& modelKey, const std::string& modelVersion);
  void SetProductType(ProductType productType);

  // Events. Only SendCustomEvent has a result: false when `propertiesJson` is not JSON.
  bool SendCustomEvent(const std::string& name, const std::string& propertiesJson);
  void AgentActivated(const AgentDetails& agent, const std::string& installerId);
  void AgentDeactivated(const DeactivationEventData& result);
  void AudioSessionStateChanged(const std::string& processName, AudioDeviceState state, bool enabled,
                                const std::string& headsetId, const std::string& defaultCaptureName);
  void ScreenLockChanged(bool locked);
  void SynthesisToggled(bool enabled, SynthesisContext context, const std::string& reason, bool deviceMissing,
                        bool isMic, ProductType productType);
  void PerformanceReport(const SystemPerformanceInfo& info, bool pipelineStopped);
  void VoicePersonalisationChanged(const std::string& action, const std::string& type, const std::string& reason,
                                   const std::string& usedMic, const std::string& modelVersion);

  // "vader." + workspace + "." + login id. The workspace is named by its numeric id: the
  // workspace key is a sign-in credential and never leaves in an event.
  static std::string BuildAgentUserId(const AgentDetails& agent);

  const std::string& SessionId() const { return sessionId_; }
  std::shared_ptr<TelemetryConfigManager> ConfigManager() const { return configManager_; }
  // Envelopes waiting for the worker (tests and diagnostics).
  size_t QueuedCount() const;
  // Envelopes the request queue could not store (a full disk), held in memory until it can.
  size_t HeldCount() const;

  // At most this many envelopes wait in memory while the request queue cannot store them
  // (about 2 MB at 2 KB each, hours of usage events); beyond it the oldest go, counted and
  // logged once.
  static constexpr size_t kMaxHeld = 1000;
  // How often the worker tries to store held envelopes again while nothing new arrives: each
  // try is one failed write while the disk stays full, and what was held leaves at most this
  // long after space returns.
  static constexpr std::chrono::seconds kHeldRetryInterval{5};
  // The exit event's direct POST: a collector that answers at all does so within tens of
  // milliseconds; one that does not would otherwise hold the application's exit for 30 s.
  static constexpr std::chrono::milliseconds kExitEventTimeout{500};

 private:
  // Lets a configuration completion that comes late find the service gone.
  struct Life {
    std::mutex mutex;
    TelemetryService* self = nullptr;
  };

  nlohmann::json BuildEnvelope(const std::string& name, nlohmann::json properties);
  void QueueEvent(const std::string& name, nlohmann::json properties);
  void Enqueue(nlohmann::json envelope);
  void WorkerLoop();
  void Deliver(const std::string& text);
  // Stores one request in the request queue (`target`: the client's queue or the dead
  // queue) behind any held ones; what cannot be stored now is held. Worker thread only (the
  // destructor too, once the worker has ended).
  void Store(const std::string& target, RetryRequest request, IRetryService& service);
  // Stores held requests, oldest first, until one fails. Worker thread only.
  void StoreHeld(IRetryService& service);
  // `totalTimeout` 0: 30 s. `abandonable`: the hooks' abandon token applies.
  http::Response SendDirect(const std::string& text, int connectTimeoutSeconds,
                            std::chrono::milliseconds totalTimeout = {}, bool abandonable = true);
  std::string GetTrackUrl();
  std::string GetInstrumentationKey();
  bool HasValidConfig();
  IRetryService* GetRetryService();
  void ProcessDeadQueue();
  std::string ModelType() const;         // caller holds stateMutex_
  std::string Specialization() const;    // caller holds stateMutex_
  std::string WorkspaceId() const;

  asio::io_context& io_;
  const EnvironmentType environment_;
  const SystemInfo& systemInfo_;
  TelemetryServiceHooks hooks_;
  const std::string sessionId_;

  // Descriptive state: written by the owner's and the I/O thread, read by every producer
  // and the worker.
  mutable std::mutex stateMutex_;
  ProductType engineProductType_ = ProductType::NC;
  std::string modelKey_;
  std::string modelVersion_;
  ProductType currentProductType_ = ProductType::Unknown;
  TelemetryCommonProperties common_;
  TelemetryTags tags_;
  std::string lastLoginId_;
  std::string lastWorkspaceKey_;
  std::string clientId_;
  std::string workspaceId_;
  bool registered_ = false;

  mutable std::mutex queueMutex_;
  std::condition_variable queueCv_;
  std::deque<nlohmann::json> queue_;
  bool stop_ = false;

  std::shared_ptr<TelemetryConfigManager> configManager_;
  const std::string deadQueueName_ = "telemetry_service_dead_queue";
  bool deadQueueDone_ = false;  // worker only

  struct HeldRequest {
    std::string target;
    RetryRequest request;
  };
  mutable std::mutex heldMutex_;  // held_ (written by the worker, counted by others)
  std::deque<HeldRequest> held_;
  size_t heldDropped_ = 0;     // worker only: lost to the bound since the queue last stored
  bool storeFailing_ = false;  // worker only: the last store failed (logged once)
  std::mutex resolverMutex_;    // the resolver is used by the worker and the destructor
  std::unique_ptr<ProxyResolver> proxyResolver_;
  std::shared_ptr<Life> life_;
  std::unique_ptr<NamedThread> worker_;  // last: stopped before anything above goes
};

}  // namespace vader
