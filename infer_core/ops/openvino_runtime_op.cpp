/*
 * Runs an OpenVINO model stored in an HDF5 group, on the CPU device of one core shared by the
 * process. load reads the model and its weights, learns the inputs and states from the model's own
 * ports, pairs outputs with states by name and compiles. forward binds the block, the speaker
 * embedding and the states, infers, and copies float state outputs into the buffers that the next
 * call feeds. The bound tensors refer to memory of the operator or the context, which has to stay
 * in place until infer() is done.
 */
#include "infer_core/ops/openvino_runtime_op.h"

#include <hdf5.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "infer_core/h5_handle.h"
#include "infer_core/h5_readers.h"
#include "infer_core/ops/runtime_op_support.h"

namespace vader {
namespace {

std::once_flag g_coreOnce;
// Separate from the flag above because sharedCoreThreads may create the core before any load, and
// that must not use up the one chance to set the properties.
std::once_flag g_corePropertiesOnce;
ovrt::Core* g_core = nullptr;

// One core per process, never destroyed; its "CPU" properties are set by the first caller only.
ovrt::Core& sharedCore(int32_t numThreads) {
  std::call_once(g_coreOnce, [] { g_core = new ovrt::Core(); });
  std::call_once(g_corePropertiesOnce, [numThreads] {
    g_core->set_property("CPU", {ovrt::inference_num_threads(numThreads),
                                 ovrt::hint::performance_mode(ovrt::hint::PerformanceMode::LATENCY),
                                 ovrt::num_streams(1),
                                 ovrt::hint::inference_precision(ovrt::element::f32)});
  });
  return *g_core;
}

template <typename PortT>
ovrt::Shape portShape(const PortT& port) {
  ovrt::Shape shape;
#ifdef VADER_WITH_OPENVINO
  // A dynamic dimension reads as 0, which the operator fills from its input.
  for (const auto& d : port.get_partial_shape()) {
    shape.push_back(d.is_static() ? static_cast<size_t>(d.get_length()) : 0);
  }
#else
  for (auto d : port.get_shape()) shape.push_back(d);
#endif
  return shape;
}

uint64_t product(const ovrt::Shape& shape, const std::string& what) {
  std::vector<int64_t> dims;
  for (size_t d : shape) {
    // Checked before the cast, so that a huge size_t cannot turn into a negative dimension.
    if (d > kMaxTensorElements) throw std::runtime_error("Shape of " + what + " holds too many elements");
    dims.push_back(static_cast<int64_t>(d));
  }
  return checkedElementCount(dims, 0, what);
}

}  // namespace

OpenVINORuntimeOp::OpenVINORuntimeOp(InferenceContext& ctx) : BaseOp(ctx) {}
OpenVINORuntimeOp::~OpenVINORuntimeOp() = default;

int32_t OpenVINORuntimeOp::sharedCoreThreads() {
  // Creates the core when needed but sets no properties, so before the first load this reports the
  // core's own default.
  std::call_once(g_coreOnce, [] { g_core = new ovrt::Core(); });
  return g_core->get_property("CPU", ovrt::inference_num_threads);
}

void OpenVINORuntimeOp::load(InferenceContext& ctx, hid_t group) {
  if (h5::linkExists(group, "total_trims")) totalTrims_ = static_cast<int32_t>(loadInt64(group, "total_trims"));

  const std::string modelText = loadModelGraph(ctx, group);

  // Held on the heap so the bytes the tensor points at never move (a moved short string
  // would copy its characters elsewhere); the member keeps them for the compiled model.
  auto weights = std::make_shared<std::string>(loadBinaryString(group, "model_weights"));
  ovrt::Tensor weightsTensor(ovrt::element::u8, ovrt::Shape{weights->size()}, weights->data());
  ovrt::Core& core = sharedCore(ctx.numThreads);
  std::shared_ptr<ovrt::Model> model = core.read_model(modelText, weightsTensor);

  inputNames_.clear();
  outputNames_.clear();
  stateBuffers_.clear();
  stateShapes_.clear();
  stateSizes_.clear();
  stateTypes_.clear();
  stateOfOutput_.clear();
  inputShape_.clear();
  hasSpeakerEmbedding_ = false;
  bool hasInput = false;
  for (const auto& port : model->inputs()) {
    const std::string name = port.get_any_name();
    const ovrt::Shape shape = portShape(port);
    inputNames_.push_back(name);
    if (name == "input") {
      hasInput = true;
      (void)product(shape, "OpenVINO input");
      inputShape_ = shape;
    } else if (name == "speaker_embedding") {
      hasSpeakerEmbedding_ = true;
    } else {
      const ovrt::element::Type type = port.get_element_type();
      const uint64_t size = product(shape, "OpenVINO state '" + name + "'");
      stateShapes_.push_back(shape);
      stateTypes_.push_back(type);
      stateSizes_.push_back(size);
      // Buffers are raw bytes so that one list can hold both element types, with 8 bytes per i64
      // value and 4 otherwise. An f32 state of shape [2, 1, 64] has 128 values and takes 512
      // bytes.
      stateBuffers_.emplace_back(static_cast<size_t>(size * (type == ovrt::element::i64 ? 8 : 4)), uint8_t{0});
    }
  }
  for (const auto& port : model->outputs()) {
    const std::string name = port.get_any_name();
    // Outputs with other names are dropped here and never fetched.
    if (name == "output" || name.find("_out") != std::string::npos) outputNames_.push_back(name);
  }
  // forward binds inputNames_[0] as the main input and writes the last dimension of its shape, so
  // both must exist. hasInput is tested first, which keeps front() from being called on an empty
  // list.
  if (!hasInput || inputShape_.empty() || inputNames_.front() != "input") {
    throw std::runtime_error("OpenVINO model's first input must be a tensor named 'input'");
  }
  if (outputNames_.empty()) throw std::runtime_error("OpenVINO model has no output named 'output'");
  dynamicLastDim_ = inputShape_.back() == 0;

  // States follow the main input and, when there is one, the speaker embedding.
  const size_t firstState = hasSpeakerEmbedding_ ? 2 : 1;
  // The number of states is one past the last index and stands for "no state"; forward skips
  // outputs that still carry it. Output 0 is the result and keeps this mark.
  stateOfOutput_.assign(outputNames_.size(), stateBuffers_.size());
  for (size_t j = 1; j < outputNames_.size(); ++j) {
    for (size_t i = 0; i < stateBuffers_.size(); ++i) {
      // Pairing goes by name because outputs may be listed in another order than the states. With
      // states "h" and "c" and outputs "output", "c_out", "h_out", stateOfOutput_ becomes 2, 1, 0.
      if (inputNames_[i + firstState] + "_out" == outputNames_[j]) {
        stateOfOutput_[j] = i;
        break;
      }
    }
  }

  // No properties are passed because sharedCore has already set them for "CPU" on the core.
  compiledModel_ = core.compile_model(model, "CPU", {});
  inferRequest_ = compiledModel_.create_infer_request();
  // Moving the shared pointer leaves the string where it is. On a second load the earlier weights
  // are released here, after the compiled model and request that used them were replaced.
  weights_ = std::move(weights);  // kept for the life of the compiled model
}

PoolMatXf OpenVINORuntimeOp::forward(InferenceContext& ctx, const PoolMatXf& x) {
  if (!compiledModel_) throw std::logic_error("OpenVINORuntimeOp::forward called before a model was loaded");

  // A dynamic last dimension follows every call's column count.
  if (dynamicLastDim_) inputShape_.back() = static_cast<size_t>(x.cols());
  // The bound tensor is never larger than the buffer behind it.
  work_.assign(x.data.begin(), x.data.end());
  // Counted after the dynamic dimension has been filled in, so it matches this call's shape.
  const uint64_t needed = product(inputShape_, "OpenVINO input");
  // A shape [1, 4, 80] needs 320 values, so a block of 300 gets 20 zeros at the end. The resize
  // must come before data() is taken, as it may move the buffer.
  if (work_.size() < needed) work_.resize(static_cast<size_t>(needed), 0.0f);
  inferRequest_.set_tensor(inputNames_[0], ovrt::Tensor(ovrt::element::f32, inputShape_, work_.data()));

  if (hasSpeakerEmbedding_ && !ctx.speakerEmbedding.empty() && inputNames_.size() > 1) {
    inferRequest_.set_tensor(inputNames_[1], ovrt::Tensor(ovrt::element::f32, ovrt::Shape{ctx.speakerEmbedding.size()},
                                                          ctx.speakerEmbedding.data()));
  }
  stateCounterValue_ = hasSpeakerEmbedding_ ? 1 : 0;
  const size_t firstState = hasSpeakerEmbedding_ ? 2 : 1;
  for (size_t i = 0; i < stateBuffers_.size(); ++i) {
    const std::string& name = inputNames_[i + firstState];
    // An i64 state is fed the counter as one value of shape [1]; its own byte buffer is not used.
    if (stateTypes_[i] == ovrt::element::i64) {
      inferRequest_.set_tensor(name, ovrt::Tensor(ovrt::element::i64, ovrt::Shape{1}, &stateCounterValue_));
    } else {
      inferRequest_.set_tensor(name, ovrt::Tensor(ovrt::element::f32, stateShapes_[i], stateBuffers_[i].data()));
    }
  }

  inferRequest_.infer();

  const ovrt::Tensor out = inferRequest_.get_tensor(outputNames_[0]);
  const auto& dims = out.get_shape();
  int64_t rows = 0;
  int64_t cols = 0;
  // A shape [1, 4, 80] gives 4 rows of 80 columns, and [4, 80] gives the same. Other ranks are
  // refused.
  if (dims.size() == 3) {
    rows = static_cast<int64_t>(dims[1]);
    cols = static_cast<int64_t>(dims[2]);
  } else if (dims.size() == 2) {
    rows = static_cast<int64_t>(dims[0]);
    cols = static_cast<int64_t>(dims[1]);
  } else {
    throw std::runtime_error("Unsupported output shape size");
  }
  // Typed access makes a result of another element type throw instead of being read as floats.
  const float* y = out.data<float>();
  const size_t count = static_cast<size_t>(rows * cols);
  if (count > out.get_size()) throw std::runtime_error("OpenVINO model output holds fewer values than its shape");
  PoolMatXf result(rows, cols, std::vector<float>(y, y + count));

  for (size_t j = 1; j < outputNames_.size(); ++j) {
    const ovrt::Tensor t = inferRequest_.get_tensor(outputNames_[j]);
    const ovrt::element::Type type = t.get_element_type();
    // This check covers outputs without a state as well, so any other element type ends the call.
    if (!(type == ovrt::element::f32) && !(type == ovrt::element::i64)) {
      throw std::runtime_error("Unsupported state output type: " + type.get_type_name());
    }
    const size_t state = stateOfOutput_[j];
    // Skips outputs that match no state, and i64 outputs, since the counter is set afresh on each
    // call.
    if (state == stateBuffers_.size() || !(type == ovrt::element::f32)) continue;
    const size_t bytes = static_cast<size_t>(stateSizes_[state]) * 4;
    // Both sides are checked in bytes before the raw copy: a state of 128 floats needs 512 bytes
    // in the output and in its buffer. A larger output is accepted and only its first part is
    // kept.
    if (t.get_byte_size() < bytes || stateBuffers_[state].size() < bytes) {
      throw std::runtime_error("OpenVINO state output '" + outputNames_[j] + "' holds fewer values than its state");
    }
    std::memcpy(stateBuffers_[state].data(), t.data(), bytes);
  }

  trimLeadingColumns(result, totalTrims_);
  return result;
}

}  // namespace vader
