/*
 * Turns the application's events into collector envelopes and gets them to the collector or into
 * the persistent request queue. A caller's thread builds the envelope under stateMutex_ and leaves
 * it in queue_; one worker thread takes envelopes out and delivers them. With a collector known
 * they go to the retry service, or by direct POST when not registered there; with none known they
 * are parked in a dead queue, which ProcessDeadQueue releases once a configuration exists.
 * Requests that the queue refuses wait in held_. Start registers with the retry service, and
 * parking depends on that registration.
 */
#include "sdk/telemetry/telemetry_service.h"

#include <spdlog/spdlog.h>

#include "sdk/core/string_utils.h"
#include "sdk/core/time_utils.h"
#include "sdk/net/net_settings.h"
#include "sdk/telemetry/telemetry_promotion.h"

namespace vader {

namespace {

// The name registered with the retry service. Start copies it to clientId_, which the destructor
// and Deliver read.
const char* const kClientId = "telemetry_service";

// Texts that are not UTF-8 (a machine or user name in another code page) are written with
// U+FFFD rather than stopping the worker.
std::string Serialise(const nlohmann::json& value) {
  // The -1 gives compact output on one line, and false keeps non-ASCII characters as UTF-8 instead
  // of escaping them.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The collector's request record. Only requests to the track URL carry the retry count.
RetryRequest CollectorRequest(const std::string& url, const std::string& body) {
  RetryRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers["Content-Type"] = "application/json";
  if (!url.empty()) r.headers["X-Retry-Count"] = "0";
  r.timeout_ms = 30000;
  r.connect_timeout_ms = 5000;
  r.retry_count = 0;
  r.ttl_sec = 172800;  // two days: older usage events are of no use to anyone
  r.retry_delay_ms = 1000;
  r.timestamp = TimeUtils::NowSeconds();
  return r;
}

}  // namespace

// BuildEnvelope lays these over each event's own properties. Empty values are written too, so with
// no agent signed in AgentTeamId is present as "".
nlohmann::json TelemetryCommonProperties::ToJson() const {
  return {{"AppVersion", AppVersion},
          {"AppEnvironment", AppEnvironment},
          {"AppGeneration", AppGeneration},
          {"MachineName", MachineName},
          {"AgentTeamId", AgentTeamId},
          {"AgentWorkspaceKey", AgentWorkspaceKey},
          {"ProductType", ProductType}};
}

nlohmann::json TelemetryTags::ToJson() const {
  return {{"ai.application.ver", applicationVer}, {"ai.device.osVersion", deviceOsVersion},
          {"ai.device.oemName", deviceOemName},   {"ai.device.model", deviceModel},
          {"ai.session.id", sessionId},           {"ai.user.id", userId},
          {"ai.user.authUserId", userAuthUserId}};
}

// The outer name is the same for each event; the event's own name, such as "ScreenLockEvent", is
// at data.baseData.name with its properties beside it. The nested braces become JSON objects
// because each inner list is a pair that starts with a string.
nlohmann::json TelemetryEvent::ToJson() const {
  return {{"name", "AppEvents"},
          {"iKey", iKey},
          {"time", time},
          {"tags", tags.ToJson()},
          {"data",
           {{"baseType", "EventData"}, {"baseData", {{"ver", 2}, {"name", name}, {"properties", properties}}}}}};
}

// Hooks replace the clock, ids, resolver and services; one left empty falls back to the real
// thing. sessionId_ reads the member hooks_, as the parameter has been moved from by then, so
// hooks_ must stay declared before sessionId_ in the class.
TelemetryService::TelemetryService(asio::io_context& io, EnvironmentType environment, const SystemInfo& systemInfo,
                                   TelemetryServiceHooks hooks)
    : io_(io),
      environment_(environment),
      systemInfo_(systemInfo),
      hooks_(std::move(hooks)),
      sessionId_(hooks_.uuid ? hooks_.uuid() : StringUtils::GenerateUuid()),
      life_(std::make_shared<Life>()) {
  // Callbacks given to the configuration manager reach the service through this pointer, under
  // life_->mutex. The destructor sets it to null.
  life_->self = this;
  common_.AppEnvironment = std::string(GetEnumName(environment_));
  common_.AppVersion = systemInfo_.appVersion;
  common_.MachineName = systemInfo_.machineName;
  configManager_ = hooks_.configManager ? hooks_.configManager : std::make_shared<TelemetryConfigManager>(io_);
  // The same token also ends the worker's direct requests, so one cancellation at shutdown stops a
  // configuration fetch and a POST alike.
  configManager_->SetCancelToken(hooks_.abandon);
  proxyResolver_ = hooks_.resolver ? hooks_.resolver() : ProxyResolver::Create();
  // Started last: the worker reads the configuration manager from its first pass on.
  worker_ = std::make_unique<NamedThread>("VaderTelemetryTd", [this] { WorkerLoop(); });
}

// Shuts down in a fixed order: late callbacks are cut off, the worker drains the queue and ends,
// the exit event is sent, and only then is the client unregistered, since the exit event may still
// need the retry service.
TelemetryService::~TelemetryService() {
  {
    // Waits for a callback that is inside ProcessDeadQueue; without it that callback could use
    // members already destroyed.
    std::lock_guard lock(life_->mutex);
    life_->self = nullptr;
  }
  {
    // Set under the queue's mutex so that the worker cannot check the flag, miss the change and
    // then sleep through the notification.
    std::lock_guard lock(queueMutex_);
    stop_ = true;
  }
  queueCv_.notify_one();
  try {
    worker_.reset();  // delivers what is still queued, then ends
  } catch (const std::exception& e) {
    spdlog::error("TelemetryService: Failed to stop the telemetry worker: {}", e.what());
  }

  // Built and sent on this thread, because the worker has ended and nothing would take it from
  // queue_. The lock covers BuildEnvelope and ModelType, which both expect it held.
  const std::string text = [&] {
    std::lock_guard lock(stateMutex_);
    return Serialise(
        BuildEnvelope("ApplicationExitEvent", {{"TerminateReason", "NormalExit"}, {"ModelType", ModelType()}}));
  }();
  spdlog::debug("Sending App Exit Telemetry Evt: {}", text);
  // Bounded so that an unresponsive collector cannot hold the application's exit: what is
  // not answered in time is queued like any other event and leaves with the next run.
  const http::Response response = SendDirect(text, 2, kExitEventTimeout, false);
  // Any 2xx means the collector has it; anything else takes the ordinary path.
  if (response.status_code < 200 || response.status_code > 299) Deliver(text);
  // The worker's last try and the exit event's own are over, so what is left in held_ exists only
  // in memory.
  if (const size_t lost = HeldCount(); lost > 0)
    spdlog::error("TelemetryService: {} telemetry events could not be stored and are lost", lost);

  bool registered = false;
  std::string clientId;
  {
    std::lock_guard lock(stateMutex_);
    registered = registered_;
    clientId = clientId_;
  }
  // Skipped when Start never registered, or when GetRetryService has cleared registered_ after an
  // exception.
  if (!clientId.empty() && registered) {
    try {
      if (IRetryService* service = GetRetryService(); service != nullptr) {
        service->UnregisterClient(clientId);
        spdlog::debug("Telemetry service deregistered from retry service");
      }
    } catch (const std::exception& e) {
      spdlog::warn("Failed to deregister telemetry service from retry service: {}", e.what());
    }
  }
}

// Call it before other events are sent: while registered_ is false an event with no known
// collector cannot be parked and is dropped. It returns true even when registration or the
// configuration table fails, as both are only logged and the service goes on without them.
bool TelemetryService::Start() {
  const SystemInfo& info = systemInfo_;
  spdlog::debug("SessionId:'{}' Os:'{}' OsVersion:'{}' CpuVendor:'{}' CpuModel:'{}' Memory:'{}'", sessionId_,
                info.osName, info.osVersion, info.cpuManufacturer, info.cpuName, info.totalMemoryKb);
  {
    std::lock_guard lock(stateMutex_);
    tags_.applicationVer = info.appVersion;
    tags_.osName = info.osName;
    tags_.deviceOsVersion = info.osVersion;
    tags_.deviceOemName = info.machineName;
    tags_.deviceModel = info.machineName;
    tags_.sessionId = sessionId_;
    clientId_ = kClientId;
  }
  bool registered = false;
  try {
    IRetryService* service = hooks_.retryService ? hooks_.retryService() : RetryService::GetInstance();
    registered = service != nullptr && service->RegisterClient(kClientId, RetryClientCallback());
    if (registered) {
      spdlog::debug("Telemetry service registered with retry service");
    } else {
      spdlog::warn("Failed to register telemetry service with retry service. Will use direct HTTP requests.");
    }
  } catch (const std::exception& e) {
    registered = false;
    spdlog::warn("RetryService initialization failed for telemetry service: {}. Will use direct HTTP requests.",
                 e.what());
  }
  {
    // The worker is already running and reads this flag, so it is published under the lock, and
    // before the start event is queued so that this event can be parked.
    std::lock_guard lock(stateMutex_);
    registered_ = registered;
  }
  // Not fatal: the manager can hold a fetched configuration in memory when its table cannot be
  // used.
  if (!configManager_->Initialize()) spdlog::warn("TelemetryService: Failed to initialize telemetry config manager");

  nlohmann::json properties = {{"Username", info.userName},
                               {"DeviceID", ""},
                               {"UserDomainName", info.domainName},
                               {"OperatingSystem", info.osName},
                               {"OSVersion", info.osVersion},
                               {"ProcessorBrand", info.cpuManufacturer},
                               {"AvailableMemory", info.totalMemoryKb}};
  {
    std::lock_guard lock(stateMutex_);
    properties["ModelType"] = ModelType();
  }
  QueueEvent("ApplicationStartEvent", std::move(properties));
  return true;
}

// Affects Specialization and the common ProductType. ModelType follows SetProductType instead, so
// the two product types can differ. Envelopes already queued keep the values they were built with.
void TelemetryService::SetEngineInfo(ProductType productType, const std::string& modelKey,
                                     const std::string& modelVersion) {
  std::lock_guard lock(stateMutex_);
  engineProductType_ = productType;
  modelKey_ = modelKey;
  modelVersion_ = modelVersion;
  common_.ProductType = std::string(GetEnumName(productType));
}

void TelemetryService::SetProductType(ProductType productType) {
  std::lock_guard lock(stateMutex_);
  currentProductType_ = productType;
}

// Leaves out the envelope the worker is delivering at the moment and the requests waiting in
// held_.
size_t TelemetryService::QueuedCount() const {
  std::lock_guard lock(queueMutex_);
  return queue_.size();
}

// WorkerLoop calls this while it holds queueMutex_, so the order is queueMutex_, then heldMutex_.
// Taking them the other way round elsewhere could deadlock.
size_t TelemetryService::HeldCount() const {
  std::lock_guard lock(heldMutex_);
  return held_.size();
}

// Takes no lock: the caller must hold stateMutex_. The same goes for Specialization, but not for
// WorkspaceId, which locks by itself.
std::string TelemetryService::ModelType() const { return std::string(GetEnumName(currentProductType_)); }

std::string TelemetryService::Specialization() const { return engineProductType_ == ProductType::AT ? "IND" : "VE"; }

// Returns a copy, so the caller can go on to database or network work without the lock. Must not
// be called with stateMutex_ held.
std::string TelemetryService::WorkspaceId() const {
  std::lock_guard lock(stateMutex_);
  return workspaceId_;
}

// The caller holds stateMutex_ (the configuration lookup takes only the database's lock).
nlohmann::json TelemetryService::BuildEnvelope(const std::string& name, nlohmann::json properties) {
  TelemetryEvent event;
  // Reads workspaceId_ directly since WorkspaceId would lock again. Without a stored configuration
  // iKey stays empty, and the promotion of the dead queue fills it in later.
  if (configManager_ && !workspaceId_.empty()) {
    if (const auto config = configManager_->LoadConfig(workspaceId_); config && !config->instrumentation_id.empty()) {
      event.iKey = config->instrumentation_id;
    }
  }
  // The time at which the event is made, so an event parked for hours still carries its own
  // moment.
  event.time = hooks_.now ? hooks_.now() : TimeUtils::NowIsoUtc();
  event.tags = tags_;
  event.name = name;
  event.properties = std::move(properties);
  event.properties.merge_patch(common_.ToJson());  // a non-object becomes {} first; common values win
  return event.ToJson();
}

// The envelope is complete when this returns, so a later sign-in or sign-out does not change
// events already queued. The state and queue locks are taken one after the other, never nested.
void TelemetryService::QueueEvent(const std::string& name, nlohmann::json properties) {
  nlohmann::json envelope;
  {
    std::lock_guard lock(stateMutex_);
    envelope = BuildEnvelope(name, std::move(properties));
  }
  Enqueue(std::move(envelope));
}

void TelemetryService::Enqueue(nlohmann::json envelope) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(envelope));
  }
  queueCv_.notify_one();
}

