/*
 * Builds a tree of operators from nested HDF5 groups and then runs it. DynamicOp picks a class
 * from the registry by the group's "op" attribute and lets the new object load from that same
 * group; composites open child groups and load further DynamicOps from them. The recursion
 * therefore passes through DynamicOp::load, where a guard limits depth and refuses cycles. In
 * forward, branching operators give both children the same input, while sequences feed each result
 * to the next stage. Loading must come before forward.
 */
#include "infer_core/ops/structural_ops.h"

#include <stdexcept>
#include <string>

#include "infer_core/assertion.h"
#include "infer_core/engine_log.h"
#include "infer_core/h5_handle.h"
#include "infer_core/h5_readers.h"
#include "infer_core/h5_strings.h"

namespace vader {

void CopyOp::load(InferenceContext&, hid_t) {}

PoolMatXf CopyOp::forward(InferenceContext&, const PoolMatXf& x) { return x; }

namespace {

// The operator groups being loaded on this thread, outermost first. A link back to one
// of them (a hard or soft link to an enclosing group) would load without end.
thread_local std::vector<std::string> groupsBeingLoaded;

// Gives the same key for an object whichever link led to it, by joining the file number with the
// object's place in that file. An empty result means HDF5 could not tell.
std::string objectIdentity(hid_t group) {
#if H5_VERSION_GE(1, 12, 0)
  H5O_info2_t info{};
  if (H5Oget_info3(group, &info, H5O_INFO_BASIC) < 0) return {};
  // The token is raw bytes that may include zeros, so its length is passed explicitly.
  return std::to_string(info.fileno) + ":" + std::string(reinterpret_cast<const char*>(&info.token), sizeof info.token);
#else
  H5O_info_t info{};
  if (H5Oget_info2(group, &info, H5O_INFO_BASIC) < 0) return {};
  return std::to_string(info.fileno) + ":" + std::to_string(info.addr);
#endif
}

// Operator groups nest at most this deep. Real graphs nest a handful of levels; each level
// costs several stack frames while loading and running, so a file with thousands of nested
// groups would overflow the stack instead of failing its load.
constexpr int kMaxOperatorDepth = 100;
// Kept apart from the size of groupsBeingLoaded, since groups without a readable identity count
// here but are not listed there.
thread_local int operatorDepth = 0;

// Scope guard that DynamicOp::load holds while the nested loads run. Guards end in reverse order
// of creation, so popping the last entry removes the guard's own, also when an exception unwinds
// the load.
class EnclosingGroup {
 public:
  explicit EnclosingGroup(hid_t group) {
    // Thrown before the increment, so there is nothing to undo. At depth 100 the next nested group
    // is refused.
    if (operatorDepth >= kMaxOperatorDepth) {
      throw std::runtime_error("Operator groups nest deeper than " + std::to_string(kMaxOperatorDepth) + " levels");
    }
    ++operatorDepth;
    identity_ = objectIdentity(group);
    // Such a group cannot be compared with the others, but a loop through it still ends at the
    // depth limit.
    if (identity_.empty()) return;
    for (const std::string& outer : groupsBeingLoaded) {
      if (outer == identity_) {
        // A constructor that throws gets no destructor call, so the level is given back here. The
        // identity has not been pushed yet.
        --operatorDepth;
        throw std::runtime_error("Operator group links back to an enclosing operator group");
      }
    }
    groupsBeingLoaded.push_back(identity_);
  }
  ~EnclosingGroup() {
    --operatorDepth;
    // Mirrors the constructor, which pushed an entry only for a nonempty identity.
    if (!identity_.empty()) groupsBeingLoaded.pop_back();
  }
  EnclosingGroup(const EnclosingGroup&) = delete;
  EnclosingGroup& operator=(const EnclosingGroup&) = delete;

