/*
 * Looks up an operator class name in the one registry, built on first use, and runs the creation
 * function stored there with the caller's context.
 */
#include "infer_core/op.h"

namespace vader {

std::shared_ptr<Op> Op::create(std::string_view name, InferenceContext& ctx) {
  return getOpRegistry().at(name)(ctx);
}

const OpRegistry& getOpRegistry() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers end up
  // with one table.
  static const OpRegistry registry;
  return registry;
}

const OpRegistry& OpRegistry::getInstance() {
  static const OpRegistry& instance = getOpRegistry();
  return instance;
}

namespace op_interface {

std::shared_ptr<LegacyDynamicSequentialOp> LegacyDynamicSequentialOp::create(InferenceContext& ctx) {
  return std::dynamic_pointer_cast<LegacyDynamicSequentialOp>(Op::create("LegacyDynamicSequentialOp", ctx));
}

}  // namespace op_interface
}  // namespace vader
