#include "infer_core/ops/vad_op.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "infer_core/h5_handle.h"
#include "infer_core/h5_readers.h"

namespace vader {

SileroVadOp::SileroVadOp(InferenceContext& ctx) : BaseOp(ctx), vadModel_(ctx) {}

void SileroVadOp::load(InferenceContext& ctx, hid_t group) {
  h5::File file = h5::openFileReadOnly(ctx.modelPath.c_str());
  // Without its model the gate could run no block; the load fails instead.
  if (!h5::linkExists(file.get(), "onnx_models")) {
    throw std::runtime_error("Voice-activity operator needs the model 'silero_vad' of 'onnx_models', which the "
                             "container lacks");
  }
  {
    h5::Group models = h5::openGroup(file.get(), "onnx_models");
    h5::Group model = h5::openGroup(models.get(), "silero_vad");
    vadModel_.load(ctx, model.get());
  }
  if (h5::linkExists(group, "threshold")) threshold_ = loadFloat(group, "threshold");

  const uint64_t rate = ctx.outFs;
  const uint64_t window = static_cast<uint64_t>(windowMs_) * rate / 1000;
  const uint64_t context = static_cast<uint64_t>(contextMs_) * rate / 1000;
  // A rate too low for one sample per window would divide by zero in every forward.
  if (window == 0 || window > static_cast<uint64_t>(INT32_MAX) || context > static_cast<uint64_t>(INT32_MAX)) {
    throw std::runtime_error("Voice-activity window is unusable at an output rate of " + std::to_string(rate) +
                             " Hz");
  }
  windowSamples_ = static_cast<int32_t>(window);
  contextSamples_ = static_cast<int32_t>(context);
  contextBuffer_.assign(static_cast<size_t>(contextSamples_), 0.0f);
  history_.assign(static_cast<size_t>(contextSamples_) + static_cast<size_t>(windowSamples_), 0.0f);
}

PoolMatXf SileroVadOp::forward(InferenceContext& ctx, const PoolMatXf& x) {
  if (!vadModel_.loaded()) throw std::logic_error("SileroVadOp::forward called without a loaded voice-activity model");
  const int64_t W = windowSamples_;
  const int64_t C = contextSamples_;
  const int64_t N = x.cols();
  const int64_t R = x.rows();
  // Samples are addressed by their position in the first row; a matrix without one has none.
  if (N > 0 && (R < 1 || x.data.size() < static_cast<size_t>(N))) {
    throw std::runtime_error("Voice-activity gate input holds no full row of " + std::to_string(N) + " samples");
  }
  windowCount_ = static_cast<int32_t>((N + W - 1) / W);

  // The samples before this call, then the call's own; every window is the C + W samples of
  // this stream that end where the window ends (C before a full window, or a short last
  // window stretched back over what came before it).
  const int64_t H = C + W;
  std::vector<float> stream(static_cast<size_t>(H + N));
  std::copy(history_.begin(), history_.end(), stream.begin());
  std::copy(x.data.begin(), x.data.begin() + N, stream.begin() + H);

  PoolMatXf result(R, N);
  for (int64_t k = 0; k < windowCount_; ++k) {
    const int64_t start = k * W;
    const int64_t n = std::min(start + W, N) - start;

    PoolMatXf window(R, C + W);
    const auto end = stream.begin() + H + start + n;
    std::copy(end - H, end, window.data.begin());

    const PoolMatXf p = vadModel_.forward(ctx, window);
    if (p.data.empty()) throw std::runtime_error("Voice-activity model returned no probability");
    const bool open = threshold_ < p.data[0];
    if (open) {
      std::copy(x.data.begin() + start, x.data.begin() + start + n, result.data.begin() + start);
    }
  }
  std::copy(stream.end() - H, stream.end(), history_.begin());
  std::copy(stream.end() - C, stream.end(), contextBuffer_.begin());
  return result;
}

}  // namespace vader
