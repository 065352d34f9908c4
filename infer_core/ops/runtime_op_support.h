#pragma once
// Steps the two runtime operators (ONNX Runtime and OpenVINO) share.
#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

#include "infer_core/inference_context.h"
#include "infer_core/pool_mat.h"

namespace vader {

// The bytes of the group's "model_graph", decrypted with the context's key when the group
// has the "encrypted" attribute.
std::string loadModelGraph(const InferenceContext& ctx, hid_t group);

// Zeroes the first `remaining` columns of every row, at most all of them, and counts them
// off `remaining`: the stream's first samples are silenced across calls.
void trimLeadingColumns(PoolMatXf& y, int32_t& remaining);

// Element count of a tensor shape, a 0 dimension counted as `zeroAs` (dynamic dimensions
// take their size per call). Throws std::runtime_error naming `what` when a dimension is
// negative or the count exceeds kMaxTensorElements, before the product could overflow.
inline constexpr uint64_t kMaxTensorElements = uint64_t{1} << 28;  // 1 GiB of floats
uint64_t checkedElementCount(const std::vector<int64_t>& shape, int64_t zeroAs, const std::string& what);

}  // namespace vader
