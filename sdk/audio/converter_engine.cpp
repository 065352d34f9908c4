#include "sdk/audio/converter_engine.h"

#include <portaudio.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "sdk/audio/audio_engine_exception.h"
#include "sdk/audio/audio_utils.h"
#include "sdk/audio/portaudio_elements.h"
#include "sdk/core/file_utils.h"

namespace vader {
namespace {

// Endpoints of our own virtual device carry this in their names. A pipeline never picks one
// of them by itself: the virtual microphone as a microphone input, or the virtual speaker as
// the speaker output, would feed the pipeline its own output.
constexpr const char* kVirtualMarker = "Vader Virtual";

int InCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
               PaStreamCallbackFlags, void* userData) {
  return static_cast<ConverterEngine*>(userData)->ProcessRawInSamples(static_cast<const float*>(input), frames);
}

int OutCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void* userData) {
  return static_cast<ConverterEngine*>(userData)->ProcessRawOutSamples(static_cast<float*>(output), frames);
}

std::string Refusal(const char* op) { return std::string(op) + "- invoked when pipeline is running"; }

}  // namespace

ConverterEngine::ConverterEngine(bool isMic, platform::PulseConnector connector, StreamFinishedCallback onFinished,
                                 Factories factories)
    : isMic_(isMic),
      connector_(std::move(connector)),
      onFinished_(std::move(onFinished)),
      factories_(std::move(factories)) {
  if (!factories_.element) {
    factories_.element = [connector = connector_](AudioElementType kind) { return GetAudioElement(kind, connector); };
  }
  if (!factories_.converter) factories_.converter = [] { return std::make_unique<VoiceConverterLocal>(); };
  if (!factories_.agc) {
    factories_.agc = [connector = connector_](const std::string& id, int32_t rate, int32_t channels) {
      return CreateAGCProcessor(id, rate, channels, connector);
    };
  }
}

ConverterEngine::~ConverterEngine() {
  spdlog::info("ConverterEngine::~ConverterEngine");
  // The elements' threads call into the converter: close them before it goes (an owner that
  // forgot to stop must not leave a callback running into freed memory).
  if (input_) input_->Stop();
  if (output_) output_->Stop();
  converter_.reset();
}

void ConverterEngine::CheckAudioError(bool failed, const std::string& message, int32_t code) {
  if (!failed) return;
  spdlog::error("{} errno {}, error msg {}", message, code, Pa_GetErrorText(code));
  throw AudioEngineException(message, code);
}

std::shared_ptr<void> ConverterEngine::HoldPortAudio() {
  if (Pa_GetDeviceCount() == paNotInitialized) return nullptr;
  auto hold = std::make_shared<PortAudioInitialization>();
  return hold->Initialized() ? std::shared_ptr<void>(hold) : nullptr;
}

void ConverterEngine::UpdateBlockSizes() {
  inFramesPerBuf_ = AudioUtils::MsToSamples(inSampleRate_, capSizeMs_);
  outFramesPerBuf_ = AudioUtils::MsToSamples(outSampleRate_, capSizeMs_);
}

void ConverterEngine::Initialize(const std::string& modelsDir, const std::string& logsDir, int32_t capSizeMs) {
  if (converter_) return;
  std::string models = modelsDir;
  std::string logs = logsDir;
  FileUtils::AddTrailingBackslash(models);
  FileUtils::AddTrailingBackslash(logs);
  spdlog::info("GetVoiceConverter: Using Local Threaded Inference Voice Converter");
  converter_ = factories_.converter();
  local_ = dynamic_cast<VoiceConverterLocal*>(converter_.get());
  if (local_ != nullptr && !isMic_) local_->SetQueueFrames(kSpeakerQueueFrames);
  converter_->SetLogDirectory(logs);
  converter_->SetModelsDirectory(models);
  // The engine converts at most 3200 samples per call: 100 ms frames up to 32 kHz.
  converter_->SetMaxBufferSize(3200);
  capSizeMs_ = capSizeMs;
  UpdateBlockSizes();
  mono_.assign(static_cast<size_t>(inFramesPerBuf_), 0.0f);
  {
    std::lock_guard lock(mutex_);
    inDevId_.clear();
    outDevId_.clear();
  }
  spdlog::info("ConverterEngine::Initialize modelsDir:'{}' logsDir:'{}' capSizeMs:{}", models, logs, capSizeMs);
}

