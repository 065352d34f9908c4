#pragma once
// Runs a model stored once under "onnx_models/<name>" of the container, with ONNX Runtime
// or, when its group says "openvino", with the OpenVINO operator.
#include <string>

#include "infer_core/op.h"
#include "infer_core/ops/onnx_runtime_op.h"
#include "infer_core/ops/openvino_runtime_op.h"

namespace vader {

class SharedONNXModelOp : public BaseOp<SharedONNXModelOp> {
 public:
  explicit SharedONNXModelOp(InferenceContext& ctx);

  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;

  const std::string& runtimeType() const { return runtimeType_; }
  bool usesOpenVino() const { return runtimeType_ == "openvino"; }
  bool loaded() const { return usesOpenVino() ? openVinoOp_.loaded() : onnxOp_.loaded(); }

 private:
  std::string runtimeType_;
  OnnxRuntimeOp onnxOp_;
  OpenVINORuntimeOp openVinoOp_;
};

}  // namespace vader
