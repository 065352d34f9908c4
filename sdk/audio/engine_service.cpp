/*
 * Turns playback and recording requests into calls on two conversion pipelines, held in slot 0 for
 * the microphone and slot 1 for the speaker. Initialize must run for a side before Synthesis has
 * an effect there; it builds the shared model lookup once and one pipeline per side. Synthesis
 * compares a request with the one stored for that side, stops, reconfigures and starts only as far
 * as the difference demands, then stores the request for the next comparison. Model choice and
 * model load are separate steps: SetInUseProductType fills modelParams, and LoadSelectedModel
 * later reads file, key and frame length from that state. Lost devices come back through a delayed
 * restart that leaves the stored request alone.
 */
#include "sdk/audio/engine_service.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "sdk/audio/converter_engine_pipeline.h"

namespace vader {
namespace {

// Every model query of this service asks for the base accent in the US region.
constexpr int32_t kAccentBase = static_cast<int32_t>(ModelAccent::BASE);
constexpr int32_t kRegionUs = static_cast<int32_t>(ModelAccent::US);

}  // namespace

// Members are initialised in declaration order, so clock must stay declared before perfTimer,
// which is made from it. An empty clock or makePipeline falls back to the steady clock and to the
// converter engine on options.pulse.
EngineService::EngineService(asio::io_context& ioContext_, GetDevicesFunction getDevices_,
                             PerformanceCallback performanceCallback_, Options options)
    : ioContext(ioContext_),
      getDevices(std::move(getDevices_)),
      performanceCallback(std::move(performanceCallback_)),
      clock(options.clock ? std::move(options.clock) : SteadyServiceClock()),
      perfTimer(clock->MakeTimer(ioContext_)),
      makePipeline(options.makePipeline ? std::move(options.makePipeline) : ConverterEnginePipelines(options.pulse)),
      cpuTimes(std::move(options.cpuTimes)),
      makeExtractor(std::move(options.makeExtractor)) {}

// Pipelines stop before the timer and the helpers go, so the objects that the requests used
// outlive the running streams.
EngineService::~EngineService() {
  StopPipelines();
  perfTimer->Cancel();
  voicePersonalisation.reset();
  perfSampler.reset();
  modelDiscovery.reset();
  // The pipelines go last (member order): they hold a callback into this service.
}

// Called once per side. The null checks make the shared objects on the first call and reuse them
// on the second, so the directories of a later call matter only for what does not exist yet.
bool EngineService::Initialize(bool isMic, const std::string& modelsDir, const std::string& logsDir,
                               const std::string& configDir) {
  if (!modelDiscovery) {
    modelDiscovery = std::make_unique<ModelDiscovery>(modelsDir, configDir);
    if (!modelDiscovery->FetchModels()) {
      spdlog::error("EngineService::Initialize: Failed to fetch models from: {}", modelsDir);
      return false;
    }
  }
  if (!voicePersonalisation) {
    voicePersonalisation = std::make_unique<VoicePersonalisation>(modelsDir, logsDir, makeExtractor);
  }
  const int i = Index(isMic);
  if (!converterEngines[i]) {
    if (!makePipeline) {
      spdlog::error("EngineService::Initialize: no conversion pipeline available");
      return false;
    }
    // The pipeline calls this from an audio thread, so it may only reach HandleStreamFinished,
    // which arms a timer and leaves the real work to the io context.
    converterEngines[i] = makePipeline(isMic, [this](DeviceType type, const std::string& deviceId) {
      HandleStreamFinished(type, deviceId);
    });
    converterEngines[i]->Initialize(modelsDir, logsDir, kCaptureBlockMs);
    // Preselects the noise model without loading it. The first Synthesis finds no stored request
    // and does the load. The lookup takes a speaker flag, hence the negated isMic here and in the
    // other queries.
    SetModelParams(isMic, modelDiscovery->GetBestModel(ProductType::NC, !isMic, kAccentBase, kRegionUs));
  }
  if (!perfSampler && performanceCallback) {
    perfSampler = std::make_unique<PerfSampler>(cpuTimes);
    ArmPerfTimer();
  }
  return true;
}

// Each wait covers one tick and the handler arms the next one after its work, so ticks cannot
// overlap.
void EngineService::ArmPerfTimer() {
  perfTimer->Wait(kPerfPeriod, [this] {
    OnPerfTimer();
    ArmPerfTimer();
  });
}

void EngineService::OnPerfTimer() {
  // Leaving before the drop counters are read matters: reading resets them, so drops seen on a
  // tick without a sample stay counted for a later one.
  if (!perfSampler || !perfSampler->Sample()) return;
  const uint32_t micDrops = converterEngines[0] ? converterEngines[0]->TakeFrameDropCount() : 0;
  const uint32_t speakerDrops = converterEngines[1] ? converterEngines[1]->TakeFrameDropCount() : 0;
  // Only ticks with losses are reported: 3 microphone drops and 0 speaker drops give a report, 0
  // and 0 give none.
  if (micDrops == 0 && speakerDrops == 0) return;
  if (performanceCallback) {
    performanceCallback(perfSampler->GetSystemPerformanceInfo(static_cast<int32_t>(micDrops),
                                                              static_cast<int32_t>(speakerDrops)));
  }
}

// AT is confined to the microphone, and there only while the activated product is not NC. An
// activated product of Unknown therefore passes. Every other product is accepted on both sides.
bool EngineService::ModelUsageAllowed(bool isMic, ProductType type) {
  if (type != ProductType::AT) return true;
  if (isMic && activatedProductType != ProductType::NC) return true;
  spdlog::warn("EngineService::ModelUsageAllowed: do not allow to set AT model for NC user/speaker pipeline");
  return false;
}

// A refused product leaves both the in-use type and the selected model as they were. An accepted
// one changes the selection only; the pipeline keeps its loaded model until LoadSelectedModel
// runs.
void EngineService::SetInUseProductType(bool isMic, ProductType type) {
  if (!ModelUsageAllowed(isMic, type)) return;
  inUseProductType[Index(isMic)] = type;
  SetModelParams(isMic, modelDiscovery ? modelDiscovery->GetBestModel(type, !isMic, kAccentBase, kRegionUs)
                                       : std::optional<ModelParams>{});
  spdlog::info("EngineService::SetInUseProductType:{} isMic:{}", GetEnumName(type), isMic);
}

void EngineService::SetActivateProductType(ProductType type) {
  if (type == activatedProductType) {
    spdlog::debug("EngineService::SetActivateProductType: Already set to {}", GetEnumName(type));
    return;
  }
  spdlog::info("EngineService::SetActivateProductType: {}", GetEnumName(type));
  // Must be set before the calls below, because ModelUsageAllowed reads it. Going from NC to AT,
  // the old value would make the microphone refuse AT.
  activatedProductType = type;
  SetInUseProductType(true, type);
  // The speaker side gets NC whatever product was activated.
  SetInUseProductType(false, ProductType::NC);
}

void EngineService::SetModelParams(bool isMic, const std::optional<ModelParams>& selection) {
  modelParams[Index(isMic)] = selection;
}

std::string EngineService::GetModelKey(bool isMic) {
  const auto& selected = modelParams[Index(isMic)];
  return selected ? selected->fileName : "unknown";
}

// Any gender other than Masculine gets the feminine key; without a selected model the answer is
// "unknown".
std::string EngineService::GetVoiceKey(VoiceType gender, bool isMic) {
  const auto& selected = modelParams[Index(isMic)];
  if (!selected) return "unknown";
  return gender == VoiceType::Masculine ? selected->masculineKey : selected->feminineKey;
}

// Reports the best microphone model for the activated product, looked up afresh, which need not be
// the model a pipeline has loaded.
std::string EngineService::GetModelVersion() {
  if (activatedProductType == ProductType::Unknown) {
    spdlog::info("{}: product_type is unknown", "GetModelVersion");
    return "unknown";
  }
  const auto best = modelDiscovery ? modelDiscovery->GetBestModel(activatedProductType, false, kAccentBase, kRegionUs)
                                   : std::optional<ModelParams>{};
  if (!best) {
    spdlog::error("{}: model_params is not found", "GetModelVersion");
    return "unknown";
  }
  return best->version.text;
}

// Reads the in-use type, not the request, so SetInUseProductType has to run before a load. AT on
// the microphone gives 100 ms; the speaker gives 50 ms in every case.
int32_t EngineService::FrameMs(bool isMic) const {
  return isMic && inUseProductType[0] == ProductType::AT ? kAtFrameMs : kDefaultFrameMs;
}

// The side's pipeline must exist; both callers check that first. The product argument picks only
// the config override, while file and voice key come from the stored selection. Exceptions end
// here as false, which the callers turn into loadPending.
bool EngineService::LoadSelectedModel(bool isMic, VoiceType gender, const SpeakerEmbeddingInfo& speaker,
                                      ProductType product, const char* operation) {
  try {
    const ModelConfigOverride* override = modelDiscovery ? modelDiscovery->GetModelConfigOverride(product) : nullptr;
    converterEngines[Index(isMic)]->LoadModel(GetModelKey(isMic), GetVoiceKey(gender, isMic), FrameMs(isMic), &speaker,
                                              override);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("{}: Failed to load model exception: '{}'", operation, e.what());
    return false;
  }
}

// Works in a fixed order: compute the change mask, stop if the device or product changed, set the
// device, load the model, set the output mode, start, and store the request. The result tells the
// caller which parts differed, not whether they succeeded; failures are kept in loadPending and
// startPending. Without a pipeline it returns 0 and stores nothing.
int32_t EngineService::Synthesis(const SynthesisParams& params) {
  const bool isMic = params.isMic;
  const int i = Index(isMic);
  IConversionPipeline* engine = converterEngines[i].get();
  if (engine == nullptr) return 0;

  int32_t mask = 0;
  const std::optional<SynthesisParams>& stored = synthesisParams[i];
  if (!stored) {
    // The first request, or the first after StopPipeline, counts as changed in every respect: 1 +
    // 2 + 4 + 8 = 15. That forces a full setup.
    mask = kSynthesisEnableChanged | kSynthesisVoiceChanged | kSynthesisDeviceChanged | kSynthesisProductChanged;
  } else {
    // Bits add up: a request that turns conversion off and names another device gives 1 + 4 = 5.
    if (params.enabled != stored->enabled) mask |= kSynthesisEnableChanged;
    // Gender matters only while AT is in use on the microphone. The in-use type is still the
    // previous one here, so a switch from NC to AT with a new gender sets just the product bit,
    // which triggers the load anyway.
    if (params.gender != stored->gender && isMic && inUseProductType[0] == ProductType::AT) mask |= kSynthesisVoiceChanged;
    if (params.deviceId != stored->deviceId) mask |= kSynthesisDeviceChanged;
    if (params.productType != stored->productType && ModelUsageAllowed(isMic, params.productType)) {
      mask |= kSynthesisProductChanged;
    }
  }
  spdlog::info("EngineService::Synthesis enable:{} device:{} gender:{} context:{} model:{} change_mask:{}, isMic:{}",
               params.enabled, params.deviceId, GetEnumName(params.gender), GetEnumName(params.context),
               GetEnumName(params.productType), mask, isMic);

  const bool deviceChanged = (mask & kSynthesisDeviceChanged) != 0;
  const bool productChanged = (mask & kSynthesisProductChanged) != 0;
  const bool voiceChanged = (mask & kSynthesisVoiceChanged) != 0;
  // A load or start of the stored request that failed is tried again by any request, also
  // one that changes nothing.
  const bool retryLoad = loadPending[i];
  // A pipeline that came up by another route since the failure needs no second start.
  const bool retryStart = startPending[i] && !engine->IsRunning();

  // A running pipeline that stops here starts again below: its audio system stays up.
  std::shared_ptr<void> hold;
  // UseInputDevice and UseOutputDevice throw on a running pipeline, so it has to stop first. A
  // change of gender alone skips this and loads into the pipeline as it stands.
  if (deviceChanged || productChanged) {
    synthesisParams[i].reset();
    if (engine->IsRunning()) {
      // Taken before Stop and held until this method returns, so the token spans the start further
      // down.
      hold = engine->HoldAudioSystem();
      engine->Stop();
    }
  }
  if (deviceChanged) {
    // The opposite side is restarted too, while this one is stopped; nothing happens if it is
    // absent or idle.
    RestartPipeline(converterEngines[isMic ? 1 : 0].get());
    try {
      if (isMic) engine->UseInputDevice(params.deviceId);
      else engine->UseOutputDevice(params.deviceId);
    } catch (const std::exception& e) {
      spdlog::error("EngineService::Synthesis: {}", e.what());
    }
  }
  // Without a retry or a change no load runs, and this starts as true so that loadPending ends up
  // clear.
  bool loaded = !retryLoad;
  if (voiceChanged || productChanged || retryLoad) {
    // Has to precede the load, which takes its model key and frame length from the state set here.
    SetInUseProductType(isMic, params.productType);
    // Only AT on the microphone gets the stored embedding; other loads pass an empty, invalid one.
    SpeakerEmbeddingInfo speaker{std::vector<float>{}, false};
    if (isMic && params.productType == ProductType::AT) speaker = speakerEmbedding;
    loaded = LoadSelectedModel(isMic, params.gender, speaker, params.productType, "Synthesis");
  }
  // A failed load leaves the pipeline's conversion off; once the retry loaded, the request's
  // setting is applied again, or conversion would stay off without anyone noticing.
  if ((mask & kSynthesisEnableChanged) != 0 || (retryLoad && loaded)) engine->EnableSynthesis(params.enabled);
  bool started = !retryStart;
  // The enabled flag plays no part: a request with conversion off still starts the pipeline, and
  // EnableSynthesis decides only whether it converts.
  if ((deviceChanged || productChanged || retryStart) && !params.deviceId.empty()) {
    Start(isMic);
    // Start logs exceptions instead of passing them on, so IsRunning is the only sign of success.
    started = engine->IsRunning();
  } else if (params.deviceId.empty()) {
    started = true;  // nothing to start
  }
  loadPending[i] = !loaded;
  startPending[i] = !started;
  // Stored even after a failed load or start. An identical request then yields mask 0, and the
  // pending flags are what make it try again.
  synthesisParams[i] = params;
  return mask;
}

void EngineService::Start(bool isMic) {
  IConversionPipeline* engine = converterEngines[Index(isMic)].get();
  // The pipeline throws when started twice, so a running one is left alone.
  if (engine == nullptr || engine->IsRunning()) return;
  try {
    engine->Start();
  } catch (const std::exception& e) {
    spdlog::error("EngineService::Start err = {}", e.what());
  }
}

void EngineService::StopPipeline(bool isMic) {
  const int i = Index(isMic);
  // Forgetting the request makes the next Synthesis a first one with mask 15. The pending flags
  // belong to that request and go with it.
  synthesisParams[i].reset();
  loadPending[i] = false;
  startPending[i] = false;
  IConversionPipeline* engine = converterEngines[i].get();
  if (engine != nullptr && engine->IsRunning()) engine->Stop();
}

void EngineService::StopPipelines() {
  StopPipeline(true);
  StopPipeline(false);
}

void EngineService::SetAgcEnabled(bool enabled) {
  if (converterEngines[0]) converterEngines[0]->SetAgcEnabled(enabled);
}

void EngineService::HandleStreamFinished(DeviceType type, const std::string& deviceId) {
  spdlog::info("EngineService::HandleStreamFinished: devType:{} devId:{}", static_cast<int32_t>(type), deviceId);
  // Every event has its own timer, kept alive by its handler: two events are two attempts.
  std::shared_ptr<IServiceTimer> timer = clock->MakeTimer(ioContext);
  // The handler owns a reference to its timer, and dropping it at the end lets the timer go. The
  // lambda is mutable for that reset.
  timer->Wait(kRestartDelay, [timer, self = this, type, deviceId]() mutable {
    self->RestartEngine(type, deviceId);
    timer.reset();
  });
}

// Runs 500 ms after the stream ended and checks the state anew, since much can change meanwhile.
// It restarts only if the pipeline still counts as running, still uses the same device, and that
// device is listed again. If the user moved from device A to B in between, the ids differ and
// nothing happens. A device still absent gets no further attempt from this event.
void EngineService::RestartEngine(DeviceType type, const std::string& deviceId) {
  const bool isMic = type == DeviceType::Capture;
  spdlog::info("EngineService::RestartEngine: isMic:{} devId:{}", isMic, deviceId);
  IConversionPipeline* engine = converterEngines[Index(isMic)].get();
  if (engine == nullptr || !engine->IsRunning()) {
    spdlog::debug("EngineService::HandleStreamFinished: Pipeline is not running, ignoring stream finished event");
    return;
  }
  if (engine->GetDeviceId(isMic) != deviceId) {
    spdlog::debug("EngineService::RestartEngine: Device ID has changed, don't restart");
    return;
  }
  const std::vector<AudioDevice> devices = getDevices ? getDevices() : std::vector<AudioDevice>{};
  for (const AudioDevice& device : devices) {
    if (device.deviceUid == deviceId) {
      RestartPipeline(engine);
      return;
    }
  }
  spdlog::debug("EngineService::HandleStreamFinished: Input device not found");
}

// Keeps device, model and stored request; only the streams are cycled. If Start throws, the error
// is logged and the pipeline is left as it is.
void EngineService::RestartPipeline(IConversionPipeline* pipeline) {
  if (pipeline == nullptr || !pipeline->IsRunning()) return;
  const std::shared_ptr<void> hold = pipeline->HoldAudioSystem();
  try {
    pipeline->Stop();
    pipeline->Start();
  } catch (const std::exception& e) {
    spdlog::error("EngineService Failed to restart pipeline: {}", e.what());
  }
}

void EngineService::RestartPipelines() {
  IConversionPipeline* mic = converterEngines[0].get();
  IConversionPipeline* speaker = converterEngines[1].get();
  // Both holds are taken while the pipelines still run, since the order below has both stopped at
  // one point.
  const std::shared_ptr<void> micHold = mic != nullptr && mic->IsRunning() ? mic->HoldAudioSystem() : nullptr;
  const std::shared_ptr<void> speakerHold =
      speaker != nullptr && speaker->IsRunning() ? speaker->HoldAudioSystem() : nullptr;
  // Remembers the speaker's state, because IsRunning no longer tells it after the stop. The
  // speaker stops first and starts last, so it is down for the whole microphone restart. A side
  // that was idle stays idle.
  bool speakerRan = false;
  if (speaker != nullptr && speaker->IsRunning()) {
    speaker->Stop();
    speakerRan = true;
  }
  if (mic != nullptr && mic->IsRunning()) {
    mic->Stop();
    mic->Start();
  }
  if (speakerRan) speaker->Start();
}

void EngineService::StoreSpeakerEmbedding(const SpeakerEmbeddingInfo& info) {
  speakerEmbeddingSet = true;
  speakerEmbedding = info;
}

void EngineService::ClearSpeakerEmbedding() {
  speakerEmbeddingSet = false;
  speakerEmbedding = SpeakerEmbeddingInfo{std::vector<float>{}, false};
}

// The embedding is stored before any check, so a false result still leaves it ready for the next
// AT load. True means that AT was the stored microphone request and a reload was attempted, even
// if that load failed.
bool EngineService::ApplySpeakerEmbedding(const SpeakerEmbeddingInfo& info) {
  StoreSpeakerEmbedding(info);
  if (!converterEngines[0]) {
    spdlog::error("{}: converter_engine is null", "ApplySpeakerEmbedding");
    return false;
  }
  const std::optional<SynthesisParams>& stored = synthesisParams[0];
  if (!stored || stored->productType != ProductType::AT) {
    spdlog::info("{}: Skipping setting embedding, not running AT", "ApplySpeakerEmbedding");
    return false;
  }
  // A failed reload is retried by the next request, with the embedding stored above.
  if (!LoadSelectedModel(stored->isMic, stored->gender, info, ProductType::AT, "ApplySpeakerEmbedding")) {
    loadPending[0] = true;
  }
  return true;
}

// Refuses when the feature is off or Initialize has not yet made the helper, in that order, with
// the cause in reason and an empty, invalid embedding as the result.
SpeakerEmbeddingInfo EngineService::GetSpeakerEmbedding(std::vector<float>& samples, int32_t channelCount,
                                                        std::string& reason) {
  if (!voicePersonalisationFeature) {
    spdlog::error("{}: Voice Personalisation is disabled", "GetSpeakerEmbedding");
    reason = "Personalisation Disabled";
    return SpeakerEmbeddingInfo{std::vector<float>{}, false};
  }
  if (!voicePersonalisation) {
    spdlog::error("{}: Voice Personalisation is not initialized", "GetSpeakerEmbedding");
    reason = "Personalisation Object Creation Failed";
    return SpeakerEmbeddingInfo{std::vector<float>{}, false};
  }
  return voicePersonalisation->GetSpeakerEmbedding(samples, channelCount, reason);
}

std::string EngineService::GetSpeakerEmbeddingModelVersion() {
  return voicePersonalisation ? voicePersonalisation->GetModelVersion() : "0.0";
}

size_t EngineService::GetSpeakerEmbeddingSize() {
  return voicePersonalisation ? voicePersonalisation->GetEmbeddingSize() : 0;
}

// The model check applies to switching off as well as on: without an AT model of at least 4.0 the
// flag keeps its value and the result is false. Exactly 4.0 passes.
bool EngineService::SetVoicePersonalisationFeature(bool enabled) {
  const auto best = modelDiscovery ? modelDiscovery->GetBestModel(ProductType::AT, false, kAccentBase, kRegionUs)
                                   : std::optional<ModelParams>{};
  if (!best || best->version < ModelVersion("4.0")) {
    spdlog::warn("SetVoicePersonalisationFeature: cannot enable personalisation, no supported AT model present");
    return false;
  }
  voicePersonalisationFeature = enabled;
  return true;
}

}  // namespace vader