 private:
  std::string identity_;
};

}  // namespace

void DynamicOp::load(InferenceContext& ctx, hid_t group) {
  // Dropping the old operator first leaves op_ null if the class lookup fails, and forward checks
  // for that.
  op_.reset();
  const EnclosingGroup guard(group);
  const std::string op_type = h5::retrieve_string_attribute(group, "op");
  INFER_CORE_CHECK(op_type != "DynamicOp");
  // Only the loader creates this wrapper; a file naming it would load itself without end.
  INFER_CORE_CHECK(op_type != "LeftPadZerosOp");
  const OpRegistry& registry = getOpRegistry();
  if (!registry.contains(op_type)) {
    getEngineLogger()->critical("Illegal creation: cannot find `{}` in the operator constructor registry", op_type);
    throw std::runtime_error("Failed to find constructor in the registry");
  }
  op_ = registry.at(op_type)(ctx);
  getEngineLogger()->trace("loaded `{}` operator", op_type);
  op_->load(ctx, group);
}

PoolMatXf DynamicOp::forward(InferenceContext& ctx, const PoolMatXf& x) {
  INFER_CORE_CHECK(op_ != nullptr);
  return op_->forward(ctx, x);
}

void LeftPadZerosOp::load(InferenceContext& ctx, hid_t group) { op_.load(ctx, group); }

PoolMatXf LeftPadZerosOp::forward(InferenceContext& ctx, const PoolMatXf& x) { return op_.forward(ctx, x); }

// Expects first_ and second_ to exist already; DynamicConcatOp creates them in its constructor.
// Without a "dim" link, dim_ keeps its value, initially 0.
void ConcatOp::load(InferenceContext& ctx, hid_t group) {
  h5::Group g0 = h5::openGroup(group, "0");
  h5::Group g1 = h5::openGroup(group, "1");
  first_->load(ctx, g0.get());
  second_->load(ctx, g1.get());
  if (h5::linkExists(group, "dim")) {
    const int64_t dim = loadInt64(group, "dim");
    dim_ = dim;
    INFER_CORE_CHECK(dim == 0 || dim == 1);
  }
  g1.reset();
  g0.reset();
}

PoolMatXf ConcatOp::forward(InferenceContext& ctx, const PoolMatXf& x) {
  const PoolMatXf a = first_->forward(ctx, x);
  const PoolMatXf b = second_->forward(ctx, x);
  if (dim_ == 0) {
    INFER_CORE_CHECK(b.cols() == a.cols());
    // Rows are stored one after another, so appending b's values stacks its rows below a's: 2x3
    // and 1x3 give 3x3.
    std::vector<float> data;
    data.reserve(a.size() + b.size());
    data.insert(data.end(), a.data.begin(), a.data.end());
    data.insert(data.end(), b.data.begin(), b.data.end());
    return PoolMatXf(a.rows() + b.rows(), a.cols(), std::move(data));
  }
  INFER_CORE_CHECK(b.rows() == a.rows());
  PoolMatXf out(a.rows(), a.cols() + b.cols());
  for (int64_t r = 0; r < a.rows(); ++r) {
    // Rows must be interleaved here. For 2x3 and 2x2 the output is 2x5: row 1 starts at index 5,
    // takes a's values 3 to 5, and the returned iterator, index 8, is where b's values 2 and 3 go.
    auto dst = out.data.begin() + r * out.cols();
    dst = std::copy(a.data.begin() + r * a.cols(), a.data.begin() + (r + 1) * a.cols(), dst);
    std::copy(b.data.begin() + r * b.cols(), b.data.begin() + (r + 1) * b.cols(), dst);
  }
  return out;
}

template <typename Primary, typename Residual>
void ResidualOp<Primary, Residual>::load(InferenceContext& ctx, hid_t group) {
  h5::Group primary = h5::openGroup(group, "primary");
  primary_.load(ctx, primary.get());
  h5::Group residual = h5::openGroup(group, "residual");
  residual_.load(ctx, residual.get());
  residual.reset();
  primary.reset();
}

template <typename Primary, typename Residual>
PoolMatXf ResidualOp<Primary, Residual>::forward(InferenceContext& ctx, const PoolMatXf& x) {
  PoolMatXf y = primary_.forward(ctx, x);
  const PoolMatXf z = residual_.forward(ctx, x);
  // The primary output sets the result's shape, and values pair up by flat index. Of a 1x6
  // residual against a 1x4 primary, the first four values are used.
  INFER_CORE_CHECK(z.size() >= y.size());
  for (size_t i = 0; i < y.size(); ++i) y.data[i] = z.data[i] + y.data[i];
  return y;
}

// Replaces only the combining step; loading is inherited, so the factors also come from the groups
// "primary" and "residual".
PoolMatXf DynamicMulOp::forward(InferenceContext& ctx, const PoolMatXf& x) {
  PoolMatXf y = primary_.forward(ctx, x);
  const PoolMatXf z = residual_.forward(ctx, x);
  INFER_CORE_CHECK(z.size() >= y.size());
  for (size_t i = 0; i < y.size(); ++i) y.data[i] = z.data[i] * y.data[i];
  return y;
}

template <typename Stage>
void RepeatOp<Stage>::load(InferenceContext& ctx, hid_t group) {
  H5G_info_t info{};
  const herr_t status = H5Gget_info(group, &info);
  INFER_CORE_CHECK(status >= 0);
  ops_.reserve(ops_.size() + static_cast<size_t>(info.nlinks));
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    // Stages are opened by number because name order would put "10" before "2". As nlinks counts
    // every link, a group with three links must name them "0", "1" and "2".
    h5::Group child = h5::openGroup(group, std::to_string(i).c_str());
    auto stage = std::make_shared<Stage>(ctx);
    ops_.push_back(stage);
    stage->load(ctx, child.get());
  }
}

template <typename Stage>
PoolMatXf RepeatOp<Stage>::forward(InferenceContext& ctx, const PoolMatXf& x) {
  // A group without links loads without error but has no first stage to run.
  INFER_CORE_CHECK(!ops_.empty());
  PoolMatXf y = ops_[0]->forward(ctx, x);
  for (size_t i = 1; i < ops_.size(); ++i) y = ops_[i]->forward(ctx, y);
  return y;
}

// The member bodies are visible only in this file, so these lines produce the code that the
// header's extern declarations rely on.
template class ResidualOp<DynamicOp, DynamicOp>;
template class RepeatOp<DynamicOp>;

// Reads nothing, because the stages arrive through addOp.
void LegacyDynamicSequentialOp::load(InferenceContext&, hid_t) {}

PoolMatXf LegacyDynamicSequentialOp::forward(InferenceContext& ctx, const PoolMatXf& x) {
  // A root without stages (a container without "models") has nothing to run.
  INFER_CORE_CHECK(!stages_.empty());
  PoolMatXf y = stages_[0]->forward(ctx, x);
  // The callback is optional and gets each stage's output with its index before the next stage
  // runs.
  if (callback_) callback_(y, 0);
  for (size_t i = 1; i < stages_.size(); ++i) {
    y = stages_[i]->forward(ctx, y);
    if (callback_) callback_(y, i);
  }
  return y;
}

void LegacyDynamicSequentialOp::addOp(std::shared_ptr<Op> op) { stages_.push_back(std::move(op)); }

void LegacyDynamicSequentialOp::setCallback(Callback callback) { callback_ = std::move(callback); }

}  // namespace vader
