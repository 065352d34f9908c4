/*
 * Runs an ONNX model whose input and state shapes are described by an HDF5 group. load visits the
 * group's links to collect the shapes, fixes the binding order, creates the session and refuses a
 * model that disagrees with the group. forward binds the block, the context's values and the
 * states as tensors in that same order, runs the session and copies float state outputs into the
 * buffers that the next call feeds. The state lists are parallel, so one index means the same
 * state in each, and the states come last among the input names.
 */
#include "infer_core/ops/onnx_runtime_op.h"

#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "infer_core/engine_interfaces.h"
#include "infer_core/h5_handle.h"
#include "infer_core/h5_readers.h"
#include "infer_core/ops/runtime_op_support.h"

namespace vader {
namespace {

// With openDims, a negative dimension (one only known per call) shows as "?".
std::string shapeText(const std::vector<int64_t>& shape, bool openDims = false) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += openDims && shape[i] < 0 ? "?" : std::to_string(shape[i]);
  }
  return out + "]";
}

#if H5_VERSION_GE(1, 12, 0)
using LinkInfo = H5L_info2_t;
#define VADER_H5_LITERATE H5Literate2
#else
using LinkInfo = H5L_info_t;
#define VADER_H5_LITERATE H5Literate
#endif

constexpr const char kShapeSuffix[] = "_shape";
// sizeof counts the terminating NUL, so this is 7 - 1 = 6 characters.
constexpr size_t kShapeSuffixLen = sizeof(kShapeSuffix) - 1;

}  // namespace

// Carries the visit through HDF5's C callback; exceptions must not unwind through
// H5Literate (the library holds its global lock there), so they are parked here.
struct OnnxRuntimeOp::VisitState {
  OnnxRuntimeOp* op;
  std::vector<std::string>& stateNames;
  std::exception_ptr error;
};

OnnxRuntimeOp::OnnxRuntimeOp(InferenceContext& ctx) : BaseOp(ctx) {}
OnnxRuntimeOp::~OnnxRuntimeOp() = default;

void OnnxRuntimeOp::visitLink(hid_t group, const char* name, std::vector<std::string>& stateNames) {
  h5::Dataset dataset;
  // A link that is not a dataset, such as a subgroup, fails to open; the macros keep HDF5 from
  // printing its error stack for a case handled just below.
  H5E_BEGIN_TRY { dataset = h5::Dataset(H5Dopen2(group, name, H5P_DEFAULT)); }
  H5E_END_TRY;
  if (!dataset.valid()) {
    std::fprintf(stderr, "Error opening dataset: %s\n", name);
    return;
  }
  const std::string full = name;
  // These entries are not shapes. Without this return their contents would be read as the shape of
  // a recurrent state.
  if (full == "use_execution_provider" || full == "model_graph" || full == "total_trims") return;

  std::string key = full;
  // "input_shape" becomes "input", while a name without the suffix is kept whole. The length test
  // comes first because the subtraction would wrap around for a shorter name.
  if (key.size() >= kShapeSuffixLen && key.compare(key.size() - kShapeSuffixLen, kShapeSuffixLen, kShapeSuffix) == 0) {
    key.resize(key.size() - kShapeSuffixLen);
  }
  const std::vector<long long> loaded = loadVector<long long>(group, name);
  std::vector<int64_t> shape(loaded.begin(), loaded.end());

  if (key == "speaker_embedding") {
    // Only the presence of the entry counts here; the length that is bound comes from the context
    // on each call.
    hasSpeakerEmbedding_ = true;
  } else if (key == "input") {
    // The dynamic flags look at dimensions 0 and 1, so a shorter shape is malformed.
    if (shape.size() < 2) {
      throw std::runtime_error("Shape of ONNX input '" + full + "' needs at least two dimensions, got " +
                               shapeText(shape));
    }
    (void)checkedElementCount(shape, 1, "ONNX input '" + full + "'");
    hasInput_ = true;
    inputShape_ = shape;
    // A stored 0 marks a dimension taken from each block: [0, 80] follows the row count of x and
    // keeps 80 columns. The flags are needed because forward overwrites the zeros in inputShape_.
    dynamicRows_ = shape[0] == 0;
    dynamicCols_ = shape[1] == 0;
  } else if (key == "sr") {
    hasSampleRate_ = true;
  } else {
    if (shape.size() < 2) {
      throw std::runtime_error("Shape of ONNX state '" + full + "' needs at least two dimensions, got " +
                               shapeText(shape));
    }
    // An open second dimension of a state is fixed at 1, so [2, 0, 128] becomes [2, 1, 128] with
    // 256 values. This has to happen before the elements are counted, or the state would have no
    // storage.
    if (shape[1] == 0) shape[1] = 1;
    for (int64_t d : shape) {
      if (d < 0) throw std::runtime_error("Shape of ONNX state '" + full + "' is invalid: " + shapeText(shape));
    }
    const auto size = static_cast<int64_t>(checkedElementCount(shape, 0, "ONNX state '" + full + "'"));
    // The name, shape, size and buffer are appended together, and only after all checks passed, so
    // the four lists keep the same length and order.
    stateNames.push_back(key);
    stateShapes_.push_back(shape);
    stateSizes_.push_back(size);
    stateBuffers_.emplace_back(static_cast<size_t>(size), 0.0f);
  }
}

