#pragma once
// Leaf operator that runs one model through the OpenVINO runtime on the CPU, with the same
// treatment of main input, speaker embedding, recurrent states and trimming as the ONNX
// Runtime operator. Ports come from the model itself.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infer_core/op.h"
#include "infer_core/openvino_shim/ov_api.h"

namespace vader {

class OpenVINORuntimeOp : public BaseOp<OpenVINORuntimeOp> {
 public:
  explicit OpenVINORuntimeOp(InferenceContext& ctx);
  ~OpenVINORuntimeOp() override;

  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;

  bool loaded() const { return static_cast<bool>(compiledModel_); }

  // Inspection for tests and diagnostics.
  const ovrt::Shape& inputShape() const { return inputShape_; }
  const std::vector<std::string>& inputNames() const { return inputNames_; }
  const std::vector<std::string>& outputNames() const { return outputNames_; }
  const std::vector<std::vector<uint8_t>>& stateBuffers() const { return stateBuffers_; }
  int32_t totalTrims() const { return totalTrims_; }
  // INFERENCE_NUM_THREADS of the shared core's "CPU" device (set once per process).
  static int32_t sharedCoreThreads();

 private:
  ovrt::Shape inputShape_;
  bool dynamicLastDim_ = false;
  int32_t totalTrims_ = 0;
  // The weights stay alive as long as the model that may refer to them.
  std::shared_ptr<std::string> weights_;
  ovrt::CompiledModel compiledModel_;
  ovrt::InferRequest inferRequest_;
  std::vector<std::string> inputNames_;
  std::vector<std::string> outputNames_;
  std::vector<std::vector<uint8_t>> stateBuffers_;
  std::vector<ovrt::Shape> stateShapes_;
  std::vector<uint64_t> stateSizes_;
  std::vector<ovrt::element::Type> stateTypes_;
  // Per output: the state it carries over (the input named like it without "_out"), or
  // stateBuffers_.size() for none.
  std::vector<size_t> stateOfOutput_;
  bool hasSpeakerEmbedding_ = false;
  std::vector<float> work_;
  int64_t stateCounterValue_ = 0;
};

}  // namespace vader