void ConverterEngine::LoadModel(const std::string& modelFile, const std::string& modelKey, int32_t procBufMS,
                                const SpeakerEmbeddingInfo* info, const ModelConfigOverride* overrides) {
  if (!converter_) throw AudioEngineException("LoadModel - pipeline not initialized");
  const bool synth = isSynthEnabled_;
  if (synth) EnableSynthesis(false);
  converter_->LoadUnifiedModel(modelFile, modelKey, procBufMS, info, overrides);
  const int32_t inRate = converter_->GetInputFrequency();
  const int32_t outRate = converter_->GetOutputFrequency();
  spdlog::info("ConverterEngine::LoadModel with _inSampleRate:{} _outSampleRate:{}", inRate, outRate);
  const bool ratesChanged = inRate != inSampleRate_ || outRate != outSampleRate_;
  // The streams run at the model's rates and the callbacks use buffers sized for them: a
  // running pipeline whose rates change is restarted instead of resized under its callbacks.
  const bool restart = ratesChanged && isRunning_;
  const std::shared_ptr<void> hold = restart ? HoldPortAudio() : nullptr;
  if (restart) Stop();
  inSampleRate_ = inRate;
  outSampleRate_ = outRate;
  UpdateBlockSizes();
  if (!isRunning_) mono_.assign(static_cast<size_t>(inFramesPerBuf_), 0.0f);
  if (synth) EnableSynthesis(true);
  if (restart) Start();
}

void ConverterEngine::UseInputDevice(const std::string& deviceId) {
  CheckAudioError(isRunning_, Refusal("UseInputDevice"), 0);
  std::lock_guard lock(mutex_);
  spdlog::info("ConverterEngine::UseInputDevice deviceId:'{}'", deviceId);
  inDevId_ = deviceId;
}

void ConverterEngine::UseOutputDevice(const std::string& deviceId) {
  CheckAudioError(isRunning_, Refusal("UseOutputDevice"), 0);
  spdlog::info("ConverterEngine::UseOutputDevice deviceId:'{}'", deviceId);
  std::lock_guard lock(mutex_);
  outDevId_ = deviceId;
}

void ConverterEngine::EnableSynthesis(bool enabled) {
  spdlog::info("ConverterEngine::EnableSynthesis {}", enabled);
  isSynthEnabled_ = enabled;
}

std::string ConverterEngine::GetDeviceId(bool input) {
  std::lock_guard lock(mutex_);
  return input ? inDevId_ : outDevId_;
}

uint32_t ConverterEngine::TakeFrameDropCount() { return converter_ ? converter_->TakeFrameDropCount() : 0; }

void ConverterEngine::PortAudioDetermineDevices() {
  if (isMic_ && inDevId_.empty()) {
    const auto devices = AudioUtils::GetDevices(0, connector_);
    const auto it = std::find_if(devices.begin(), devices.end(), [](const PortAudioDevice& d) {
      return d.name.find(kVirtualMarker) == std::string::npos;
    });
    CheckAudioError(it == devices.end(), "ConverterEngine::PortAudioDetermineDevices - no inputDevices available", 0);
    inDevId_ = it->deviceUid;
    spdlog::info("ConverterEngine::PortAudioDetermineDevices inDevId:{}", inDevId_);
  } else if (!isMic_ && outDevId_.empty()) {
    const auto devices = AudioUtils::GetDevices(1, connector_);
    const auto it = std::find_if(devices.begin(), devices.end(), [](const PortAudioDevice& d) {
      return d.name.find(kVirtualMarker) == std::string::npos;
    });
    if (it != devices.end()) outDevId_ = it->deviceUid;
    spdlog::info("ConverterEngine::PortAudioDetermineDevices outDevId:{}", outDevId_);
    CheckAudioError(outDevId_.empty(),
                    "ConverterEngine::PortAudioDetermineDevices - unable to auto-detect output device id; none was "
                    "explicitly provided",
                    0);
  }
}

