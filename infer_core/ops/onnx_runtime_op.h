#pragma once
// Leaf operator that runs one ONNX model with ONNX Runtime, feeding the main input, the
// speaker embedding, the sample rate and the model's recurrent states from call to call.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infer_core/op.h"
#include "infer_core/ops/onnx_runtime_env.h"

namespace vader {

class OnnxRuntimeOp : public BaseOp<OnnxRuntimeOp> {
 public:
  explicit OnnxRuntimeOp(InferenceContext& ctx);
  ~OnnxRuntimeOp() override;

  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;

  bool loaded() const { return session_ != nullptr; }

  // Inspection for tests and diagnostics.
  const std::string& providerName() const { return providerName_; }
  ort::OptionsPath optionsPath() const { return optionsPath_; }
  ort::OptionsPath effectiveOptionsPath() const { return effectivePath_; }
  const std::vector<int64_t>& inputShape() const { return inputShape_; }
  const std::vector<std::vector<int64_t>>& stateShapes() const { return stateShapes_; }
  const std::vector<std::vector<float>>& stateBuffers() const { return stateBuffers_; }
  const std::vector<std::string>& inputNames() const { return inputNames_; }
  const std::vector<std::string>& outputNames() const { return outputNames_; }
  int32_t totalTrims() const { return totalTrims_; }

 private:
  struct VisitState;
  void visitLink(hid_t group, const char* name, std::vector<std::string>& stateNames);
  void checkAgainstModel(const Ort::Session& session) const;

  std::string providerName_;
  std::vector<int64_t> inputShape_;
  bool hasInput_ = false;
  bool hasSpeakerEmbedding_ = false;
  int32_t totalTrims_ = 0;
  std::unique_ptr<Ort::Session> session_;
  // Names in binding order: main input, speaker embedding, sample rate, states.
  std::vector<std::string> inputNames_;
  std::vector<std::string> outputNames_;
  // The same names as the runtime takes them, made once per load for every call.
  std::vector<const char*> inputNamePtrs_;
  std::vector<const char*> outputNamePtrs_;
  // Per state: bound as the int64 state counter rather than from its float buffer.
  std::vector<bool> counterStates_;
  std::vector<std::vector<float>> stateBuffers_;
  std::vector<std::vector<int64_t>> stateShapes_;
  std::vector<int64_t> stateSizes_;
  int64_t sampleRateValue_ = 0;
  int64_t stateCounterValue_ = 0;
  bool hasSampleRate_ = false;
  bool dynamicRows_ = false;
  bool dynamicCols_ = false;
  ort::OptionsPath optionsPath_ = ort::OptionsPath::Cpu;
  ort::OptionsPath effectivePath_ = ort::OptionsPath::Cpu;
};

}  // namespace vader
