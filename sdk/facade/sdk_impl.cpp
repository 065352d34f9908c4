#include "sdk/facade/sdk_impl.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/async.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/credential_vault.h"
#include "platform/locations.h"
#include "sdk/audio/model_discovery.h"
#include "sdk/audio/voice_personalisation.h"
#include "sdk/core/enums.h"
#include "sdk/core/file_utils.h"
#include "sdk/core/string_utils.h"
#include "sdk/core/time_utils.h"
#include "sdk/net/proxy_resolver.h"
#include "sdk/net/retry_service.h"

#ifndef VADER_SDK_BRANCH
#define VADER_SDK_BRANCH "unknown"
#endif
#ifndef VADER_SDK_GIT_HASH
#define VADER_SDK_GIT_HASH "unknown"
#endif

namespace vader {

namespace {

// SDK objects alive in this process. The request queue and the log are process-wide: only the
// last SDK object tears them down, so a second object never pulls them from under the first.
std::mutex gLiveMutex;
int gLiveSdks = 0;

// Runs the context until it is stopped; a job that throws is logged and the thread keeps
// serving the queue.
void RunUntilStopped(asio::io_context& context, const char* what) {
  for (;;) {
    try {
      context.run();
      break;
    } catch (const std::exception& e) {
      spdlog::error("SdkImpl: job on the {} threw: {}", what, e.what());
    } catch (...) {
      spdlog::error("SdkImpl: job on the {} threw", what);
    }
  }
}

void RaiseCallback(const char* name, const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    spdlog::error("SdkImpl: {} threw: {}", name, e.what());
  } catch (...) {
    spdlog::error("SdkImpl: {} threw", name);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, start-up, shutdown

SdkImpl::SdkImpl(const AppInitParams& params, SdkImplOptions options)
    : executor(ioContext.get_executor()),
      env_type(params.env_type),
      config_dir(params.config_dir),
      model_dir(params.model_dir),
      devices_callback(params.devices_callback),
      activation_callback(params.activation_callback),
      deactivation_callback(params.deactivation_callback),
      heartbeat_callback(params.heartbeat_callback),
      feedback_callback(params.feedback_callback),
      audio_session_callback(params.audio_session_callback),
      voice_personalisation_callback(params.voice_personalisation_callback),
      auto_update_callback(params.auto_update_callback),
      group_info_callback(params.group_info_callback),
      systemInfo(kSdkVersion),
      autoEnrollmentDuration_(options.autoEnrollmentDuration) {
  // The sound server and the credential vault are chosen here, once, for every part below.
  const platform::PulseConnector pulse = options.pulse ? std::move(options.pulse) : platform::DefaultPulseConnector();
  options.audio.pulse = pulse;
  options.engine.pulse = pulse;
  if (!options.agent.vault) options.agent.vault = platform::DefaultCredentialVault();
  if (!options.agent.http && !options.agent.abandon) options.agent.abandon = abandon_;
  if (!options.telemetry.abandon) options.telemetry.abandon = abandon_;
  agentService = std::make_unique<AgentService>(
      executor, env_type, systemInfo, config_dir,
      [this](const DeactivationEventData& result) { HandleDeactivation(result); },
      [this](HeartbeatResponse& response) { HandleHeartBeatEvent(response); }, std::move(options.agent));
  // The engine and audio services live on the audio thread; their reports to the host go
  // over to the I/O thread, where every callback runs.
  audioService = std::make_shared<AudioService>(
      audioContext,
      [this](const std::vector<AudioDevice>& devices) {
        if (devices_callback) RaiseOnIo("devices_callback", [this, devices] { devices_callback(devices); });
      },
      [this](const AudioSessionDetails& details, size_t count) { HandleAudioSessionChanged(details, count); },
      std::move(options.audio));
  engineService = std::make_unique<EngineService>(
      audioContext, [this] { return GetDevices(); },
      [this](SystemPerformanceInfo info) { HandleSystemPerformanceInfo(info); }, std::move(options.engine));
  telemetryService = std::make_unique<TelemetryService>(ioContext, env_type, systemInfo, std::move(options.telemetry));
  screenLockDetectService = std::make_unique<ScreenLockDetectService>(
      ioContext, [this](bool locked) { HandleScreenLockEvent(locked); }, std::move(options.screenLockWatcher));
  // Counted only once built: a constructor that throws runs no destructor, and an object
  // counted then would keep the last one from shutting the queue and the log down.
  std::lock_guard lock(gLiveMutex);
  ++gLiveSdks;
  counted_ = true;
}

SdkImpl::~SdkImpl() {
  // A portal that does not answer must not hold the exit: the request under way ends now and
  // the job it belongs to finishes at once (a queued telemetry event stays queued).
  abandon_->Cancel();
  // The I/O thread first: its job may still wait for an audio job, which needs the audio
  // thread running.
  StopThread(ioContext, ioThread);
  StopThread(audioContext, audioThread);
  screenLockDetectService.reset();
  telemetryService.reset();
  engineService.reset();
  audioService.reset();
  agentService.reset();
  bool last = false;
  if (counted_) {
    std::lock_guard lock(gLiveMutex);
    last = --gLiveSdks == 0;
  }
  if (last) RetryService::Shutdown();
  spdlog::info("SdkImpl: Exit..");
  if (last) {
    spdlog::shutdown();
    // Nothing may log through a null default logger while the rest goes.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("vader_sdk_closed"));
  }
}

void SdkImpl::Initialize() {
  if (initialized) return;
  logDirectory = SetupLogger();

  const std::string storage = FileUtils::JoinPath(config_dir, "requests_cache");
  try {
    if (RetryService::GetInstance()->SetStorageDir(storage))
      spdlog::info("RetryService initialized with storage directory: {}", storage);
    else
      spdlog::error("Failed to set RetryService storage directory to: {}", storage);
  } catch (const std::exception& e) {
    spdlog::error("Failed to initialize RetryService: {}. Services will use direct HTTP requests.", e.what());
  }

  agentService->Initialize();
  audioService->Initialize();
  engineService->Initialize(true, model_dir, logDirectory, config_dir);
  telemetryService->SetEngineInfo(engineService->ActivatedProductType(), engineService->GetModelKey(true),
                                  engineService->GetModelVersion());
  telemetryService->Start();
  screenLockDetectService->Start();
  audioThread = std::make_unique<NamedThread>("VaderSdkAudioTd", [this] {
    auto guard = asio::make_work_guard(audioContext);
    RunUntilStopped(audioContext, "audio context");
  });
  ioThread = std::make_unique<NamedThread>("VaderSdkImplTd", [this] { RunIoContext(); });
  initialized = true;
}

std::string SdkImpl::SetupLogger() {
  const std::string logDir = FileUtils::JoinPath(config_dir, "logs");
  const std::string logFile = FileUtils::JoinPath(logDir, "VaderSDK.log");
  // One log per process: a second SDK object writes to the log of the first.
  if (!spdlog::get(kLoggerName)) {
    if (!spdlog::thread_pool()) spdlog::init_thread_pool(8192, 1);
    // The log holds login ids and the machine's details (and feedback uploads carry it): the
    // folder and every file opened in it are the owner's only.
    platform::EnsureDir(logDir, true);
    spdlog::file_event_handlers ownerOnly;
    ownerOnly.after_open = [](const spdlog::filename_t&, std::FILE* file) { ::fchmod(::fileno(file), 0600); };
    auto logger =
        spdlog::daily_logger_mt<spdlog::async_factory>(kLoggerName, logFile, 0, 0, false, 15, ownerOnly);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%dT %T.%eZ] [%t][%l] %v", spdlog::pattern_time_type::utc, std::string("\r\n")));
    spdlog::set_default_logger(logger);
    spdlog::flush_every(std::chrono::seconds(5));
    spdlog::flush_on(spdlog::level::critical);
  }
  spdlog::info(
      "SdkImpl::Initialize(): env_type:'{}' app_version:'{}' sdk_branch:'{}' git_hash:'{}' config_dir:'{}' "
      "model_dir:'{}'",
      GetEnumName(env_type), kSdkVersion, VADER_SDK_BRANCH, VADER_SDK_GIT_HASH, config_dir, model_dir);
  return logDir;
}

void SdkImpl::RunIoContext() {
  auto guard = asio::make_work_guard(ioContext);
  spdlog::info("SdkImpl: Running io context");
  RunUntilStopped(ioContext, "io context");
  spdlog::info("SdkImpl: exit io context");
}

bool SdkImpl::OnIoThread() { return ioContext.get_executor().running_in_this_thread(); }

void SdkImpl::RunOnIo(std::function<void()> job) { asio::dispatch(executor, std::move(job)); }

void SdkImpl::PostToIo(std::function<void()> job) { asio::post(executor, std::move(job)); }

void SdkImpl::SafeCall(const char* what, const std::function<void()>& call) { RaiseCallback(what, call); }

bool SdkImpl::OnAudioThread() { return audioContext.get_executor().running_in_this_thread(); }

void SdkImpl::RunOnAudio(std::function<void()> job) { asio::dispatch(audioContext, std::move(job)); }

void SdkImpl::PostToAudio(std::function<void()> job) { asio::post(audioContext, std::move(job)); }

void SdkImpl::RaiseOnIo(const char* name, std::function<void()> call) {
  PostToIo([name, call = std::move(call)] { RaiseCallback(name, call); });
}

void SdkImpl::StopThread(asio::io_context& context, std::unique_ptr<NamedThread>& thread) {
  context.stop();
  if (thread && thread->Id() == std::this_thread::get_id()) {
    // Released from inside a job of this thread: it cannot join itself, so it is let go. The
    // thread object's destructor reports that by throwing, which unique_ptr::reset (noexcept)
    // would turn into std::terminate: delete it by hand.
    NamedThread* self = thread.release();
    try {
      delete self;
    } catch (const std::system_error&) {
    }
  }
  thread.reset();
}

// ---------------------------------------------------------------------------------------------
// App-facing operations

std::vector<AudioDevice> SdkImpl::GetDevices() { return audioService->GetDevices(); }

bool SdkImpl::Synthesis(const SynthesisParams& params) {
  if (!agentService->Activated()) {
    spdlog::warn("SdkImpl::Synthesis: Agent is not activated");
    return true;
  }
  // On the audio thread: a switch never waits behind a portal request.
  RunOnAudio([this, copy = params]() {
    SynthesisParams request = copy;
    // A sign-out may have run between the check above and this job.
    if (!agentService->Activated()) {
      spdlog::warn("SdkImpl::Synthesis: Agent is not activated");
      return;
    }
    if (request.enabled && request.deviceId.empty()) request.enabled = false;
    const int mask = engineService->Synthesis(request);
    RecordSynthesis(mask, request);
  });
  return true;
}

void SdkImpl::CachedActivateUser() {
  RunOnIo([this] {
    auto result = agentService->TryActivateUser();
    HandleActivationResult(result);
  });
}

// The waiting sign-ins apply their result on the I/O thread too (the services take no locks);
// only the callback runs on the caller's thread, as for the other waiting sign-ins.
ActivationEventData SdkImpl::CachedActivateUserSync() {
  auto result = RunOnIoAndWait<ActivationEventData>([this] {
    auto r = agentService->TryActivateUser();
    ApplyActivationResult(r);
    return r;
  });
  if (activation_callback) RaiseCallback("activation_callback", [&] { activation_callback(result); });
  return result;
}

void SdkImpl::ActivateUser(const std::string& workspaceId, const std::string& userId, bool skipLastLogin) {
  RunOnIo([this, workspaceId, userId, skipLastLogin] {
    auto result = agentService->ActivateUser(workspaceId, userId, skipLastLogin, ActivateMechanism::UAK);
    HandleActivationResult(result);
  });
}

ActivationEventData SdkImpl::ActivateUserSync(const std::string& workspaceId, const std::string& userId,
                                              bool skipLastLogin) {
  auto result = RunOnIoAndWait<ActivationEventData>([this, workspaceId, userId, skipLastLogin] {
    auto r = agentService->ActivateUser(workspaceId, userId, skipLastLogin, ActivateMechanism::UAK);
    ApplyActivationResult(r);
    return r;
  });
  if (activation_callback) RaiseCallback("activation_callback", [&] { activation_callback(result); });
  return result;
}

void SdkImpl::DeactivateUser() {
  // The agent service hands the result to HandleDeactivation itself.
  RunOnIo([this] { agentService->DeactivateUser(DeactivationRequest{}); });
}

DeactivationEventData SdkImpl::DeactivateUserSync() {
  return RunOnIoAndWait<DeactivationEventData>([this] { return agentService->DeactivateUser(DeactivationRequest{}); });
}

void SdkImpl::SubmitFeedback(bool isGoodSentiment, const std::string& description) {
  RunOnIo([this, isGoodSentiment, description] {
    const auto result = agentService->SubmitFeedback(isGoodSentiment, description, logDirectory);
    if (feedback_callback) RaiseCallback("feedback_callback", [&] { feedback_callback(result); });
  });
}

FeedbackEventData SdkImpl::SubmitFeedbackSync(bool isGoodSentiment, const std::string& description) {
  return RunOnIoAndWait<FeedbackEventData>([this, isGoodSentiment, description] {
    return agentService->SubmitFeedback(isGoodSentiment, description, logDirectory);
  });
}

std::string SdkImpl::GetSdkVersion() { return kSdkVersion; }

std::string SdkImpl::GetModelVersion() {
  return RunOnAudioAndWait<std::string>([this] { return engineService->GetModelVersion(); });
}

SpeakerEnrollmentResult SdkImpl::StartSpeakerEnrollment(const std::string& deviceId) {
  return StartSpeakerEnrollment(deviceId, VoicePersonalisationType::Manual);
}

void SdkImpl::StopSpeakerEnrollment() {
  RunOnAudio([this] { StopSpeakerEnrollment(VoicePersonalisationType::Manual); });
}

void SdkImpl::GetGroupInfo(const std::string& groupId) {
  RunOnIo([this, groupId] {
    const auto result = agentService->GetGroupInfo(groupId);
    if (group_info_callback) RaiseCallback("group_info_callback", [&] { group_info_callback(result); });
  });
}

void SdkImpl::AutoActivateUser() {
  RunOnIo([this] {
    auto result = agentService->ActivateUser("", "", true, ActivateMechanism::AA);
    HandleActivationResult(result);
  });
}

ActivationEventData SdkImpl::AutoActivateUserSync() {
  auto result = RunOnIoAndWait<ActivationEventData>([this] {
    auto r = agentService->ActivateUser("", "", true, ActivateMechanism::AA);
    ApplyActivationResult(r);
    return r;
  });
  if (activation_callback) RaiseCallback("activation_callback", [&] { activation_callback(result); });
  return result;
}

bool SdkImpl::SendTelemetryEvent(const std::string& eventName, const std::string& attributesJson) {
  if (!telemetryService) {
    spdlog::warn("Telemetry Service is not initialized, cannot send event");
    return false;
  }
  return telemetryService->SendCustomEvent(eventName, attributesJson);
}

std::string SdkImpl::GetProxyForUrl(const std::string& url) {
  try {
    auto resolver = ProxyResolver::Create();
    return resolver ? resolver->ProxyForUrl(url) : std::string();
  } catch (const std::exception& e) {
    spdlog::error("GetProxyForUrl: {}", e.what());
    return {};
  }
}

void SdkImpl::RecordSynthesis(int changeMask, const SynthesisParams& params) {
  SwitchFacts facts;
  facts.inUseProduct = engineService->InUseProductType(true);
  facts.activatedProduct = engineService->ActivatedProductType();
  if (changeMask & kSynthesisDeviceChanged) {
    if (params.isMic) audioService->SetCurrentHeadset(params.deviceId);
    facts.compatibleDevice = audioService->IsCompatibleDevice(params.deviceId, params.isMic);
  }
  PostToIo([this, changeMask, params, facts] {
    // Signed out meanwhile: the sign-out stopped the pipelines; nothing is recorded.
    if (!agentService->Activated()) return;
    SynthesisParams request = params;
    UpdateAgentPreferences(changeMask, request, facts);
  });
}

void SdkImpl::UpdateAgentPreferences(int changeMask, SynthesisParams& params, const SwitchFacts& facts) {
  const AppConfig& config = agentService->Details().userContext.Agent.appConfig;
  const bool enableOrProduct = (changeMask & 0x1) || (changeMask & 0x8);
  if (enableOrProduct) {
    bool skipSending = false;
    if (params.context == SynthesisContext::UserPreference) {
      const bool adminState =
          params.isMic ? config.requestedSynthState.has_value() : config.requestedIncomingSynthState.has_value();
      if (adminState)
        params.context = SynthesisContext::Admin;
      else if (!params.enabled && params.deviceId.empty())
        skipSending = true;
    }
    if (!params.enabled && params.context == SynthesisContext::Application) skipSending = true;
    std::string reason(GetSynthesisContextReason(params.context));
    if (!params.reason.empty() && params.context == SynthesisContext::User) reason = params.reason;

    spdlog::info("HandleSynthesisTelemetryEvent: enable:{} change_mask:{}", params.enabled, changeMask);
    bool reportedState = params.enabled;
    ProductType reportedProduct = params.productType;
    if (params.enabled && params.productType == ProductType::NC) {
      if (changeMask & 0x1) {
        reportedState = true;
        reportedProduct = ProductType::NC;
      } else {
        reportedState = false;
        reportedProduct = ProductType::AT;
      }
    }
    telemetryService->SetProductType(facts.inUseProduct);
    telemetryService->SynthesisToggled(reportedState, params.context, reason, params.deviceId.empty(), params.isMic,
                                       reportedProduct);

    if (skipSending) {
      spdlog::info("UpdateAgentPreferences skipSending:{} context:{} reason:{}", true, GetEnumName(params.context),
                   reason);
    } else {
      const bool value =
          params.isMic ? params.enabled && params.productType == facts.activatedProduct : params.enabled;
      PreferenceUpdateRequest request;
      request.preferenceName = params.isMic ? "IsSynthesisEnabled" : "IsIncomingSynthesisEnabled";
      request.newValue = value;
      request.reason = reason;
      request.updatedBy = params.context == SynthesisContext::Admin ? "admin" : "user";
      spdlog::info("UpdateAgentPreferences skipSending:{} enable:{} context:{} reason:{}", false, value,
                   GetEnumName(params.context), reason);
      agentService->UpdatePreferences(request);
    }
    if (params.isMic) {
      if (params.enabled) {
        if (params.productType == facts.activatedProduct)
          agentService->ClearModelTypePreference();
        else
          agentService->SetModelTypePreference(true, facts.inUseProduct);
      } else if (params.context == SynthesisContext::User) {
        agentService->ClearModelTypePreference();
      }
    }
  }
  if (changeMask & 0x2) {
    spdlog::info("UpdateAgentPreferences gender:{} context:{}", GetEnumName(params.gender),
                 GetEnumName(params.context));
    PreferenceUpdateRequest request;
    request.preferenceName = "AgentVoice";
    request.newValue = static_cast<int32_t>(params.gender) != 0 ? 1 : 0;
    request.updatedBy = params.context == SynthesisContext::Admin ? "admin" : "user";
    agentService->UpdatePreferences(request);
  }
  if (changeMask & 0x4) {
    if (facts.compatibleDevice && params.context == SynthesisContext::User)
      agentService->SetPreferredDevice(params.deviceId, params.isMic);
  }
}

// ---------------------------------------------------------------------------------------------
// Event handlers

bool SdkImpl::StoredEnrollmentOutdated(const SpeakerEnrollmentInfo& stored) {
  const std::string current = engineService->GetSpeakerEmbeddingModelVersion();
  return ModelVersion(stored.speakerEmbeddingModelVersion) != ModelVersion(current) &&
         ModelVersion(current) != ModelVersion("0.0");
}

void SdkImpl::UploadLocalEnrollment(const SpeakerEnrollmentInfo& stored) {
  if (stored.speakerEmbedding.empty()) return;
  const std::string text = stored.speakerEmbedding;
  const std::string version = stored.speakerEmbeddingModelVersion;
  PostToIo([this, text, version] { UpdateSpeakerEnrollmentPreference(text, version); });
}

bool SdkImpl::ApplyStoredEnrollment(const SpeakerEnrollmentInfo& stored, bool fromLocal, bool featureEnabled,
                                    bool& personalised) {
  if (StoredEnrollmentOutdated(stored)) {
    spdlog::info("Speaker model changed from version:{} to version:{}, clearing speaker embedding to re-enroll",
                 stored.speakerEmbeddingModelVersion, engineService->GetSpeakerEmbeddingModelVersion());
    personalised = false;
    PostToIo([this] { UpdateSpeakerEnrollmentPreference("", ""); });
    return true;
  }
  SpeakerEmbeddingInfo info{std::vector<float>{}, false};
  if (featureEnabled) {
    auto values = Base64ToSpeakerEmbedding(stored.speakerEmbedding);
    // A wrong length fails every converted frame and a NaN silences the output: such an
    // embedding counts as none, so the agent can enrol again.
    if (!IsUsableSpeakerEmbedding(values, engineService->GetSpeakerEmbeddingSize())) {
      spdlog::error("SpeakerEnrollment: stored embedding refused, the agent counts as not enrolled");
      personalised = false;
      engineService->ClearSpeakerEmbedding();
      return false;
    }
    info.speaker = std::move(values);
    info.isValid = true;
  }
  engineService->StoreSpeakerEmbedding(info);
  if (fromLocal) UploadLocalEnrollment(stored);
  return false;
}

void SdkImpl::HandleActivationResult(ActivationEventData& result) {
  ApplyActivationResult(result);
  if (activation_callback) RaiseCallback("activation_callback", [&] { activation_callback(result); });
}

void SdkImpl::ApplyActivationResult(ActivationEventData& result) {
  if (result.success) {
    // The agent's state is read here, on the I/O thread; the engine and audio services are
    // set up on the audio thread, and this thread waits for them (they never wait for the
    // network).
    const AppConfig config = agentService->Details().userContext.Agent.appConfig;
    bool fromLocal = false;
    const SpeakerEnrollmentInfo stored = agentService->GetSpeakerEnrollment(fromLocal);
    struct EngineState {
      bool reset = false;
      ProductType product = ProductType::NC;
      std::string modelKey;
      std::string modelVersion;
      std::string speakerModelVersion;
    };
    const EngineState engine = RunOnAudioAndWait<EngineState>([&] {
      EngineState state;
      result.isVaderDeviceFound = audioService->AcquireVirtualDevice(DeviceType::Capture);
      if (result.incSynthToggle) audioService->AcquireVirtualDevice(DeviceType::Render);
      audioService->SetVirtualDevicesDefault(config.autoConfiguration, result.incSynthToggle);
      engineService->SetActivateProductType(result.productType);
      engineService->SetAgcEnabled(result.isVolumeOptimizationEnabled);
      if (!engineService->SetVoicePersonalisationFeature(result.isVoicePersonalisationEnabled))
        result.isVoicePersonalisationEnabled = false;
      if (result.isSpeakerVoicePersonalised)
        state.reset = ApplyStoredEnrollment(stored, fromLocal, result.isVoicePersonalisationEnabled,
                                            result.isSpeakerVoicePersonalised);
      audioService->SetVolumeControlMode(result.isVolumeChangeEnabled);
      if (result.incSynthToggle) engineService->Initialize(false, model_dir, logDirectory, "");
      audioService->SetCurrentHeadset(result.prefMicId);
      state.product = engineService->ActivatedProductType();
      state.modelKey = engineService->GetModelKey(true);
      state.modelVersion = engineService->GetModelVersion();
      state.speakerModelVersion = engineService->GetSpeakerEmbeddingModelVersion();
      return state;
    });
    telemetryService->SetEngineInfo(engine.product, engine.modelKey, engine.modelVersion);
    const auto& group = agentService->LastGroupInfo();
    telemetryService->AgentActivated(agentService->Details(), group ? group->groupId : std::string());
    if (engine.reset)
      telemetryService->VoicePersonalisationChanged("Reset", "", "ModelUpgrade", "", engine.speakerModelVersion);
    const AutoUpdateInfo update = config.autoUpdate;
    PostToIo([this, update] { HandleAutoUpdateConfigChange(update); });
  }
}

void SdkImpl::HandleDeactivation(const DeactivationEventData& result) {
  if (result.success) {
    RunOnAudioAndWait<int>([this] {
      engineService->StopPipelines();
      engineService->SetAgcEnabled(false);
      engineService->SetVoicePersonalisationFeature(false);
      engineService->ClearSpeakerEmbedding();
      // A recording under way is discarded below; its enrolment ends with it.
      engineService->EndEnrollment();
      audioService->SetVirtualDevicesDefault(false, false);
      audioService->ReleaseVirtualDevice(DeviceType::Capture);
      audioService->ReleaseVirtualDevice(DeviceType::Render);
      audioService->StopAudioRecorder();
      return 0;
    });
    telemetryService->AgentDeactivated(result);
    telemetryService->SetProductType(ProductType::Unknown);
    autoUpdateEventData = AutoUpdateEventData{};
    offerDetailsVersion_.clear();
  }
  if (deactivation_callback) RaiseCallback("deactivation_callback", [&] { deactivation_callback(result); });
}

void SdkImpl::HandleHeartBeatEvent(HeartbeatResponse& response) {
  if (!response.success) return;
  AppConfig& appConfig = response.appConfig;
  const bool incoming = appConfig.isIncomingSynthAbilityEnabledV2;
  const bool autoConfiguration = agentService->Details().userContext.Agent.appConfig.autoConfiguration;
  bool fromLocal = false;
  const SpeakerEnrollmentInfo stored = agentService->GetSpeakerEnrollment(fromLocal);
  RunOnAudioAndWait<int>([&] {
    if (incoming) {
      audioService->AcquireVirtualDevice(DeviceType::Render);
      engineService->Initialize(false, model_dir, logDirectory, "");
    } else {
      engineService->StopPipeline(false);
      audioService->ReleaseVirtualDevice(DeviceType::Render);
    }
    audioService->SetVirtualDevicesDefault(autoConfiguration, incoming);
    engineService->SetAgcEnabled(appConfig.isVolumeOptimizationEnabled);
    if (!engineService->SetVoicePersonalisationFeature(appConfig.isVoicePersonalisationEnabled))
      appConfig.isVoicePersonalisationEnabled = false;
    // Only an enrolment kept in the local preferences (its upload failed) is sent again, with
    // its own model version, and only while it belongs to the engine's speaker model. Clearing
    // an outdated one is the sign-in's: the heartbeat never refreshes the cached preferences.
    if (fromLocal && !StoredEnrollmentOutdated(stored)) UploadLocalEnrollment(stored);
    audioService->SetVolumeControlMode(appConfig.isVolumeChangeEnabled);
    return 0;
  });
  if (response.isLoginExpired || response.isDisabled) {
    spdlog::info("HandleHeartBeatEvent: isLoginExpired:{} isDisabled:{} deactivating..", response.isLoginExpired,
                 response.isDisabled);
    DeactivationRequest request;
    request.loginExpired = response.isLoginExpired;
    request.userDisabled = response.isDisabled;
    PostToIo([this, request] { agentService->DeactivateUser(request); });
  }
  const AutoUpdateInfo update = appConfig.autoUpdate;
  PostToIo([this, update] { HandleAutoUpdateConfigChange(update); });
  if (heartbeat_callback) {
    HeartbeatEventData data;
    data.isSynthesisToggleAbilityEnabled = appConfig.isSynthesisToggleAbilityEnabled.value_or(true);
    data.isIncomingSynthesisAbilityEnabled = incoming;
    data.requestedSynthState = appConfig.requestedSynthState;
    data.requestedIncomingSynthState = appConfig.requestedIncomingSynthState;
    data.isWidgetEnabled = appConfig.widgetConfiguration.isWidgetEnabled;
    data.isWidgetCloseable = appConfig.widgetConfiguration.isWidgetCloseable;
    data.isVoicePersonalisationEnabled = appConfig.isVoicePersonalisationEnabled;
    RaiseCallback("heartbeat_callback", [&] { heartbeat_callback(data); });
  }
}

std::string SdkImpl::AutoUpdateJson(const AutoUpdateEventData& offer) {
  nlohmann::json j = {
      {"is_enabled", offer.is_enabled},
      {"version", offer.version},
      {"last_modified_time", offer.last_modified_time},
      // Its query is the download's signature: the log keeps the address only.
      {"download_url", StringUtils::WithoutUrlQuery(offer.download_url)},
      {"sha_256_hash", offer.sha_256_hash},
      {"force_update_days", offer.force_update_days},
      {"network_throttling_speed_in_kbps", offer.network_throttling_speed_in_kbps},
      {"update_start_time", offer.update_start_time},
      {"update_end_time", offer.update_end_time},
  };
  return j.dump();
}

void SdkImpl::HandleAutoUpdateConfigChange(const AutoUpdateInfo& info) {
  static constexpr const char* kName = "HandleAutoUpdateConfigChange";
  if (!auto_update_callback) {
    spdlog::debug("{}: Callback not set, skip AutoUpdateConfig changes", kName);
    return;
  }
  const bool changed = info.latestVersion != autoUpdateEventData.version ||
                       info.lastModifiedTime != autoUpdateEventData.last_modified_time;
  // Details are fetched again also when the cached ones belong to another version (taken while
  // updates were disabled), so version and download never come from different releases.
  const bool detailsStale = info.latestVersion != offerDetailsVersion_;
  if (info.isEnabled && !info.latestVersion.empty() && (changed || detailsStale)) {
    const AutoUpdateEventData offer = agentService->SubmitVersionDetails(info.latestVersion);
    if (offer.version.empty() || offer.download_url.empty() || offer.update_start_time.empty() ||
        offer.update_end_time.empty()) {
      spdlog::warn("{}: Invalid response", kName);
      return;
    }
    autoUpdateEventData = offer;
    offerDetailsVersion_ = info.latestVersion;
  }
  autoUpdateEventData.is_enabled = info.isEnabled;
  autoUpdateEventData.version = info.latestVersion;
  autoUpdateEventData.last_modified_time = info.lastModifiedTime;
  spdlog::info("{}: {}", kName, AutoUpdateJson(autoUpdateEventData));
  const AutoUpdateEventData copy = autoUpdateEventData;
  RaiseCallback("auto_update_callback", [&] { auto_update_callback(copy); });
}

void SdkImpl::HandleScreenLockEvent(bool locked) {
  spdlog::debug("HandleScreenLockEvent locked:{}", locked);
  telemetryService->ScreenLockChanged(locked);
  if (!locked && auto_update_callback) {
    AutoUpdateEventData unlock;
    unlock.isScreenUnlockEvent = true;
    RaiseCallback("auto_update_callback", [&] { auto_update_callback(unlock); });
  }
}

void SdkImpl::HandleSystemPerformanceInfo(const SystemPerformanceInfo& info) {
  telemetryService->PerformanceReport(info, false);
}

void SdkImpl::HandleAudioSessionChanged(const AudioSessionDetails& details, size_t usageCount) {
  const auto& mic = engineService->StoredRequest(true);
  telemetryService->AudioSessionStateChanged(details.processName, details.state, mic ? mic->enabled : false,
                                             audioService->GetCurrentHeadset(),
                                             audioService->GetDefaultDeviceName(DeviceType::Capture));
  if (details.state == AudioDeviceState::Active) AutoSpeakerEnrollment();
  if (audio_session_callback) {
    AudioSessionEventData data;
    data.type = details.isMic ? DeviceType::Capture : DeviceType::Render;
    data.inUse = usageCount != 0;
    RaiseOnIo("audio_session_callback", [this, data] { audio_session_callback(data); });
  }
}

// ---------------------------------------------------------------------------------------------
// Speaker enrolment

SpeakerEnrollmentResult SdkImpl::StartSpeakerEnrollment(const std::string& deviceId, VoicePersonalisationType type) {
  // The checks read state the audio thread writes, so they run there too.
  return RunOnAudioAndWait<SpeakerEnrollmentResult>(
      [this, deviceId, type] {
        if (engineService->OngoingEnrollment() && type == VoicePersonalisationType::Auto) {
          spdlog::error("SpeakerEnrollment: Manual personalisation is ongoing, blocking auto personalisation");
          return SpeakerEnrollmentResult::Error;
        }
        if (engineService->ActivatedProductType() != ProductType::AT) {
          spdlog::error("SpeakerEnrollment: Not supported for current product type:{}",
                        GetEnumName(engineService->ActivatedProductType()));
          return SpeakerEnrollmentResult::Error;
        }
        if (!engineService->GetVoicePersonalisationFeature()) {
          spdlog::error("SpeakerEnrollment: Voice Personalisation feature is disabled");
          return SpeakerEnrollmentResult::Error;
        }
        engineService->BeginEnrollment(type);
        SpeakerEnrollmentResult result = SpeakerEnrollmentResult::Error;
        try {
          result = audioService->StartAudioRecorder(deviceId);
          if (result == SpeakerEnrollmentResult::DeviceNotFound) {
            spdlog::info("SpeakerEnrollment: Device not found, resetting pipelines");
            engineService->RestartPipelines();
            result = audioService->StartAudioRecorder(deviceId);
          }
        } catch (...) {
          engineService->EndEnrollment();
          throw;
        }
        // An automatic start that failed has no timer to end it: it must not stay "under way".
        if (result != SpeakerEnrollmentResult::Success && type == VoicePersonalisationType::Auto)
          engineService->EndEnrollment();
        return result;
      },
      SpeakerEnrollmentResult::Error);
}

void SdkImpl::StopSpeakerEnrollment(VoicePersonalisationType type) {
  if (!engineService->OngoingEnrollment() || *engineService->OngoingEnrollment() != type) {
    spdlog::error("StopSpeakerEnrollment: cannot stop as ongoing personalisation type is different");
    return;
  }
  VoicePersonalisationResult outcome{SpeakerEnrollmentResult::Error, type};
  try {
    RecordedAudio recording = audioService->StopAudioRecorder();
    if (recording.ok) {
      std::string reason;
      SpeakerEmbeddingInfo info = engineService->GetSpeakerEmbedding(recording.samples, recording.channelCount, reason);
      if (info.isValid) {
        spdlog::info("SpeakerEnrollment: embedding extracted successfully, type:{}", GetEnumName(type));
        PostToAudio([this, type, info] { SaveSpeakerEmbedding(type, info); });
        telemetryService->VoicePersonalisationChanged("Set", std::string(GetEnumName(type)), "", recording.deviceName,
                                                      engineService->GetSpeakerEmbeddingModelVersion());
        outcome.result = SpeakerEnrollmentResult::Success;
      } else {
        spdlog::error("SpeakerEnrollment: embedding validation failed");
        telemetryService->VoicePersonalisationChanged("Failed", std::string(GetEnumName(type)), reason,
                                                      recording.deviceName,
                                                      engineService->GetSpeakerEmbeddingModelVersion());
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("StopSpeakerEnrollment: {}", e.what());
    outcome.result = SpeakerEnrollmentResult::Error;
  }
  engineService->EndEnrollment();
  if (voice_personalisation_callback)
    RaiseOnIo("voice_personalisation_callback", [this, outcome] { voice_personalisation_callback(outcome); });
}

void SdkImpl::SaveSpeakerEmbedding(VoicePersonalisationType type, const SpeakerEmbeddingInfo& info) {
  if (type == VoicePersonalisationType::Manual) engineService->ApplySpeakerEmbedding(info);
  if (const auto* values = std::get_if<std::vector<float>>(&info.speaker)) {
    const std::string text = SpeakerEmbeddingToBase64(*values);
    if (text.empty()) {
      spdlog::error("SpeakerEnrollment: Failed to encode embedding, not updating preference");
    } else {
      const std::string version = engineService->GetSpeakerEmbeddingModelVersion();
      PostToIo([this, text, version] { UpdateSpeakerEnrollmentPreference(text, version); });
    }
  }
}

void SdkImpl::UpdateSpeakerEnrollmentPreference(const std::string& embeddingText, const std::string& modelVersion) {
  PreferenceUpdateRequest request;
  request.preferenceName = "SpeakerEnrollment";
  request.updatedBy = "user";
  if (embeddingText.empty()) {
    request.newValue = nlohmann::json(nullptr);
  } else {
    request.newValue = nlohmann::json{
        {"speakerEmbedding", embeddingText},
        {"speakerEmbeddingModelVersion", modelVersion},
        {"enabledAt", TimeUtils::NowIsoUtc()},
    };
  }
  agentService->UpdatePreferences(request);
}

void SdkImpl::AutoSpeakerEnrollment() {
  if (engineService->SpeakerEmbeddingSet()) return;
  const auto& mic = engineService->StoredRequest(true);
  if (!mic) {
    spdlog::warn("AutoSpeakerEnrollment: Unable to get mic engine state");
    return;
  }
  if (StartSpeakerEnrollment(mic->deviceId, VoicePersonalisationType::Auto) != SpeakerEnrollmentResult::Success)
    return;
  auto timer = std::make_shared<asio::steady_timer>(audioContext, autoEnrollmentDuration_);
  timer->async_wait([this, timer](const std::error_code& ec) {
    if (ec) return;
    RunOnAudio([this] { StopSpeakerEnrollment(VoicePersonalisationType::Auto); });
  });
}

// ---------------------------------------------------------------------------------------------
// Creation

namespace {

// What the host's pointer does when its last copy goes. The SDK's destructor stops and joins
// the I/O thread, and the I/O context must outlive that thread's run(): a host that lets the
// last copy go inside a callback (on the I/O thread) has the SDK destroyed on a short-lived
// thread of its own instead, once the callback has returned to the I/O thread's loop.
struct ReleaseOffIoThread {
  std::shared_ptr<SdkImpl> sdk;

  void operator()(void*) {
    if (!sdk || !sdk->OnIoThread()) {
      sdk.reset();
      return;
    }
    // Held by a plain pointer, so that a thread that cannot start destroys nothing here.
    auto* last = new std::shared_ptr<SdkImpl>(std::move(sdk));
    try {
      std::thread([last] { delete last; }).detach();
    } catch (const std::system_error& e) {
      // Destroying it here would free the context under the running loop: it is left alive.
      spdlog::error("SdkImpl: released on its I/O thread and no thread to destroy it: {}", e.what());
    }
  }
};

template <typename Interface>
std::shared_ptr<Interface> CreateSdk(const AppInitParams& params) {
  auto sdk = std::make_shared<SdkImpl>(params);
  sdk->Initialize();
  Interface* host = sdk.get();
  return std::shared_ptr<Interface>(host, ReleaseOffIoThread{std::move(sdk)});
}

}  // namespace

std::shared_ptr<IVaderAppSdk> CreateVaderAppSdk(const AppInitParams& params) { return CreateSdk<IVaderAppSdk>(params); }

std::shared_ptr<IVaderSdk> CreateVaderSdk(const InitParams& params) {
  return CreateSdk<IVaderSdk>(ToAppInitParams(params));
}

}  // namespace vader
