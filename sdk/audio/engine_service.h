#pragma once
// The SDK's service that owns the two conversion pipelines (0 microphone, 1 speaker): it turns
// a synthesis request into device, model, output-mode and start/stop calls on one pipeline and
// reports what changed; restarts a pipeline whose device came back; applies speaker
// embeddings; samples the load every 2 s.
//
// Threads: every operation runs on the SDK's audio thread (or on the host's thread at start-up,
// before that thread runs); the timers' handlers run there too. HandleStreamFinished is the
// one entry called from an audio thread: it only arms a new timer. No lock of its own.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "infer_core/engine_interfaces.h"
#include "platform/pulse_client.h"
#include "sdk/audio/device_manager.h"
#include "sdk/audio/model_discovery.h"
#include "sdk/audio/perf_sampler.h"
#include "sdk/audio/service_clock.h"
#include "sdk/audio/voice_personalisation.h"
#include "sdk/core/service.h"
#include "sdk/core/vader_sdk.h"

namespace vader {

// What the engine service needs of one conversion pipeline (the converter engine). Control
// calls come from the SDK's audio thread; the pipeline runs its own audio threads.
class IConversionPipeline {
 public:
  virtual ~IConversionPipeline() = default;
  // Effective on the first call only.
  virtual void Initialize(const std::string& modelsDir, const std::string& logsDir, int32_t capSizeMs) = 0;
  // Throws when the model cannot be loaded. Both pointers may be null.
  virtual void LoadModel(const std::string& modelFile, const std::string& modelKey, int32_t procBufMs,
                         const SpeakerEmbeddingInfo* speaker, const ModelConfigOverride* override) = 0;
  // Refused (throws) while running.
  virtual void UseInputDevice(const std::string& deviceId) = 0;
  virtual void UseOutputDevice(const std::string& deviceId) = 0;
  virtual void EnableSynthesis(bool enabled) = 0;
  virtual void SetAgcEnabled(bool enabled) = 0;
  // Throws only when already running; any other failure leaves IsRunning false.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() = 0;
  // The input device's id when input is true, else the output device's.
  virtual std::string GetDeviceId(bool input) = 0;
  // Frames dropped since the previous call.
  virtual uint32_t TakeFrameDropCount() = 0;
  // Keeps what the pipeline's start brings up (the sound system's client library) up until
  // the returned token goes, so a restart (a stop, then a start) does not tear it down and
  // set it up again in between. Null when there is nothing to keep.
  virtual std::shared_ptr<void> HoldAudioSystem() { return nullptr; }
};

// Called by a pipeline on an audio thread when a device stream ended: the device's type and id.
using StreamFinishedHandler = std::function<void(DeviceType type, const std::string& deviceId)>;
using PipelineFactory = std::function<std::unique_ptr<IConversionPipeline>(bool isMic, StreamFinishedHandler)>;

// Bits of EngineService::Synthesis's result.
enum SynthesisChangeMask : int32_t {
  kSynthesisEnableChanged = 1,
  kSynthesisVoiceChanged = 2,
  kSynthesisDeviceChanged = 4,
  kSynthesisProductChanged = 8,
};

class EngineService : public IService {
 public:
  using GetDevicesFunction = std::function<std::vector<AudioDevice>()>;
  using PerformanceCallback = std::function<void(SystemPerformanceInfo)>;

  struct Options {
    // The sound server of the default pipelines: the SDK passes the one it chose.
    platform::PulseConnector pulse;
    PipelineFactory makePipeline;  // default: ConverterEnginePipelines(pulse)
    std::shared_ptr<IServiceClock> clock;
    std::shared_ptr<ICpuTimesSource> cpuTimes;
    VoicePersonalisation::ExtractorFactory makeExtractor;
  };

  // The frame of the accent-translation model on the microphone: longer frames give that
  // model the context it needs; the noise models run on shorter ones for less delay.
  static constexpr int32_t kAtFrameMs = 100;
  static constexpr int32_t kDefaultFrameMs = 50;
  // Device block length of both pipelines.
  static constexpr int32_t kCaptureBlockMs = 20;
  // A device that vanished usually comes back within a few hundred milliseconds (a USB
  // re-enumeration, a server restart); the restart waits that long before looking.
  static constexpr std::chrono::milliseconds kRestartDelay{500};
  static constexpr std::chrono::milliseconds kPerfPeriod{PerfSampler::kSamplePeriodMs};

  EngineService(asio::io_context& ioContext, GetDevicesFunction getDevices, PerformanceCallback performanceCallback,
                Options options = {});
  ~EngineService() override;
  EngineService(const EngineService&) = delete;
  EngineService& operator=(const EngineService&) = delete;

