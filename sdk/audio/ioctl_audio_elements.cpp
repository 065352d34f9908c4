#include "sdk/audio/ioctl_audio_elements.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "sdk/audio/audio_resampler.h"
#include "sdk/audio/audio_utils.h"
#include "sdk/core/process_utils.h"

namespace vader {
namespace {

constexpr int32_t kDeviceRate = platform::kVadSampleRate;
constexpr int32_t kConverterType = 1;  // SRC_SINC_MEDIUM_QUALITY

// Frames per request at the device rate; 0 when the arguments make no usable block.
int32_t DeviceFrames(int32_t sampleRate, int32_t framesPerBuffer) {
  if (sampleRate <= 0 || framesPerBuffer <= 0) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(framesPerBuffer) * kDeviceRate / sampleRate);
}

// Argument checks shared by both elements; 0 when the element may start.
int32_t CheckStart(bool running, PaStreamCallback* callback, int32_t sampleRate,
                   int32_t framesPerBuffer, const char* name) {
  if (running || callback == nullptr) {
    spdlog::error("{} stream already started", name);
    return paInternalError;
  }
  if (sampleRate <= 0) return paInvalidSampleRate;
  if (DeviceFrames(sampleRate, framesPerBuffer) <= 0) return paBufferTooSmall;
  return 0;
}

// Mono rate conversion of fixed-size blocks between the pipeline and the device; a no-op
// when the rates are equal. Start fixes the block sizes, so whether the resampler can produce
// them is known before the first block: when it cannot, its complaint is logged once and
// every block becomes silence, never stale audio.
class BlockResampler {
 public:
  BlockResampler(int32_t fromRate, int32_t toRate, size_t inCount, size_t outCount)
      : inCount_(inCount), outCount_(outCount) {
    if (fromRate == toRate) return;
    resampler_ = std::make_unique<AudioResampler>(fromRate, 1, toRate, 1, kConverterType);
    fits_ = resampler_->OutputCount(inCount_) == outCount_;
    if (!fits_) {
      // Refused before it touches either buffer; called only for its log line.
      std::vector<float> in(inCount_);
      std::vector<float> out(outCount_);
      resampler_->Process(in.data(), in.size(), out.data(), out.size());
    }
  }

  // The block to pass on: `in` itself without conversion, else `out` filled from `in`.
  const float* Apply(const float* in, float* out) {
    if (!resampler_) return in;
    if (!fits_ || !resampler_->Process(in, inCount_, out, outCount_)) {
      std::fill_n(out, outCount_, 0.0f);
    }
    return out;
  }

 private:
  size_t inCount_;
  size_t outCount_;
  std::unique_ptr<AudioResampler> resampler_;
  bool fits_ = true;
};

}  // namespace

// ---- Shared worker life cycle ----

IoctlAudioElement::IoctlAudioElement(AudioElementType type, VadHandle handle, const char* name,
                                     const char* threadName)
    : IAudioElement(type), handle_(std::move(handle)), name_(name), threadName_(threadName) {}

int32_t IoctlAudioElement::Start(const std::string&, int32_t sampleRate, int32_t framesPerBuffer,
                                 PaStreamCallback* callback, void* userData) {
  if (const int32_t err = CheckStart(worker_ != nullptr, callback, sampleRate, framesPerBuffer, name_);
      err != 0) {
    return err;
  }
  stop_.store(false);
  sampleRate_ = sampleRate;
  framesPerBuffer_ = framesPerBuffer;
  callback_ = callback;
  userData_ = userData;
  worker_ = std::make_unique<NamedThread>(threadName_, [this] { RunWorker(); });
  return 0;
}

void IoctlAudioElement::Stop() {
  if (!worker_) return;
  stop_.store(true);
  worker_.reset();  // joins
}

// ---- IoctlAudioSink: the virtual microphone ----

IoctlAudioSink::IoctlAudioSink() : IoctlAudioSink(VadDeviceHandle().Get()) {}

IoctlAudioSink::IoctlAudioSink(VadHandle handle)
    : IoctlAudioElement(AudioElementType::FifoSink, std::move(handle), "IoctlAudioSink",
                        "VadMicWriter") {}

IoctlAudioSink::~IoctlAudioSink() { Stop(); }