// The operator and the model must agree on the names and shapes forward binds, else each
// block would fail in the runtime; the load fails instead, naming what disagrees: a name
// forward feeds or reads that the model lacks, an input the model needs that is not fed, or
// a fed shape that differs from the model's where both fix the dimension.
void OnnxRuntimeOp::checkAgainstModel(const Ort::Session& session) const {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> inputs, outputs;
  // The runtime returns each name in an owning pointer that is freed at the end of the statement,
  // so the text is copied into a string.
  for (size_t i = 0; i < session.GetInputCount(); ++i) inputs.emplace_back(session.GetInputNameAllocated(i, allocator).get());
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    outputs.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  const auto have = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  const auto append = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; };
  std::string missing;
  // All missing names are gathered before throwing, so one failed load reports every one of them.
  for (const std::string& n : inputNames_) {
    if (!have(inputs, n)) append(missing, "input '" + n + "'");
  }
  for (const std::string& n : outputNames_) {
    if (!have(outputs, n)) append(missing, "output '" + n + "'");
  }
  if (!missing.empty()) throw std::runtime_error("ONNX model lacks " + missing);

  // Inputs with a default value (initializers) are not listed: every one listed is required.
  std::string unfed;
  for (const std::string& n : inputs) {
    if (!have(inputNames_, n)) append(unfed, "input '" + n + "'");
  }
  if (!unfed.empty()) throw std::runtime_error("Operator group does not feed ONNX model " + unfed);

  // The shape each input is bound with; -1 where it is only known per call.
  const auto fedShape = [&](size_t index) -> std::vector<int64_t> {
    const std::string& n = inputNames_[index];
    if (n == "input") {
      std::vector<int64_t> shape = inputShape_;
      if (dynamicRows_) shape[0] = -1;
      if (dynamicCols_) shape[1] = -1;
      return shape;
    }
    if (n == "speaker_embedding") return {-1};
    if (n == "sr") return {1};
    // States are the last entries of inputNames_, so the number of names in front of them is
    // subtracted. With "input", "sr" and two states there are 4 - 2 = 2 names in front, and name
    // index 3 is state 1.
    const size_t state = index - (inputNames_.size() - stateShapes_.size());
    // A counter is bound as a single int64 of shape [1], whatever shape the group stores for it.
    return counterStates_[state] ? std::vector<int64_t>{1} : stateShapes_[state];
  };
  std::string mismatched;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    const Ort::TypeInfo type = session.GetInputTypeInfo(i);
    // Sequences and maps have no tensor shape to compare.
    if (type.GetONNXType() != ONNX_TYPE_TENSOR) continue;
    // A model that declares no dimensions (a scalar, or a shape left open) is not checked.
    const std::vector<int64_t> declared = type.GetTensorTypeAndShapeInfo().GetShape();
    if (declared.empty()) continue;
    // The search cannot miss: the check for unfed inputs has already thrown for a name that is not
    // in inputNames_.
    const size_t index = static_cast<size_t>(
        std::find(inputNames_.begin(), inputNames_.end(), inputs[i]) - inputNames_.begin());
    const std::vector<int64_t> fed = fedShape(index);
    bool agree = fed.size() == declared.size();
    // Ranks must match before dimensions are compared, which also keeps the index in range for
    // both lists. Declared [-1, 80] accepts fed [-1, 80] but not [-1, 64]; a negative value on
    // either side matches anything.
    for (size_t d = 0; agree && d < fed.size(); ++d) agree = declared[d] < 0 || fed[d] < 0 || declared[d] == fed[d];
    if (!agree) {
      mismatched += (mismatched.empty() ? "" : "; ") + std::string("ONNX model takes input '") + inputs[i] +
                    "' in shape " + shapeText(declared, true) + ", the operator group feeds " + shapeText(fed, true);
    }
  }
  if (!mismatched.empty()) throw std::runtime_error(mismatched);
}

