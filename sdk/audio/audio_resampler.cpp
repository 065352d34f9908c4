/*
 * Wraps one libsamplerate converter for a stream of float blocks at a fixed ratio. A caller first
 * asks OutputCount for the size of a block's result, then passes exactly that number to Process.
 * Blocks must arrive in stream order, because the converter's state carries over from one to the
 * next.
 */
#include "sdk/audio/audio_resampler.h"

#include <samplerate.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vader {

AudioResampler::AudioResampler(int32_t inputRate, int32_t inputChannels, int32_t outputRate,
                               int32_t outputChannels, int32_t converterType)
    : inputRate_(inputRate),
      inputChannels_(inputChannels),
      outputRate_(outputRate),
      outputChannels_(outputChannels),
      ratio_(static_cast<double>(outputRate) / static_cast<double>(inputRate)),
      converterType_(converterType) {
  // Positive channels also keep the divisions in OutputCount and Process valid.
  if (inputRate_ <= 0 || outputRate_ <= 0 || inputChannels_ <= 0) {
    spdlog::error("AudioResampler: Invalid rates {} -> {} or channels {}", inputRate_, outputRate_,
                  inputChannels_);
    throw std::invalid_argument("AudioResampler: Invalid sample rate or channel count");
  }
  if (inputChannels_ != outputChannels_) {
    spdlog::error("AudioResampler: Input and output channels must be the same");
    throw std::invalid_argument("AudioResampler: Input and output channels must be the same");
  }
  int err = 0;
  // If creation fails the constructor throws, so the destructor does not run and there is no state
  // to free.
  state_ = src_new(converterType_, inputChannels_, &err);
  if (state_ == nullptr) {
    const std::string text = fmt::format("AudioResampler: Failed to create resampler state err:{} errStr:{}",
                                         err, src_strerror(err));
    spdlog::error("{}", text);
    throw std::runtime_error(text);
  }
}

AudioResampler::~AudioResampler() {
  if (state_ != nullptr) src_delete(state_);
}

// The result counts frames, not floats: 642 stereo samples at ratio 0.5 are 321 frames, giving
// 160.5, cut to 160. The output buffer must hold that count times the channels, here 320 floats.
size_t AudioResampler::OutputCount(size_t inputCount) const {
  const size_t inputFrames = inputCount / static_cast<size_t>(inputChannels_);
  return static_cast<size_t>(static_cast<double>(inputFrames) * ratio_);
}

bool AudioResampler::Process(const float* input, size_t inputCount, float* output,
                             size_t outputCount) {
  const size_t inputFrames = inputCount / static_cast<size_t>(inputChannels_);
  const size_t expected = OutputCount(inputCount);
  if (expected != outputCount) {
    spdlog::error("AudioResampler: out_num_samples:{} does not match resampled_frames={}",
                  outputCount, expected);
    return false;
  }
  SRC_DATA data{};
  data.data_in = input;
  data.data_out = output;
  data.input_frames = static_cast<long>(static_cast<int32_t>(inputFrames));
  data.output_frames = static_cast<long>(expected);
  // Zero tells the converter that more input follows, so it does not flush its history at the
  // block's end.
  data.end_of_input = 0;
  data.src_ratio = ratio_;
  const int err = src_process(state_, &data);
  if (err != 0) {
    spdlog::error("AudioResampler: Failed to resample audio err:{} errStr:{}", err, src_strerror(err));
    return false;
  }
  return true;
}

}  // namespace vader
