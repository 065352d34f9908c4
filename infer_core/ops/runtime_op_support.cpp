/*
 * Prepares what the runtime operators take from a file or a stream: it fetches a model's bytes,
 * silences the start of the output and bounds tensor sizes. The functions keep no state, so the
 * key and the trim counter belong to the caller.
 */
#include "infer_core/ops/runtime_op_support.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "infer_core/crypto/model_crypto.h"
#include "infer_core/h5_readers.h"

namespace vader {

std::string loadModelGraph(const InferenceContext& ctx, hid_t group) {
  std::string bytes = loadBinaryString(group, "model_graph");
  if (H5Aexists(group, "encrypted") <= 0) return bytes;
  if (ctx.privateKey.empty()) std::fputs("Private key not set in InferenceContext.\n", stderr);
  const std::vector<uint8_t> plain = crypto::decryptModelBlob(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), ctx.privateKey);
  return std::string(plain.begin(), plain.end());
}

void trimLeadingColumns(PoolMatXf& y, int32_t& remaining) {
  if (remaining <= 0) return;
  const int64_t cols = y.cols();
  // With 300 columns left to silence and calls of 128 columns, three calls zero 128, 128 and 44,
  // after which the counter is 0.
  const int64_t k = std::min<int64_t>(remaining, cols);
  for (int64_t r = 0; r < y.rows(); ++r) std::fill_n(y.data.begin() + r * cols, k, 0.0f);
  remaining -= static_cast<int32_t>(k);
}

uint64_t checkedElementCount(const std::vector<int64_t>& shape, int64_t zeroAs, const std::string& what) {
  uint64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) throw std::runtime_error("Shape of " + what + " has a negative dimension");
    const auto n = static_cast<uint64_t>(d == 0 ? zeroAs : d);
    // Dividing the limit keeps the test itself from wrapping, and skipping n == 0 avoids a
    // division by zero. The shape {2, 0, 80} with zeroAs 1 counts 160.
    if (n != 0 && count > kMaxTensorElements / n) {
      throw std::runtime_error("Shape of " + what + " holds more than " + std::to_string(kMaxTensorElements) +
                               " elements");
    }
    count *= n;
  }
  return count;
}

}  // namespace vader