// The order of steps matters: the link visit sets the shapes and flags, the binding order is
// derived from those, and the session is made last because checkAgainstModel compares it with the
// finished name lists.
void OnnxRuntimeOp::load(InferenceContext& ctx, hid_t group) {
  if (h5::linkExists(group, "total_trims")) totalTrims_ = static_cast<int32_t>(loadInt64(group, "total_trims"));

  providerName_ = ExecutionProviderName(ctx.provider);
  if (h5::linkExists(group, "use_execution_provider")) {
    // An entry in the group overrides the context's provider. The trailing NUL has to go because
    // the provider name is compared exactly, and "OPENVINO" followed by a NUL would select the
    // CPU.
    providerName_ = withoutTrailingNul(loadCompressedString(group, "use_execution_provider"));
  }

  // Another load starts over: its states replace the earlier ones.
  stateShapes_.clear();
  stateSizes_.clear();
  stateBuffers_.clear();
  std::vector<std::string> stateNames;
  VisitState visitState{this, stateNames, nullptr};
  hsize_t index = 0;
  // Links are visited in increasing name order, which fixes the order of the states. The lambda
  // captures nothing so that it can convert to a C function pointer; the operator and the name
  // list travel through the data pointer.
  const herr_t status = VADER_H5_LITERATE(
      group, H5_INDEX_NAME, H5_ITER_INC, &index,
      [](hid_t g, const char* name, const LinkInfo*, void* data) -> herr_t {
        auto* state = static_cast<VisitState*>(data);
        try {
          state->op->visitLink(g, name, state->stateNames);
          return 0;
        } catch (...) {
          state->error = std::current_exception();
          return -1;
        }
      },
      &visitState);
  // A parked exception also makes the status negative, so it is rethrown first and keeps its own
  // message.
  if (visitState.error) std::rethrow_exception(visitState.error);
  if (status < 0) std::fputs("Error iterating over group contents.\n", stderr);

  if (!hasInput_) throw std::runtime_error("ONNX operator group declares no 'input' shape");

  // Names in the order forward builds the values, whatever order the links sorted in.
  inputNames_.clear();
  outputNames_.clear();
  inputNames_.push_back("input");
  outputNames_.push_back("output");
  if (hasSpeakerEmbedding_) inputNames_.push_back("speaker_embedding");
  if (hasSampleRate_) inputNames_.push_back("sr");
  counterStates_.clear();
  for (size_t i = 0; i < stateNames.size(); ++i) {
    inputNames_.push_back(stateNames[i]);
    outputNames_.push_back(stateNames[i] + "_out");
    // Both conditions are needed: a "state_counter" with more than one value is still fed from its
    // float buffer.
    counterStates_.push_back(stateSizes_[i] == 1 && stateNames[i] == "state_counter");
  }
  // The name arrays point into the strings above, which stay put until the next load.
  inputNamePtrs_.clear();
  outputNamePtrs_.clear();
  // The pointers are taken only after both lists are complete, since a growing vector moves its
  // strings and a short string keeps its characters inside the object.
  for (const std::string& n : inputNames_) inputNamePtrs_.push_back(n.c_str());
  for (const std::string& n : outputNames_) outputNamePtrs_.push_back(n.c_str());

  const std::string model = loadModelGraph(ctx, group);
  ort::SessionResult created = ort::createSession(providerName_, ctx.numThreads, model.data(), model.size());
  checkAgainstModel(*created.session);
  session_ = std::move(created.session);
  optionsPath_ = created.picked;
  effectivePath_ = created.effective;

  for (size_t i = 0; i < stateBuffers_.size(); ++i) {
    stateBuffers_[i].assign(static_cast<size_t>(stateSizes_[i]), 0.0f);
  }
}

