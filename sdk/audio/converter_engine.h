#pragma once
// One conversion pipeline: an input element, the local voice converter and an output
// element, plus the gain control on a physical microphone.
//   microphone pipeline (isMic):  PortAudioSource -> mono -> AGC -> converter -> IoctlAudioSink
//   speaker pipeline:             IoctlAudioSource -> converter -> PortAudioSink
// With synthesis on the output is the converted voice, otherwise the raw input passed
// through the converter's queues (resampled when the model's rates differ).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pulse_client.h"
#include "sdk/audio/agc_processor.h"
#include "sdk/audio/audio_element.h"
#include "sdk/audio/voice_converter_local.h"
#include "sdk/core/enums.h"

namespace vader {

// Threads:
//  - control (Initialize, LoadModel, UseInput/OutputDevice, EnableSynthesis, SetAgcEnabled,
//    Start, Stop, GetDeviceId, TakeFrameDropCount, HoldPortAudio and the release of its token,
//    the destructor): the SDK's audio thread, one at a time. Start and Stop wait for the
//    streams to open or close.
//  - ProcessRawInSamples: the input element's thread (PortAudio's capture thread or the
//    virtual-speaker reader); ProcessRawOutSamples: the output element's thread (the
//    virtual-microphone writer, which may wait up to 20 ms in the converter, or PortAudio's
//    playback thread, which never waits). They take no lock and allocate nothing; the flags
//    they read are atomics, so a change takes effect with the next block.
//  - OnStreamFinished: PortAudio's thread.
class ConverterEngine : public IStreamFinishedCallback {
 public:
  using StreamFinishedCallback = std::function<void(DeviceType, std::string)>;
  // Seams for tests; empty members mean the production choice.
  struct Factories {
    std::function<std::unique_ptr<IAudioElement>(AudioElementType)> element;  // GetAudioElement
    std::function<std::unique_ptr<IVoiceConverterBase>()> converter;          // VoiceConverterLocal
    // CreateAGCProcessor on the sound server
    std::function<std::unique_ptr<IAGCProcessor>(const std::string&, int32_t, int32_t)> agc;
  };

  // `connector` leads to the sound server the owner chose: the production elements and gain
  // control work on it, and a start without a device id picks the first of its devices.
  ConverterEngine(bool isMic, platform::PulseConnector connector, StreamFinishedCallback onFinished,
                  Factories factories = {});
  ~ConverterEngine() override;
  ConverterEngine(const ConverterEngine&) = delete;
  ConverterEngine& operator=(const ConverterEngine&) = delete;

  // Creates the converter; only the first call has an effect.
  void Initialize(const std::string& modelsDir, const std::string& logsDir, int32_t capSizeMs);
  // Loads a model and takes its rates; the converter's exceptions pass to the caller (the
  // rates, block sizes and synthesis-off then stay). A running pipeline whose rates change
  // is stopped and started again, so no buffer a callback uses is ever resized under it.
  void LoadModel(const std::string& modelFile, const std::string& modelKey, int32_t procBufMS,
                 const SpeakerEmbeddingInfo* info, const ModelConfigOverride* overrides);
  // AudioEngineException while running (the id is kept).
  void UseInputDevice(const std::string& deviceId);
  void UseOutputDevice(const std::string& deviceId);
  void EnableSynthesis(bool enabled);
  void SetAgcEnabled(bool enabled) { isAgcEnabled_ = enabled; }
  // AudioEngineException when already running; any other failure is logged, the pipeline
  // is stopped and IsRunning() tells.
  void Start();
  void Stop();
  bool IsRunning() const { return isRunning_; }
  std::string GetDeviceId(bool input);
  uint32_t TakeFrameDropCount();

  void OnStreamFinished(DeviceType type) override;

  // The stream callbacks: 0 to go on, 2 to abort; -1 from the output callback of the
  // microphone pipeline when no converted block came in time.
  int32_t ProcessRawInSamples(const float* block, unsigned long frames);
  int32_t ProcessRawOutSamples(float* block, unsigned long frames);