  bool Initialize(bool isMic, const std::string& modelsDir, const std::string& logsDir, const std::string& configDir);
  int32_t Synthesis(const SynthesisParams& params);
  void SetActivateProductType(ProductType type);
  void SetInUseProductType(bool isMic, ProductType type);
  bool ModelUsageAllowed(bool isMic, ProductType type);
  void SetModelParams(bool isMic, const std::optional<ModelParams>& selection);
  std::string GetModelKey(bool isMic);
  std::string GetVoiceKey(VoiceType gender, bool isMic);
  std::string GetModelVersion();
  void Start(bool isMic);
  void StopPipeline(bool isMic);
  void StopPipelines();
  void SetAgcEnabled(bool enabled);

  // Restart after a lost device.
  void HandleStreamFinished(DeviceType type, const std::string& deviceId);
  void RestartEngine(DeviceType type, const std::string& deviceId);
  void RestartPipeline(IConversionPipeline* pipeline);
  void RestartPipelines();

  // Personalisation.
  bool ApplySpeakerEmbedding(const SpeakerEmbeddingInfo& info);
  SpeakerEmbeddingInfo GetSpeakerEmbedding(std::vector<float>& samples, int32_t channelCount, std::string& reason);
  std::string GetSpeakerEmbeddingModelVersion();
  // Values in an embedding of the speaker model (loads it on first use); 0 when there is none.
  size_t GetSpeakerEmbeddingSize();
  bool SetVoicePersonalisationFeature(bool enabled);
  bool GetVoicePersonalisationFeature() const { return voicePersonalisationFeature; }
  // Keeps the embedding the next accent-translation load of the microphone uses, without
  // loading anything now; afterwards SpeakerEmbeddingSet() is true, even for an invalid
  // (empty) embedding: the agent's stored enrolment was looked at.
  void StoreSpeakerEmbedding(const SpeakerEmbeddingInfo& info);
  // Back to no embedding and nothing looked at (a sign-out, a refused stored embedding).
  void ClearSpeakerEmbedding();
  bool SpeakerEmbeddingSet() const { return speakerEmbeddingSet; }
  const SpeakerEmbeddingInfo& StoredSpeakerEmbedding() const { return speakerEmbedding; }
  // The enrolment recording under way, if any; one at a time.
  void BeginEnrollment(VoicePersonalisationType type) { ongoingEnrollment = type; }
  void EndEnrollment() { ongoingEnrollment.reset(); }
  const std::optional<VoicePersonalisationType>& OngoingEnrollment() const { return ongoingEnrollment; }

  // The 2 s tick.
  void OnPerfTimer();

  // Read by tests and the facade.
  IConversionPipeline* Pipeline(bool isMic) { return converterEngines[isMic ? 0 : 1].get(); }
  const std::optional<SynthesisParams>& StoredRequest(bool isMic) const { return synthesisParams[isMic ? 0 : 1]; }
  ProductType InUseProductType(bool isMic) const { return inUseProductType[isMic ? 0 : 1]; }
  ProductType ActivatedProductType() const { return activatedProductType; }
  PerfSampler* Sampler() { return perfSampler.get(); }

 private:
  static int Index(bool isMic) { return isMic ? 0 : 1; }
  int32_t FrameMs(bool isMic) const;
  // Loads the pipeline's selected model; false (logged) when the load threw.
  bool LoadSelectedModel(bool isMic, VoiceType gender, const SpeakerEmbeddingInfo& speaker, ProductType product,
                         const char* operation);
  void ArmPerfTimer();

  asio::io_context& ioContext;
  std::unique_ptr<IConversionPipeline> converterEngines[2];
  std::optional<SynthesisParams> synthesisParams[2];
  // The stored request's model load or start failed: the next request retries them even
  // when it changes nothing.
  bool loadPending[2] = {false, false};
  bool startPending[2] = {false, false};
  ProductType inUseProductType[2] = {ProductType::Unknown, ProductType::Unknown};
  ProductType activatedProductType = ProductType::Unknown;
  std::unique_ptr<ModelDiscovery> modelDiscovery;
  std::optional<ModelParams> modelParams[2];
  GetDevicesFunction getDevices;
  PerformanceCallback performanceCallback;
  std::shared_ptr<IServiceClock> clock;
  std::shared_ptr<IServiceTimer> perfTimer;
  std::unique_ptr<PerfSampler> perfSampler;
  std::unique_ptr<VoicePersonalisation> voicePersonalisation;
  bool voicePersonalisationFeature = false;
  bool speakerEmbeddingSet = false;
  SpeakerEmbeddingInfo speakerEmbedding{std::vector<float>{}, false};
  std::optional<VoicePersonalisationType> ongoingEnrollment;
  PipelineFactory makePipeline;
  std::shared_ptr<ICpuTimesSource> cpuTimes;
  VoicePersonalisation::ExtractorFactory makeExtractor;
};

}  // namespace vader