void ConverterEngine::Start() {
  CheckAudioError(isRunning_, Refusal("Start"), 0);
  CheckAudioError(!converter_, "Start - pipeline not initialized", 0);
  isRunning_.exchange(true);
  {
    std::lock_guard lock(mutex_);
    spdlog::info(
        "ConverterEngine::Start inDevId:'{}' outDevId:'{}' inFramesPerBuf:'{}' outFramesPerBuf:'{}' IsSynthEnabled:{}",
        inDevId_, outDevId_, inFramesPerBuf_.load(), outFramesPerBuf_.load(), isSynthEnabled_.load());
  }
  try {
    std::lock_guard lock(mutex_);
    // PortAudio's debug output cannot be routed into our log here (the system library does
    // not export the hook), so its probes print to stderr as they always do.
    const PaError err = Pa_Initialize();
    CheckAudioError(err != paNoError, "Failed to initialize PortAudio", err);
    portAudioInitialized_ = true;
    PortAudioDetermineDevices();
    // No stream runs yet: the callbacks' buffers take the block size of this start.
    mono_.assign(static_cast<size_t>(inFramesPerBuf_), 0.0f);
    playback_ = SampleFifo(static_cast<size_t>(outFramesPerBuf_) * kReserveCapacityBlocks);
    playbackBlock_.assign(static_cast<size_t>(outFramesPerBuf_), 0.0f);
    priming_ = true;
    reserveWindow_ = 0;

    output_ = factories_.element(isMic_ ? AudioElementType::FifoSink : AudioElementType::PortAudioSink);
    CheckAudioError(!output_, "OutStream failed", paInternalError);
    outputIsPortAudio_ = output_->kind == AudioElementType::PortAudioSink;
    int32_t rc = output_->Start(outDevId_, outSampleRate_, outFramesPerBuf_, &OutCallback, this);
    CheckAudioError(rc != 0, "OutStream failed", rc);
    outChannelCount_ = output_->GetChannelCount();

    input_ = factories_.element(isMic_ ? AudioElementType::PortAudioSource : AudioElementType::FifoSource);
    CheckAudioError(!input_, "InStream failed", paInternalError);
    rc = input_->Start(inDevId_, inSampleRate_, inFramesPerBuf_, &InCallback, this);
    CheckAudioError(rc != 0, "InStream failed", rc);
    inChannelCount_ = input_->GetChannelCount();
    spdlog::info("ConverterEngine::Started successfully, isMic:{}", isMic_);
    // The capture callback picks the gain control up from its next block on.
    if (input_->kind == AudioElementType::PortAudioSource) {
      agc_ = factories_.agc(inDevId_, inSampleRate_, inChannelCount_);
      agcForCallback_ = agc_.get();
    }
  } catch (const std::exception& e) {
    spdlog::error("ConverterEngine::Start failed: {}", e.what());
    Stop();
  }
}

void ConverterEngine::Stop() {
  spdlog::info("ConverterEngine::Stop, isMic:{}", isMic_);
  std::lock_guard lock(mutex_);
  StopLocked();
}

void ConverterEngine::StopLocked() {
  try {
    isRunning_ = false;
    if (input_) input_->Stop();
    if (output_) output_->Stop();
    agcForCallback_ = nullptr;
    agc_.reset();
    if (portAudioInitialized_) {
      portAudioInitialized_ = false;
      Pa_Terminate();
    }
  } catch (const std::exception& e) {
    if (portAudioInitialized_) {
      portAudioInitialized_ = false;
      Pa_Terminate();
    }
    spdlog::error("ConverterEngine::Stop failed: {}", e.what());
  }
}