  // Playback reserve of the speaker pipeline: blocks held before the sound card starts or
  // resumes after running dry. Audio reaches the pipeline in bursts (the virtual speaker's
  // module writes 4096-byte chunks, 64 ms of its 16 kHz stereo; conversion frames are
  // 50 ms): 80 ms outlast one such burst, at 80 ms of steady latency. The capacity (240 ms)
  // takes the catch-up burst after a stall of the sound server.
  static constexpr int32_t kReserveBlocks = 4;
  static constexpr int32_t kReserveCapacityBlocks = 12;
  // A stall of the sound card (its stream starting late, the sound server held up) leaves a
  // backlog that would stay as added latency: when the reserve never held less than
  // kReserveBlocks during a whole window, it is cut back so its lowest point is one block.
  static constexpr int32_t kReserveWindowBlocks = 50;  // 1 s
  // The speaker pipeline's converter queues hold four frames (200 ms at its 50 ms frames): a
  // 64 ms burst that lands on a partly filled frame does not fit in two, nor two frames
  // converted from one burst; on a loaded machine the sound card's pull also comes late now
  // and then, and with three frames the frames converted meanwhile were still refused (about
  // one 50 ms loss every few seconds). Queue room adds no steady latency.
  static constexpr size_t kSpeakerQueueFrames = 4;

  // Views for tests and logs.
  int32_t InputFramesPerBuffer() const { return inFramesPerBuf_; }
  int32_t OutputFramesPerBuffer() const { return outFramesPerBuf_; }
  int32_t InputSampleRate() const { return inSampleRate_; }
  int32_t OutputSampleRate() const { return outSampleRate_; }
  bool IsSynthEnabled() const { return isSynthEnabled_; }
  IVoiceConverterBase* Converter() { return converter_.get(); }

  // Logs "{} errno {}, error msg {}" and throws AudioEngineException when `failed`.
  static void CheckAudioError(bool failed, const std::string& message, int32_t code);

  // One more user of PortAudio's shared initialisation, for as long as the token lives: a
  // stop followed by a start then only counts down and up. Taken only while PortAudio is
  // initialised already (null otherwise): the first initialisation probes every ALSA and
  // JACK device (100 to 250 ms here, more with real sound cards), which a restart need not
  // pay again. Streams are opened by the sound server's device names and the device list
  // comes from the server, so a long-lived initialisation sees no stale devices.
  static std::shared_ptr<void> HoldPortAudio();

 private:
  void PortAudioDetermineDevices();
  void StopLocked();
  void UpdateBlockSizes();
  // The speaker pipeline's sound-card read through the playback reserve; false when it
  // cannot be used (another converter) and the plain read applies.
  bool ReadThroughReserve(bool synth, float* block, unsigned long frames);

  const bool isMic_;
  const platform::PulseConnector connector_;
  std::mutex mutex_;
  std::unique_ptr<IVoiceConverterBase> converter_;
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> isSynthEnabled_{false};
  std::string inDevId_;
  std::string outDevId_;
  std::atomic<int32_t> inChannelCount_{1};
  std::atomic<int32_t> outChannelCount_{1};
  std::unique_ptr<IAudioElement> input_;
  std::unique_ptr<IAudioElement> output_;
  std::atomic<bool> outputIsPortAudio_{false};
  std::atomic<bool> isAgcEnabled_{false};
  std::unique_ptr<IAGCProcessor> agc_;
  std::atomic<IAGCProcessor*> agcForCallback_{nullptr};
  std::atomic<int32_t> inFramesPerBuf_{160};
  std::atomic<int32_t> outFramesPerBuf_{160};
  std::atomic<int32_t> inSampleRate_{8000};
  std::atomic<int32_t> outSampleRate_{8000};
  int32_t capSizeMs_ = 20;
  // The stereo-to-mono block; sized only while no stream runs.
  std::vector<float> mono_;
  StreamFinishedCallback onFinished_;
  Factories factories_;
  // The speaker pipeline's playback reserve on the sound-card thread (see
  // ProcessRawOutSamples); allocated while stopped.
  VoiceConverterLocal* local_ = nullptr;  // the converter, when it is the local one
  SampleFifo playback_;
  std::vector<float> playbackBlock_;
  bool priming_ = true;
  size_t reserveLowest_ = 0;   // lowest reserve level in the current window
  int32_t reserveWindow_ = 0;  // blocks played in the current window
  // Pa_Initialize succeeded in the current start and awaits its Pa_Terminate.
  bool portAudioInitialized_ = false;
};

}  // namespace vader
