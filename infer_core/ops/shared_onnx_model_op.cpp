/*
 * Resolves a model name from the operator's own group to a group under the container's root and
 * hands that group to one of two runtime operators. The runtime type is read first, because the
 * same choice steers load, loaded() and forward.
 */
#include "infer_core/ops/shared_onnx_model_op.h"

#include <stdexcept>

#include "infer_core/h5_handle.h"
#include "infer_core/h5_readers.h"

namespace vader {

SharedONNXModelOp::SharedONNXModelOp(InferenceContext& ctx) : BaseOp(ctx), onnxOp_(ctx), openVinoOp_(ctx) {}

void SharedONNXModelOp::load(InferenceContext& ctx, hid_t group) {
  if (h5::linkExists(group, "runtime_type")) {
    runtimeType_ = withoutTrailingNul(loadCompressedString(group, "runtime_type"));
  }
  // Without its model the operator could run no block; the load fails instead.
  if (!h5::linkExists(group, "model_name")) {
    throw std::runtime_error("Shared model operator names no model: its group has no 'model_name'");
  }
  const std::string modelName = upToFirstNul(loadCompressedString(group, "model_name"));

  // The shared models sit in the container's root, outside this operator's group.
  h5::File file = h5::openFileReadOnly(ctx.modelPath.c_str());
  // Tested before opening so that the error can name the model that was wanted.
  if (!h5::linkExists(file.get(), "onnx_models")) {
    throw std::runtime_error("Shared model operator needs the model '" + modelName +
                             "' of 'onnx_models', which the container lacks");
  }
  h5::Group models = h5::openGroup(file.get(), "onnx_models");
  h5::Group model = h5::openGroup(models.get(), modelName.c_str());
  // Any runtime type other than "openvino", an absent one included, selects ONNX Runtime.
  if (usesOpenVino()) {
    openVinoOp_.load(ctx, model.get());
  } else {
    onnxOp_.load(ctx, model.get());
  }
}

PoolMatXf SharedONNXModelOp::forward(InferenceContext& ctx, const PoolMatXf& x) {
  // loaded() asks the selected operator only; the other one stays unloaded.
  if (!loaded()) throw std::logic_error("SharedONNXModelOp::forward called without a loaded shared model");
  return usesOpenVino() ? openVinoOp_.forward(ctx, x) : onnxOp_.forward(ctx, x);
}

}  // namespace vader
