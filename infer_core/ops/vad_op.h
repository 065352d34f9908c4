#pragma once
// Voice-activity gate: runs the container's shared "silero_vad" model over fixed windows
// of the incoming samples and silences every window whose speech probability is not above
// the threshold.
#include <cstdint>
#include <vector>

#include "infer_core/op.h"
#include "infer_core/ops/onnx_runtime_op.h"

namespace vader {

class SileroVadOp : public BaseOp<SileroVadOp> {
 public:
  explicit SileroVadOp(InferenceContext& ctx);

  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;

  int32_t windowSamples() const { return windowSamples_; }
  int32_t contextSamples() const { return contextSamples_; }
  float threshold() const { return threshold_; }
  const std::vector<float>& contextBuffer() const { return contextBuffer_; }
  int32_t windowCount() const { return windowCount_; }

 private:
  OnnxRuntimeOp vadModel_;
  int32_t windowMs_ = 32;
  int32_t windowSamples_ = 0;
  int32_t contextMs_ = 4;
  int32_t contextSamples_ = 0;
  std::vector<float> contextBuffer_;  // the last contextSamples_ samples seen
  // The last contextSamples_ + windowSamples_ samples seen (zeros before the first call): a
  // window shorter than the call needs, or a call shorter than a window, is judged with the
  // samples that really came before it.
  std::vector<float> history_;
  float threshold_ = 0.3f;
  int32_t windowCount_ = 1;
};

}  // namespace vader
