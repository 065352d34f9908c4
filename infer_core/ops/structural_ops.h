/*
 * Declares the operators that combine others, with children mostly held as DynamicOp so that the
 * container decides their classes at load time. A composite is constructed from a context, loaded
 * from a group and only then run. The static make functions return a new operator as
 * shared_ptr<Op>, matching how DynamicOp::load calls a registry entry.
 */
#pragma once
// Structural operators: they wire leaf operators together and keep no state of their own.
#include <memory>
#include <vector>

#include "infer_core/op.h"

namespace vader {

// Identity operator. Used as one branch of a residual it yields x + f(x).
class CopyOp : public BaseOp<CopyOp> {
 public:
  using BaseOp::BaseOp;
  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;
};

// Lets a group name its own class through its "op" attribute.
class DynamicOp : public Op {
 public:
  explicit DynamicOp(InferenceContext& ctx) : Op(ctx) {}
  static std::shared_ptr<Op> make(InferenceContext& ctx) { return std::make_shared<DynamicOp>(ctx); }
  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;
  const std::shared_ptr<Op>& held() const { return op_; }

 private:
  // Null until load has found the class named by the group.
  std::shared_ptr<Op> op_;
};

// The stage the loader builds around a model's top operator; passes its output through.
class LeftPadZerosOp : public BaseOp<LeftPadZerosOp> {
 public:
  explicit LeftPadZerosOp(InferenceContext& ctx) : BaseOp(ctx), op_(ctx) {}
  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;

 private:
  DynamicOp op_;
};

// Joins the outputs of two branches that receive the same input. It does not create the branches
// itself; a subclass must do so before load.
class ConcatOp : public BaseOp<ConcatOp> {
 public:
  using BaseOp::BaseOp;
  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;

 protected:
  std::unique_ptr<DynamicOp> first_;
  std::unique_ptr<DynamicOp> second_;
  // 0 stacks rows and needs equal column counts; 1 joins columns and needs equal row counts.
  int64_t dim_ = 0;
};

class DynamicConcatOp : public ConcatOp {
 public:
  // Both branches are made here because ConcatOp::load dereferences the pointers without a test.
  explicit DynamicConcatOp(InferenceContext& ctx) : ConcatOp(ctx) {
    first_ = std::make_unique<DynamicOp>(ctx);
    second_ = std::make_unique<DynamicOp>(ctx);
  }
  static std::shared_ptr<Op> make(InferenceContext& ctx) { return std::make_shared<DynamicConcatOp>(ctx); }
};

// Runs two operators on the same input and adds their results. A subclass can keep the loading and
// override forward to combine them differently.
template <typename Primary, typename Residual>
class ResidualOp : public BaseOp<ResidualOp<Primary, Residual>> {
 public:
  explicit ResidualOp(InferenceContext& ctx)
      : BaseOp<ResidualOp<Primary, Residual>>(ctx), primary_(ctx), residual_(ctx) {}
  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;

 protected:
  // Its output determines the shape of the result; the residual must supply at least as many
  // values.
  Primary primary_;
  Residual residual_;
};

// y + z elementwise.
class DynamicResidualOp : public ResidualOp<DynamicOp, DynamicOp> {
 public:
  using ResidualOp::ResidualOp;
  static std::shared_ptr<Op> make(InferenceContext& ctx) { return std::make_shared<DynamicResidualOp>(ctx); }
};

// y * z elementwise.
class DynamicMulOp : public ResidualOp<DynamicOp, DynamicOp> {
 public:
  using ResidualOp::ResidualOp;
  static std::shared_ptr<Op> make(InferenceContext& ctx) { return std::make_shared<DynamicMulOp>(ctx); }
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;
};

// Chains stages so that each takes the previous one's output: three stages compute f2(f1(f0(x))).
template <typename Stage>
class RepeatOp : public BaseOp<RepeatOp<Stage>> {
 public:
  using BaseOp<RepeatOp<Stage>>::BaseOp;
  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;
  size_t stageCount() const { return ops_.size(); }

 protected:
  // Execution order, taken from the numeric names of the child groups.
  std::vector<std::shared_ptr<Stage>> ops_;
};

// With DynamicOp as the stage type, each step of the chain can be a different class.
class DynamicSequentialOp : public RepeatOp<DynamicOp> {
 public:
  using RepeatOp::RepeatOp;
  static std::shared_ptr<Op> make(InferenceContext& ctx) { return std::make_shared<DynamicSequentialOp>(ctx); }
};

// A chain assembled in code instead of from a group: stages run in the order of the addOp calls,
// and an optional callback observes each result.
class LegacyDynamicSequentialOp
    : public BaseOp<LegacyDynamicSequentialOp, op_interface::LegacyDynamicSequentialOp> {
 public:
  using BaseOp::BaseOp;
  void load(InferenceContext& ctx, hid_t group) override;
  PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) override;
  void addOp(std::shared_ptr<Op> op) override;
  void setCallback(Callback callback) override;
  size_t stageCount() const { return stages_.size(); }

 private:
  // Ownership is shared with whoever else holds the pointers given to addOp.
  std::vector<std::shared_ptr<Op>> stages_;
  Callback callback_;
};

// Keeps including files from instantiating these themselves. Other template arguments need their
// own instantiation in the source file that holds the bodies.
extern template class ResidualOp<DynamicOp, DynamicOp>;
extern template class RepeatOp<DynamicOp>;

}  // namespace vader