int32_t ConverterEngine::ProcessRawInSamples(const float* block, unsigned long frames) {
  try {
    if (block == nullptr) return 0;
    const bool synth = isSynthEnabled_;
    IAGCProcessor* agc = isAgcEnabled_ ? agcForCallback_.load() : nullptr;
    // The element's own count: its first block may come before Start has stored it.
    if (input_->GetChannelCount() == 2) {
      // In pieces of the mono buffer, so a block longer than the one the buffer was sized
      // for never writes past it.
      const size_t room = mono_.size();
      if (room == 0) return 0;
      for (unsigned long done = 0; done < frames;) {
        const size_t n = std::min<size_t>(room, frames - done);
        const float* src = block + 2 * done;
        for (size_t i = 0; i < n; ++i) mono_[i] = (src[2 * i + 1] + src[2 * i]) * 0.5f;
        if (agc != nullptr) agc->ProcessAudio(mono_.data(), n);
        converter_->Write(synth, mono_.data(), n);
        done += n;
      }
    } else {
      if (agc != nullptr) agc->ProcessAudio(const_cast<float*>(block), frames);
      converter_->Write(synth, block, frames);
    }
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("ConverterEngine::ProcessRawInSamples {}", e.what());
    return 2;
  }
}

// The sound card pulls a block every 20 ms, steadily, and never waits; audio reaches the
// converter's queues in bursts (64 ms chunks from the virtual speaker, 50 ms conversion
// frames). Read straight from the queues, a pull that comes just before a burst finds less
// than a block and plays zeros, and everything after it is late by a block: a cut every few
// hundred milliseconds, and whole frames refused when the next burst finds the small queue
// still full. So the sound-card thread moves every whole block from the converter into a
// reserve of its own and plays from there; at start, and again after running dry, it plays
// silence until the reserve holds kReserveBlocks (80 ms of steady latency).
bool ConverterEngine::ReadThroughReserve(bool synth, float* block, unsigned long frames) {
  if (local_ == nullptr || local_->Stopped() || frames != playbackBlock_.size()) return false;
  const uint64_t inRate = static_cast<uint64_t>(std::max<int32_t>(inSampleRate_, 1));
  const uint64_t outRate = static_cast<uint64_t>(std::max<int32_t>(outSampleRate_, 1));
  auto available = [&] {
    if (synth) return local_->OutputCount() >= frames;
    // Input samples for a block at the output rate; resampled, one to spare for its rounding.
    if (inRate == outRate) return local_->InputCount() >= frames;
    return local_->InputCount() * outRate >= (frames + 1) * inRate;
  };
  while (playback_.Count() + frames <= playback_.Capacity() && available()) {
    local_->Read(synth, playbackBlock_.data(), frames, true);
    playback_.Push(playbackBlock_.data(), frames);
  }
  if (priming_ && playback_.Count() < frames * kReserveBlocks) {
    std::fill(block, block + frames, 0.0f);
    return true;
  }
  priming_ = false;
  if (!playback_.Pop(block, frames)) {
    priming_ = true;  // ran dry: zeros now, refill first
    reserveWindow_ = 0;
    return true;
  }
  // Backlog: a reserve that held kReserveBlocks or more all through a window only adds
  // latency (it came from a stall, not from the bursts it is there for).
  reserveLowest_ = reserveWindow_ == 0 ? playback_.Count() : std::min(reserveLowest_, playback_.Count());
  if (++reserveWindow_ >= kReserveWindowBlocks) {
    if (reserveLowest_ >= frames * kReserveBlocks) playback_.Discard(reserveLowest_ - frames);
    reserveWindow_ = 0;
  }
  return true;
}

int32_t ConverterEngine::ProcessRawOutSamples(float* block, unsigned long frames) {
  try {
    const bool synth = isSynthEnabled_;
    const bool reserved = !isMic_ && outputIsPortAudio_ && ReadThroughReserve(synth, block, frames);
    if (!reserved && !converter_->Read(synth, block, frames, outputIsPortAudio_)) return isMic_ ? -1 : 0;
    if (output_->GetChannelCount() == 2) {
      for (unsigned long i = frames; i-- > 0;) {
        block[2 * i] = block[i];
        block[2 * i + 1] = block[i];
      }
    }
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("ConverterEngine::ProcessRawOutSamples {}", e.what());
    return 2;
  }
}

void ConverterEngine::OnStreamFinished(DeviceType type) {
  if (!isRunning_ || !onFinished_) return;
  // The ids change only while stopped; a copy is taken without the lock, which Stop holds
  // while it waits for the very stream that reports here.
  onFinished_(type, type == DeviceType::Render ? outDevId_ : inDevId_);
}

}  // namespace vader
