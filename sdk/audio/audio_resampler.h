#pragma once
// Block-by-block sample-rate conversion over libsamplerate, keeping the converter state across
// blocks so that one resampler serves one continuous stream.
#include <cstddef>
#include <cstdint>

typedef struct SRC_STATE_tag SRC_STATE;

namespace vader {

class AudioResampler {
 public:
  // Throws std::invalid_argument when the channel counts differ and std::runtime_error when
  // the converter cannot be created.
  AudioResampler(int32_t inputRate, int32_t inputChannels, int32_t outputRate,
                 int32_t outputChannels, int32_t converterType);
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  // The only `outputCount` that Process accepts for `inputCount`: (inputCount / channels) *
  // ratio, truncated.
  size_t OutputCount(size_t inputCount) const;

  // Converts one block. `outputCount` must equal OutputCount(inputCount); otherwise (and on a
  // converter error) false with `output` untouched. Allocates nothing.
  bool Process(const float* input, size_t inputCount, float* output, size_t outputCount);

 private:
  int32_t inputRate_;
  int32_t inputChannels_;
  int32_t outputRate_;
  int32_t outputChannels_;
  double ratio_;
  int32_t converterType_;
  SRC_STATE* state_ = nullptr;
};

}  // namespace vader
