#pragma once
// Operator base, the BaseOp helper template, the creation registry and the root
// operator's interface.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <hdf5.h>

#include "infer_core/export.h"
#include "infer_core/inference_context.h"
#include "infer_core/pool_mat.h"

namespace vader {

class Op {
 public:
  explicit Op(InferenceContext& ctx) : context(&ctx) {}
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  // Reads parameters and sub-operators from an open HDF5 group; throws on failure.
  virtual void load(InferenceContext& ctx, hid_t group) = 0;
  // Computes the output for one input; the input is never modified.
  virtual PoolMatXf forward(InferenceContext& ctx, const PoolMatXf& x) = 0;
  virtual ~Op() = default;

  // Creates an unloaded operator by its registered (case-sensitive) class name;
  // std::out_of_range for an unknown name.
  INFER_CORE_API static std::shared_ptr<Op> create(std::string_view name, InferenceContext& ctx);

  InferenceContext* context;
};

using OpCreateFn = std::shared_ptr<Op> (*)(InferenceContext& ctx);

// Every registered class except DynamicOp derives from Op through BaseOp, which supplies
// the creation function the registry stores.
template <typename Derived, typename Base = Op>
class BaseOp : public Base {
 public:
  explicit BaseOp(InferenceContext& ctx) : Base(ctx) {}
  static std::shared_ptr<Op> make(InferenceContext& ctx) { return std::make_shared<Derived>(ctx); }
};

// Process-wide table from operator class name to creation function; built once.
class OpRegistry {
 public:
  using Map = std::unordered_map<std::string_view, OpCreateFn>;

  INFER_CORE_API static const OpRegistry& getInstance();

  const Map& entries() const { return map_; }
  OpCreateFn at(std::string_view name) const { return map_.at(name); }
  bool contains(std::string_view name) const { return map_.find(name) != map_.end(); }

 private:
  friend INFER_CORE_API const OpRegistry& getOpRegistry();
  OpRegistry();
  Map map_;
};

INFER_CORE_API const OpRegistry& getOpRegistry();

namespace op_interface {

// The root operator of every loaded model: a chain of stages with a per-stage callback.
class LegacyDynamicSequentialOp : public Op {
 public:
  using Callback = std::function<void(const PoolMatXf& output, size_t stage)>;

  explicit LegacyDynamicSequentialOp(InferenceContext& ctx) : Op(ctx) {}
  ~LegacyDynamicSequentialOp() override = default;
  virtual void addOp(std::shared_ptr<Op> op) = 0;
  virtual void setCallback(Callback callback) = 0;

  // Op::create("LegacyDynamicSequentialOp"), or empty if that is not of this class.
  INFER_CORE_API static std::shared_ptr<LegacyDynamicSequentialOp> create(InferenceContext& ctx);
};

}  // namespace op_interface
}  // namespace vader