// Each pass tries the dead queue if that is still due, then waits, and then either delivers one
// envelope or retries the held ones.
void TelemetryService::WorkerLoop() {
  for (;;) {
    // Checked again on each pass until a configuration is found, which needs the workspace id that
    // AgentActivated sets. The worker does this once; the callback in AgentActivated covers a
    // configuration that arrives later.
    if (!deadQueueDone_ && HasValidConfig()) {
      ProcessDeadQueue();
      deadQueueDone_ = true;
    }
    nlohmann::json envelope;
    bool retryHeld = false;
    {
      std::unique_lock lock(queueMutex_);
      const auto ready = [this] { return stop_ || !queue_.empty(); };
      // With nothing held the worker sleeps until there is work. Otherwise it wakes after
      // kHeldRetryInterval, and wait_for returns false only if there is still neither an envelope
      // nor a stop.
      if (HeldCount() == 0) {
        queueCv_.wait(lock, ready);
      } else if (!queueCv_.wait_for(lock, kHeldRetryInterval, ready)) {
        retryHeld = true;  // nothing new: try the held envelopes again
      }
      if (!retryHeld) {
        // The wait ended with an empty queue, so stop_ must be set. With three envelopes queued at
        // the stop, three passes deliver them and the fourth leaves the loop.
        if (queue_.empty()) break;  // stopped and drained
        envelope = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (retryHeld) {
      try {
        if (IRetryService* service = GetRetryService()) StoreHeld(*service);
      } catch (const std::exception& e) {
        spdlog::error("TelemetryService: Failed to store held telemetry events: {}", e.what());
      }
      continue;
    }
    // Delivered without the queue lock, so producers never wait for the network.
    const std::string text = Serialise(envelope);
    spdlog::debug("Sending Telemetry Evt: {}", text);
    // An exception leaving the thread function would end the process, so it is logged and the loop
    // goes on with the next envelope.
    try {
      Deliver(text);
    } catch (const std::exception& e) {
      spdlog::error("TelemetryService: Failed to deliver telemetry event: {}", e.what());
    }
  }
  // Stopped: one last try for what is held (the destructor reports what stays).
  try {
    if (IRetryService* service = HeldCount() > 0 ? GetRetryService() : nullptr) StoreHeld(*service);
  } catch (const std::exception& e) {
    spdlog::error("TelemetryService: Failed to store held telemetry events: {}", e.what());
  }
}

// Called from the worker, and from the destructor once the worker has ended, so two calls never
// overlap. With A held and B new, held_ becomes A, B and StoreHeld submits A first.
void TelemetryService::Store(const std::string& target, RetryRequest request, IRetryService& service) {
  {
    std::lock_guard lock(heldMutex_);
    held_.push_back({target, std::move(request)});
  }
  // Behind the held ones, so that events reach the queue in the order they were made.
  StoreHeld(service);
  // Applied after the attempt to store, so only requests that the queue refused count. With a
  // bound of 2 and A, B, C still held, A is dropped. The error is logged for the first drop of an
  // outage, as StoreHeld resets the counter when storing works again.
  const size_t bound = hooks_.maxHeld > 0 ? hooks_.maxHeld : kMaxHeld;
  std::lock_guard lock(heldMutex_);
  while (held_.size() > bound) {
    held_.pop_front();
    if (heldDropped_++ == 0)
      spdlog::error("TelemetryService: More than {} telemetry events wait for the request queue; the oldest are dropped",
                    bound);
  }
}

void TelemetryService::StoreHeld(IRetryService& service) {
  size_t stored = 0;
  for (;;) {
    HeldRequest next;
    {
      // The front is copied and the lock released, so that HeldCount does not wait for the
      // submission. The front is still the same request afterwards, because no other thread
      // removes any.
      std::lock_guard lock(heldMutex_);
      if (held_.empty()) break;
      next = held_.front();
    }
    if (!service.SubmitRequest(next.target, next.request)) {
      // Logs once per outage; the flag is cleared only when held_ has been emptied again.
      if (!storeFailing_) {
        storeFailing_ = true;
        if (next.target == deadQueueName_)
          spdlog::warn("TelemetryService: Failed to enqueue request to dead queue");
        else
          spdlog::warn("Failed to submit telemetry request to retry service for client: {}", next.target);
        spdlog::warn("TelemetryService: Telemetry events are kept in memory until the request queue can store them "
                     "(at most {})",
                     hooks_.maxHeld > 0 ? hooks_.maxHeld : kMaxHeld);
      }
      // Stops at the first refusal: trying the next one would let newer events overtake this one.
      return;
    }
    {
      // Removed only once accepted, so a refusal or an exception leaves the request in held_ for
      // the next try.
      std::lock_guard lock(heldMutex_);
      held_.pop_front();
    }
    ++stored;
    if (next.target == deadQueueName_)
      spdlog::debug("TelemetryService: Request queued to dead queue");
    else
      spdlog::debug("Telemetry request submitted to retry service for client: {}", next.target);
  }
  // Reached only with held_ empty. The stored figure counts this call alone, while the lost figure
  // covers the whole outage.
  if (storeFailing_) {
    storeFailing_ = false;
    spdlog::info("TelemetryService: The request queue stores telemetry events again: {} held events stored, {} lost",
                 stored, heldDropped_);
    heldDropped_ = 0;
  }
}

// Chooses the route afresh for each event, so a configuration or registration that changes takes
// effect with the next one. Must be called without stateMutex_, which the lookups take.
void TelemetryService::Deliver(const std::string& text) {
  if (HasValidConfig()) {
    bool registered = false;
    std::string clientId;
    {
      std::lock_guard lock(stateMutex_);
      registered = registered_;
      clientId = clientId_;
    }
    // A failed direct request is logged and not repeated; only requests handed to the retry
    // service or the dead queue are kept.
    auto direct = [&](const std::string& body) {
      const http::Response response = SendDirect(body, 5);
      if (response.status_code >= 200 && response.status_code <= 299) {
        spdlog::debug("Direct telemetry request successful");
      } else {
        spdlog::warn("Direct telemetry request failed with status: {}", response.status_code);
      }
    };
    if (!registered) {
      spdlog::debug("Not registered with retry service, using direct HTTP request for telemetry");
      direct(text);
      return;
    }
    RetryRequest request = CollectorRequest(GetTrackUrl(), text);
    // Can be null although registered was true a moment ago, as GetRetryService gives up the
    // registration when fetching the instance throws. The request has not been moved from in that
    // case, so its body can still be sent directly.
    if (IRetryService* service = GetRetryService(); service != nullptr) {
      Store(clientId, std::move(request), *service);
    } else {
      spdlog::debug("Not registered with retry service, using direct HTTP request");
      direct(request.body);
    }
    return;
  }
  spdlog::debug("TelemetryService: No valid telemetry URL available, using dead queue");
  // The URL is left empty in the parked record; TelemetryPromotion writes it in when the collector
  // is known.
  if (IRetryService* service = GetRetryService(); service != nullptr) {
    Store(deadQueueName_, CollectorRequest("", text), *service);
  } else {
    spdlog::warn("TelemetryService: Retry service not available, telemetry event lost");
  }
}

// Makes one attempt and blocks until it ends. A totalTimeout of zero or less means 30 seconds.
// With abandonable false the cancel token is not attached, so the exit event can still go out
// after a shutdown has cancelled it.
http::Response TelemetryService::SendDirect(const std::string& text, int connectTimeoutSeconds,
                                            std::chrono::milliseconds totalTimeout, bool abandonable) {
  const std::string url = GetTrackUrl();
  // Status 0 lies outside 200 to 299, so callers treat a missing collector like any failed
  // request.
  if (url.empty()) {
    http::Response none;
    none.status_code = 0;
    none.error = http::Error{http::ErrorCode::UNKNOWN_ERROR, "No telemetry URL available"};
    return none;
  }
  http::Session session;
  session.SetUrl(url);
  session.SetTimeout(totalTimeout.count() > 0 ? totalTimeout : std::chrono::milliseconds(30000));
  // Widened before multiplying, so the product is computed in 64 bits; 5 becomes 5000 ms.
  session.SetConnectTimeout(std::chrono::milliseconds(int64_t{connectTimeoutSeconds} * 1000));
  if (abandonable) session.SetCancelToken(hooks_.abandon);
  session.SetHeader(http::Header{{"Content-Type", "application/json"}});
  session.SetSslOptions(DefaultSslOptions());
  std::string proxy;
  try {
    // Covers the proxy lookup only and is released before the POST. If the lookup throws, proxy
    // stays empty and the request goes on with no proxy set.
    std::lock_guard lock(resolverMutex_);
    if (proxyResolver_) proxy = proxyResolver_->ProxyForUrl(url);
  } catch (const std::exception& e) {
    spdlog::warn("TelemetryService: Failed to get proxy for URL {}: {}", url, e.what());
  }
  if (!proxy.empty()) session.SetProxies(http::Proxies{{"http", proxy}, {"https", proxy}});
  session.SetBody(text);
  return session.Post();
}

// An empty result means that no usable collector is known. The configuration is loaded on each
// call, so one stored by another thread is picked up without a notification.
std::string TelemetryService::GetTrackUrl() {
  const std::string workspaceId = WorkspaceId();
  if (!configManager_ || workspaceId.empty()) return "";
  const auto config = configManager_->LoadConfig(workspaceId);
  if (!config || !config->IsValid(workspaceId)) return "";
  return config->url + "/v2/track";
}

// Asks less than GetTrackUrl: the key is returned without the validity check.
std::string TelemetryService::GetInstrumentationKey() {
  const std::string workspaceId = WorkspaceId();
  if (!configManager_ || workspaceId.empty()) return "";
  const auto config = configManager_->LoadConfig(workspaceId);
  return config ? config->instrumentation_id : "";
}

// A valid configuration yields at least "/v2/track", so an empty string can only mean that there
// is none.
bool TelemetryService::HasValidConfig() { return !GetTrackUrl().empty(); }

// Null means that the caller must do without the queue. The lock is released before the instance
// is fetched. If that throws, registered_ is cleared, so later calls return null at once until
// Start registers again.
IRetryService* TelemetryService::GetRetryService() {
  {
    std::lock_guard lock(stateMutex_);
    if (!registered_) return nullptr;
  }
  try {
    return hooks_.retryService ? hooks_.retryService() : RetryService::GetInstance();
  } catch (const std::exception& e) {
    spdlog::warn("Failed to get RetryService instance: {}. Will use direct HTTP requests.", e.what());
    std::lock_guard lock(stateMutex_);
    registered_ = false;
    return nullptr;
  }
}

// Runs on the worker or on the thread that calls the configuration callback, so exceptions are
// caught here and do not reach either. With no service, workspace or valid configuration it
// returns and the parked requests stay where they are.
void TelemetryService::ProcessDeadQueue() {
  try {
    IRetryService* service = GetRetryService();
    if (service == nullptr) {
      spdlog::warn("TelemetryService: Retry service not available for dead queue processing");
      return;
    }
    const std::string workspaceId = WorkspaceId();
    if (workspaceId.empty()) {
      spdlog::debug("TelemetryService: No workspace ID available for dead queue initialization");
      return;
    }
    const auto config = configManager_->LoadConfig(workspaceId);
    if (!config || !config->IsValid(workspaceId)) {
      spdlog::warn("TelemetryService: No valid telemetry configuration for dead queue processing");
      return;
    }
    // IsValid has ruled out an empty key, so the promotion rewrites the iKey of the parked
    // envelopes as well as the URL.
    const int64_t n =
        service->ProcessDeadQueue(deadQueueName_, TelemetryPromotion(config->url, config->instrumentation_id));
    if (n > 0) {
      spdlog::info("TelemetryService: Processed {} requests from dead queue", n);
    } else {
      spdlog::debug("TelemetryService: No requests found in dead queue");
    }
  } catch (const std::exception& e) {
    spdlog::error("TelemetryService: Exception while processing dead queue: {}", e.what());
  }
}

}  // namespace vader
