#pragma once
// The one SDK object behind IVaderAppSdk: owns the services and the two threads on which the
// SDK's work runs, raises the host's callbacks and records conversion switches.
//
// Threads: construction, Initialize and the destructor run on the host's thread.
//  - The I/O thread "VaderSdkImplTd" runs the agent service (its portal requests block it for
//    up to 30 s), the telemetry and screen-lock handlers, and every host callback, one at a
//    time. Jobs reach it through RunOnIo/PostToIo/RunOnIoAndWait.
//  - The audio thread "VaderSdkAudioTd" runs the engine and audio services, their timers and
//    handlers, and the audio operations (conversion switches, enrolment, model version), so
//    that they never wait behind the network. Jobs reach it through RunOnAudio/PostToAudio/
//    RunOnAudioAndWait.
// Each service is touched by its own thread only, without locks. The I/O thread may wait for
// an audio job (the audio work of a sign-in, sign-out or heartbeat); the audio thread never
// waits for the I/O thread, it only posts to it. The destructor joins both threads: the
// pointers of the creation functions may be released inside a callback (the object is then
// destroyed on a thread of its own), an SdkImpl held directly must not be (the thread would
// only be let go).
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/pulse_client.h"
#include "sdk/agent/agent_service.h"
#include "sdk/audio/audio_service.h"
#include "sdk/audio/engine_service.h"
#include "sdk/core/named_thread.h"
#include "sdk/core/system_info.h"
#include "sdk/core/vader_sdk.h"
#include "sdk/facade/screen_lock_service.h"
#include "sdk/telemetry/telemetry_service.h"

namespace vader {

// What tests may replace; the defaults are the real parts.
struct SdkImplOptions {
  // The sound server of both audio services (theirs are replaced by it); empty: the user's own.
  platform::PulseConnector pulse;
  AgentServiceOptions agent;
  AudioService::Options audio;
  EngineService::Options engine;
  TelemetryServiceHooks telemetry;
  ScreenLockDetectService::WatcherFactory screenLockWatcher;  // empty: the logind watcher
  std::chrono::milliseconds autoEnrollmentDuration{20000};
};

class SdkImpl : public IVaderAppSdk, public IVaderServerSdk, public std::enable_shared_from_this<SdkImpl> {
 public:
  static constexpr const char* kSdkVersion = "4.3.14";
  static constexpr const char* kLoggerName = "vader_sdk_log";

  explicit SdkImpl(const AppInitParams& params, SdkImplOptions options = {});
  ~SdkImpl() override;
  SdkImpl(const SdkImpl&) = delete;
  SdkImpl& operator=(const SdkImpl&) = delete;

  // Once per object: log, request queue, services, then the I/O thread.
  void Initialize();
  std::string SetupLogger();
  void RunIoContext();

  // ---- IVaderSdk ----
  std::vector<AudioDevice> GetDevices() override;
  bool Synthesis(const SynthesisParams& params) override;
  void CachedActivateUser() override;
  ActivationEventData CachedActivateUserSync() override;
  void ActivateUser(const std::string& workspaceId, const std::string& userId, bool skipLastLogin) override;
  ActivationEventData ActivateUserSync(const std::string& workspaceId, const std::string& userId,
                                       bool skipLastLogin) override;
  void DeactivateUser() override;
  DeactivationEventData DeactivateUserSync() override;
  void SubmitFeedback(bool isGoodSentiment, const std::string& description) override;
  FeedbackEventData SubmitFeedbackSync(bool isGoodSentiment, const std::string& description) override;
  std::string GetSdkVersion() override;
  std::string GetModelVersion() override;
  SpeakerEnrollmentResult StartSpeakerEnrollment(const std::string& deviceId) override;
  void StopSpeakerEnrollment() override;