void IoctlAudioSink::RunMicIoctlThread() {
  spdlog::info("IoctlAudioSink::RunMicIoctlThread enter");
  int64_t errCount = 0;
  int errCode = 0;
  try {
    const int32_t frames = framesPerBuffer_;
    const int32_t n = DeviceFrames(sampleRate_, frames);
    std::vector<float> block(static_cast<size_t>(frames));
    std::vector<float> deviceBlock(static_cast<size_t>(n));
    std::vector<int16_t> request(static_cast<size_t>(n) * 2);
    BlockResampler resampler(sampleRate_, kDeviceRate, block.size(), deviceBlock.size());
    const PaStreamCallbackTimeInfo timeInfo{};
    while (!stop_.load()) {
      const int result = callback_(nullptr, block.data(), static_cast<unsigned long>(frames),
                                   &timeInfo, 0, userData_);
      if (result == -1) continue;  // no audio this turn; the callback did the waiting

      const float* mono = resampler.Apply(block.data(), deviceBlock.data());
      AudioUtils::FloatToInt16(mono, static_cast<size_t>(n), request.data());
      // Widen in place to stereo, from the last frame backwards.
      for (int32_t i = n - 1; i >= 0; --i) {
        const int16_t s = request[static_cast<size_t>(i)];
        request[static_cast<size_t>(2 * i)] = s;
        request[static_cast<size_t>(2 * i + 1)] = s;
      }
      uint32_t returned = 0;
      int err = 0;
      if (!VadIoctl(handle_, IOCTL_VAD_MIC_WRITE, request.data(),
                    static_cast<uint32_t>(request.size() * sizeof(int16_t)), nullptr, 0, &returned,
                    &err)) {
        ++errCount;
        errCode = err;
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("IoctlAudioSink::RunMicIoctlThread failed: {}", e.what());
  }
  spdlog::info("IoctlAudioSink::RunMicIoctlThread exit Stats: errCount:{} errCode:{} errStr:{}",
               errCount, errCode, GetWindowsErrorText(errCode));
}

// ---- IoctlAudioSource: the virtual speaker ----

IoctlAudioSource::IoctlAudioSource() : IoctlAudioSource(VadDeviceHandle().Get()) {}

IoctlAudioSource::IoctlAudioSource(VadHandle handle)
    : IoctlAudioElement(AudioElementType::FifoSource, std::move(handle), "IoctlAudioSource",
                        "VadSpkrReader"),
      sleep_([](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }) {}

IoctlAudioSource::~IoctlAudioSource() { Stop(); }

int32_t IoctlAudioSource::WaitMsForHeader(int32_t header, int32_t wantedBytes, int32_t blockMs) {
  const int64_t m = -static_cast<int64_t>(header);
  if (m > wantedBytes || wantedBytes <= 0) return 0;
  const int64_t proportional = (wantedBytes - m) * blockMs / wantedBytes + 1;
  return static_cast<int32_t>(std::max<int64_t>(blockMs / 2, proportional));
}

void IoctlAudioSource::RunSpkrIoctlThread() {
  spdlog::info("IoctlAudioSource::RunSpkrIoctlThread enter");
  int64_t errCount = 0;
  int errCode = 0;
  try {
    const int32_t frames = framesPerBuffer_;
    const int32_t blockMs = static_cast<int32_t>(static_cast<int64_t>(frames) * 1000 / sampleRate_);
    const int32_t n = DeviceFrames(sampleRate_, frames);
    const int32_t wanted = 4 * n;
    // Answer: int32 header then N stereo frames; int16 units keep the frames aligned.
    std::vector<int16_t> answer(2 + static_cast<size_t>(n) * 2, 0);
    std::vector<int16_t> mono(static_cast<size_t>(n), 0);
    std::vector<float> deviceBlock(static_cast<size_t>(n), 0.0f);
    std::vector<float> block(static_cast<size_t>(frames), 0.0f);
    BlockResampler resampler(kDeviceRate, sampleRate_, deviceBlock.size(), block.size());
    const PaStreamCallbackTimeInfo timeInfo{};
    while (!stop_.load()) {
      uint32_t returned = 0;
      int err = 0;
      int32_t header = 0;
      if (VadIoctl(handle_, IOCTL_VAD_SPEAKER_READ, nullptr, 0, answer.data(),
                   static_cast<uint32_t>(answer.size() * sizeof(int16_t)), &returned, &err)) {
        std::memcpy(&header, answer.data(), sizeof(header));
      } else {
        // A failed request is "no audio": never replay the previous answer.
        errCode = err;
      }
      if (header <= 0) {
        const int32_t waitMs = WaitMsForHeader(header, wanted, blockMs);
        if (waitMs > 0) {
          ++errCount;
          sleep_(std::chrono::milliseconds(waitMs));
        }
        continue;
      }
      const int16_t* frames16 = answer.data() + 2;
      for (int32_t i = 0; i < n; ++i) {
        const int32_t left = frames16[2 * i];
        const int32_t right = frames16[2 * i + 1];
        mono[static_cast<size_t>(i)] = static_cast<int16_t>((left + right) / 2);
      }
      AudioUtils::Int16ToFloat(mono.data(), mono.size(), deviceBlock.data());
      // At the device rate the pipeline's block is the device block (frames == n).
      const float* out = resampler.Apply(deviceBlock.data(), block.data());
      callback_(out, nullptr, static_cast<unsigned long>(frames), &timeInfo, 0, userData_);
    }
  } catch (const std::exception& e) {
    spdlog::error("IoctlAudioSource::RunSpkrIoctlThread failed: {}", e.what());
  }
  spdlog::info("IoctlAudioSource:RunSpkrIoctlThread exit. Stats: errCount:{} errCode:{} errStr:{}",
               errCount, errCode, GetWindowsErrorText(errCode));
}

}  // namespace vader