// Values are pushed in the order of inputNames_, because the runtime pairs names and values by
// position. The tensors are views over x, the context and members, so none of that memory may move
// or be freed before Run returns. The call also writes the input shape and the state buffers, so
// one operator must not run two calls at once.
PoolMatXf OnnxRuntimeOp::forward(InferenceContext& ctx, const PoolMatXf& x) {
  if (!session_) throw std::logic_error("OnnxRuntimeOp::forward called before a model was loaded");

  if (dynamicRows_) inputShape_[0] = x.rows();
  if (dynamicCols_) inputShape_[1] = x.cols();

  const Ort::MemoryInfo& mem = ort::cpuMemoryInfo();
  std::vector<Ort::Value> values;
  values.reserve(inputNamePtrs_.size());

  // The byte length lets the runtime refuse an input shorter than the bound shape.
  values.push_back(Ort::Value::CreateTensor(mem, const_cast<float*>(x.data.data()), x.data.size() * sizeof(float),
                                            inputShape_.data(), inputShape_.size(),
                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));

  if (hasSpeakerEmbedding_) {
    if (ctx.speakerEmbedding.empty()) {
      throw std::runtime_error("The ONNX model needs a speaker embedding, but none is set");
    }
    const int64_t n = static_cast<int64_t>(ctx.speakerEmbedding.size());
    values.push_back(Ort::Value::CreateTensor<float>(mem, ctx.speakerEmbedding.data(), ctx.speakerEmbedding.size(),
                                                     &n, 1));
  }
  const int64_t one = 1;
  if (hasSampleRate_) {
    // The value sits in a member because the tensor points at it and must still find it during
    // Run, after this block has ended.
    sampleRateValue_ = static_cast<int64_t>(ctx.outFs);
    values.push_back(Ort::Value::CreateTensor<int64_t>(mem, &sampleRateValue_, 1, &one, 1));
  }
  // Set anew on every call, to 1 with a speaker embedding and 0 without; it is not carried over
  // from an output.
  stateCounterValue_ = hasSpeakerEmbedding_ ? 1 : 0;
  for (size_t i = 0; i < stateBuffers_.size(); ++i) {
    if (counterStates_[i]) {
      values.push_back(Ort::Value::CreateTensor<int64_t>(mem, &stateCounterValue_, 1, &one, 1));
    } else {
      values.push_back(Ort::Value::CreateTensor<float>(mem, stateBuffers_[i].data(), stateBuffers_[i].size(),
                                                       stateShapes_[i].data(), stateShapes_[i].size()));
    }
  }

  // Outputs come back in the order of outputNamePtrs_: the result first, then one per state.
  std::vector<Ort::Value> outputs = session_->Run(Ort::RunOptions{nullptr}, inputNamePtrs_.data(), values.data(),
                                                  values.size(), outputNamePtrs_.data(), outputNamePtrs_.size());

  // Output 0 becomes the result.
  const Ort::TensorTypeAndShapeInfo info = outputs.at(0).GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error("ONNX model output 'output' is not a float tensor");
  }
  const std::vector<int64_t> dims = info.GetShape();
  int64_t rows = 0;
  int64_t cols = 0;
  // A shape [80] is read as one row of 80 columns. With three or more dimensions the second and
  // third are used, so [1, 4, 80] gives 4 rows of 80.
  if (dims.size() == 1) {
    rows = 1;
    cols = dims[0];
  } else if (dims.size() == 2) {
    rows = dims[0];
    cols = dims[1];
  } else if (dims.size() >= 3) {
    rows = dims[1];
    cols = dims[2];
  } else {
    throw std::runtime_error("Unsupported output shape size");
  }
  const size_t count = static_cast<size_t>(rows * cols);
  // Having more values than needed is accepted: [2, 4, 80] holds 640 values, of which the first
  // 320 become the result.
  if (count > info.GetElementCount()) {
    throw std::runtime_error("ONNX model output 'output' holds fewer values than its shape " + shapeText(dims));
  }
  const float* y = outputs[0].GetTensorData<float>();
  // The values are copied because y points into memory owned by outputs, which ends with this
  // call.
  PoolMatXf result(rows, cols, std::vector<float>(y, y + count));

  // Float state outputs carry over to the next call; other types are not read.
  for (size_t j = 1; j < outputs.size(); ++j) {
    const Ort::TensorTypeAndShapeInfo si = outputs[j].GetTensorTypeAndShapeInfo();
    if (si.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) continue;
    // outputNames_ has "output" at 0 and then the states in order, so output j belongs to state j
    // - 1.
    std::vector<float>& buffer = stateBuffers_[j - 1];
    // The buffer keeps its size: from an output of 300 values a state of 256 takes the first 256,
    // while an output of 200 is refused before anything is read past its end.
    if (si.GetElementCount() < buffer.size()) {
      throw std::runtime_error("ONNX state output '" + outputNames_[j] + "' holds " +
                               std::to_string(si.GetElementCount()) + " values, fewer than the state's " +
                               std::to_string(buffer.size()));
    }
    const float* s = outputs[j].GetTensorData<float>();
    std::copy(s, s + buffer.size(), buffer.begin());
  }

  // Trimming touches only the result; the states have already been saved in full.
  trimLeadingColumns(result, totalTrims_);
  return result;
}

}  // namespace vader