  // ---- IVaderAppSdk ----
  void GetGroupInfo(const std::string& groupId) override;
  void AutoActivateUser() override;
  ActivationEventData AutoActivateUserSync() override;
  bool SendTelemetryEvent(const std::string& eventName, const std::string& attributesJson) override;
  std::string GetProxyForUrl(const std::string& url) override;

  // ---- work on the I/O thread ----
  // Inline when the caller is the I/O thread, else queued.
  void RunOnIo(std::function<void()> job);
  // Always queued.
  void PostToIo(std::function<void()> job);
  // Runs the job through RunOnIo and waits for its result. An exception of the job comes back
  // as `onFailure`; a job dropped unrun (shutdown) too.
  template <typename T>
  T RunOnIoAndWait(std::function<T()> job, T onFailure = T{});
  bool OnIoThread();

  // ---- work on the audio thread ----
  // Inline when the caller is the audio thread, else queued.
  void RunOnAudio(std::function<void()> job);
  // Always queued.
  void PostToAudio(std::function<void()> job);
  // As RunOnIoAndWait, on the audio thread. The I/O thread may wait so; audio jobs never wait
  // for the I/O thread (they only post to it), so the two threads never wait for each other.
  template <typename T>
  T RunOnAudioAndWait(std::function<T()> job, T onFailure = T{});
  bool OnAudioThread();

  // ---- recording of conversion switches ----
  // What the recording of a switch needs of the engine and the audio service, taken on the
  // audio thread right after the engine applied it.
  struct SwitchFacts {
    ProductType inUseProduct = ProductType::NC;
    ProductType activatedProduct = ProductType::NC;
    bool compatibleDevice = false;
  };
  // Audio thread: takes the facts, applies the headset, hands the rest to the I/O thread.
  void RecordSynthesis(int changeMask, const SynthesisParams& params);
  // I/O thread: telemetry and the agent's preferences.
  void UpdateAgentPreferences(int changeMask, SynthesisParams& params, const SwitchFacts& facts);

  // ---- event handlers ----
  void HandleActivationResult(ActivationEventData& result);
  void HandleDeactivation(const DeactivationEventData& result);
  void HandleHeartBeatEvent(HeartbeatResponse& response);
  void HandleAutoUpdateConfigChange(const AutoUpdateInfo& info);
  void HandleScreenLockEvent(bool locked);
  void HandleSystemPerformanceInfo(const SystemPerformanceInfo& info);
  void HandleAudioSessionChanged(const AudioSessionDetails& details, size_t usageCount);

  // ---- speaker enrolment ----
  SpeakerEnrollmentResult StartSpeakerEnrollment(const std::string& deviceId, VoicePersonalisationType type);
  void StopSpeakerEnrollment(VoicePersonalisationType type);
  void SaveSpeakerEmbedding(VoicePersonalisationType type, const SpeakerEmbeddingInfo& info);
  // I/O thread. Empty text clears the enrolment on the portal; otherwise `modelVersion` is
  // the speaker model version the embedding belongs to.
  void UpdateSpeakerEnrollmentPreference(const std::string& embeddingText, const std::string& modelVersion);
  void AutoSpeakerEnrollment();

  // JSON form of an offer for the log (without isScreenUnlockEvent, the download address
  // without its signed query).
  static std::string AutoUpdateJson(const AutoUpdateEventData& offer);

  // ---- for tests ----
  AgentService& Agent() { return *agentService; }          // I/O thread
  AudioService& Audio() { return *audioService; }          // audio thread
  EngineService& Engine() { return *engineService; }       // audio thread
  TelemetryService* Telemetry() { return telemetryService.get(); }
  const AutoUpdateEventData& CachedOffer() const { return autoUpdateEventData; }
  const std::string& LogDirectory() const { return logDirectory; }
  asio::io_context& IoContext() { return ioContext; }
  asio::io_context& AudioContext() { return audioContext; }

