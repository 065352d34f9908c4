/*
 * Wraps a ConverterEngine so that it can be used through the IConversionPipeline interface, and
 * supplies the factory that builds such wrappers. Calls go straight through on the caller's thread
 * with no added locking, and the engine's exceptions reach the caller unchanged.
 */
#include "sdk/audio/converter_engine_pipeline.h"

#include "sdk/audio/converter_engine.h"

namespace vader {
namespace {

// Forwards every control call; the engine's own thread rules hold.
class ConverterEnginePipeline final : public IConversionPipeline {
 public:
  ConverterEnginePipeline(bool isMic, platform::PulseConnector connector, StreamFinishedHandler onFinished)
      : engine_(isMic, std::move(connector),
                [onFinished = std::move(onFinished)](DeviceType type, std::string deviceId) {
                  // The engine sees this lambda as a non-empty callback even when the handler is
                  // empty, so the emptiness test has to be here. It runs on the thread that
                  // reports the stream's end.
                  if (onFinished) onFinished(type, deviceId);
                }) {}
  void Initialize(const std::string& modelsDir, const std::string& logsDir, int32_t capSizeMs) override {
    engine_.Initialize(modelsDir, logsDir, capSizeMs);
  }
  void LoadModel(const std::string& modelFile, const std::string& modelKey, int32_t procBufMs,
                 const SpeakerEmbeddingInfo* speaker, const ModelConfigOverride* override) override {
    engine_.LoadModel(modelFile, modelKey, procBufMs, speaker, override);
  }
  void UseInputDevice(const std::string& deviceId) override { engine_.UseInputDevice(deviceId); }
  void UseOutputDevice(const std::string& deviceId) override { engine_.UseOutputDevice(deviceId); }
  void EnableSynthesis(bool enabled) override { engine_.EnableSynthesis(enabled); }
  void SetAgcEnabled(bool enabled) override { engine_.SetAgcEnabled(enabled); }
  void Start() override { engine_.Start(); }
  void Stop() override { engine_.Stop(); }
  bool IsRunning() override { return engine_.IsRunning(); }
  std::string GetDeviceId(bool input) override { return engine_.GetDeviceId(input); }
  uint32_t TakeFrameDropCount() override { return engine_.TakeFrameDropCount(); }
  // Static in the engine: the token belongs to no pipeline and may outlive this one.
  std::shared_ptr<void> HoldAudioSystem() override { return ConverterEngine::HoldPortAudio(); }

 private:
  ConverterEngine engine_;
};

}  // namespace

PipelineFactory ConverterEnginePipelines(platform::PulseConnector connector) {
  return [connector = std::move(connector)](bool isMic, StreamFinishedHandler onFinished)
             -> std::unique_ptr<IConversionPipeline> {
    // The connector is copied, not moved, because one factory can be called repeatedly, for
    // instance once per direction.
    return std::make_unique<ConverterEnginePipeline>(isMic, connector, std::move(onFinished));
  };
}

}  // namespace vader
