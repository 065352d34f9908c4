// The one place that lists every operator class the containers may name, in a fixed
// order. One translation unit, so a static link cannot drop any entry.
#include "infer_core/op.h"
#include "infer_core/ops/structural_ops.h"
// runtime operator headers are included below
#include "infer_core/ops/onnx_runtime_op.h"
#include "infer_core/ops/openvino_runtime_op.h"
#include "infer_core/ops/shared_onnx_model_op.h"
#include "infer_core/ops/vad_op.h"
// (end of runtime operator headers)

namespace vader {

OpRegistry::OpRegistry() {
  map_.emplace("CopyOp", &CopyOp::make);
  map_.emplace("DynamicConcatOp", &DynamicConcatOp::make);
  map_.emplace("DynamicMulOp", &DynamicMulOp::make);
  map_.emplace("DynamicOp", &DynamicOp::make);
  map_.emplace("DynamicResidualOp", &DynamicResidualOp::make);
  map_.emplace("LeftPadZerosOp", &LeftPadZerosOp::make);
  map_.emplace("LegacyDynamicSequentialOp", &LegacyDynamicSequentialOp::make);
  map_.emplace("DynamicSequentialOp", &DynamicSequentialOp::make);
  // runtime operators are registered below, in this order:
  // "OnnxRuntimeOp", "OpenVINORuntimeOp", "SileroVadOp", "SharedONNXModelOp"
  map_.emplace("OnnxRuntimeOp", &OnnxRuntimeOp::make);
  map_.emplace("OpenVINORuntimeOp", &OpenVINORuntimeOp::make);
  map_.emplace("SileroVadOp", &SileroVadOp::make);
  map_.emplace("SharedONNXModelOp", &SharedONNXModelOp::make);
  // (end of runtime operators)
}

}  // namespace vader