 private:
  // HandleActivationResult without the callback (the waiting sign-ins raise it on the caller's
  // thread after the wait).
  void ApplyActivationResult(ActivationEventData& result);
  // Audio thread, at sign-in: checks the stored enrolment (read on the I/O thread: `stored`,
  // kept in the local preferences when `fromLocal`) against the engine's speaker model; an
  // outdated one is cleared on the portal (true: reset). Otherwise gives its embedding to the
  // engine (one that is unusable counts as no enrolment) and re-uploads a locally kept one.
  bool ApplyStoredEnrollment(const SpeakerEnrollmentInfo& stored, bool fromLocal, bool featureEnabled,
                             bool& personalised);
  // Audio thread: the stored enrolment belongs to an older speaker model than the engine's
  // loaded one.
  bool StoredEnrollmentOutdated(const SpeakerEnrollmentInfo& stored);
  // Queues the upload of a locally kept enrolment with its own model version.
  void UploadLocalEnrollment(const SpeakerEnrollmentInfo& stored);
  void SafeCall(const char* what, const std::function<void()>& call);
  // Hands a report of the audio thread to the host on the I/O thread, like every callback.
  void RaiseOnIo(const char* name, std::function<void()> call);
  // Stops `context` and joins its thread (let go when the destructor runs on it).
  void StopThread(asio::io_context& context, std::unique_ptr<NamedThread>& thread);
  template <typename T>
  static T RunAndWait(asio::io_context& context, std::function<T()> job, T onFailure);

  asio::io_context ioContext;
  std::unique_ptr<NamedThread> ioThread;
  asio::io_context::executor_type executor;
  asio::io_context audioContext;
  std::unique_ptr<NamedThread> audioThread;
  // Cancelled first at destruction: the portal request under way (agent, telemetry
  // configuration, direct telemetry) ends at once instead of holding the exit for up to 30 s.
  std::shared_ptr<http::CancelToken> abandon_ = std::make_shared<http::CancelToken>();
  EnvironmentType env_type;
  std::string config_dir;
  std::string model_dir;
  DevicesCallback devices_callback;
  ActivationCallback activation_callback;
  DeactivationCallback deactivation_callback;
  HeartbeatCallback heartbeat_callback;
  FeedbackCallback feedback_callback;
  AudioSessionCallback audio_session_callback;
  VoicePersonalisationCallback voice_personalisation_callback;
  AutoUpdateCallback auto_update_callback;
  GroupInfoCallback group_info_callback;
  SystemInfo systemInfo;
  std::unique_ptr<AgentService> agentService;
  std::shared_ptr<AudioService> audioService;
  std::unique_ptr<EngineService> engineService;
  std::unique_ptr<TelemetryService> telemetryService;
  AutoUpdateEventData autoUpdateEventData;
  std::unique_ptr<ScreenLockDetectService> screenLockDetectService;
  bool initialized = false;
  std::string logDirectory;

  std::chrono::milliseconds autoEnrollmentDuration_;
  // The details of the cached offer belong to this version (empty: none fetched).
  std::string offerDetailsVersion_;
  // This object counts as a live SDK (see the process-wide teardown in the destructor).
  bool counted_ = false;
};

template <typename T>
T SdkImpl::RunOnIoAndWait(std::function<T()> job, T onFailure) {
  return RunAndWait<T>(ioContext, std::move(job), std::move(onFailure));
}

template <typename T>
T SdkImpl::RunOnAudioAndWait(std::function<T()> job, T onFailure) {
  return RunAndWait<T>(audioContext, std::move(job), std::move(onFailure));
}

template <typename T>
T SdkImpl::RunAndWait(asio::io_context& context, std::function<T()> job, T onFailure) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // Inline on the context's own thread, else queued behind its jobs.
  asio::dispatch(context, [promise, job = std::move(job)]() {
    try {
      promise->set_value(job());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (const std::exception& e) {
    spdlog::error("SdkImpl: waiting operation failed: {}", e.what());
  } catch (...) {
    spdlog::error("SdkImpl: waiting operation failed");
  }
  return onFailure;
}

}  // namespace vader
