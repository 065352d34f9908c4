// Buffer pool, assertion check, operator registry and engine log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include <spdlog/spdlog.h>

#include "infer_core/allocation_pool.h"
#include "infer_core/assertion.h"
#include "infer_core/engine_log.h"
#include "infer_core/op.h"
#include "infer_core/ops/structural_ops.h"
#include "tests/support/temp_dir.h"

namespace vader {

// Friend of the pool: reaches its private buffer traffic.
class AllocationPoolAccess {
 public:
  // Both calls go straight to the pool's own methods, so the tests see the real free list order
  // and count. A buffer taken here belongs to the caller until it is given back.
  static void* obtain(AllocationPool& p) { return p.obtainBuffer(); }
  static void give(AllocationPool& p, void* b) { p.returnBuffer(b); }
  static size_t count(const AllocationPool& p) { return p.numBuffers; }
  // A live reference, not a snapshot: later pool calls show through it. A test that compares
  // before and after has to copy the list.
  static const std::vector<void*>& freeList(const AllocationPool& p) { return p.buffers; }
};

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;
using Access = AllocationPoolAccess;

TEST(InferCorePool, FreshPoolHoldsSixNullBuffers) {
  AllocationPool pool;
  EXPECT_EQ(Access::count(pool), 6u);
  EXPECT_EQ(pool.getBufferSize(), 0u);
  // A fatal check, because the loop below would pass without testing anything if the list were
  // empty.
  ASSERT_EQ(Access::freeList(pool).size(), 6u);
  for (void* p : Access::freeList(pool)) EXPECT_EQ(p, nullptr);
}

TEST(InferCorePool, SetSizeMakesAlignedBuffersAndMinimaOnlyGrow) {
  AllocationPool pool;
  pool.setSize(256, 2);
  EXPECT_EQ(Access::count(pool), 2u);
  EXPECT_EQ(pool.getBufferSize(), 256u);
  for (void* p : Access::freeList(pool)) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % AllocationPool::alignment, 0u);
  }
  // `auto` drops the reference, so this is a real copy of the pointers. With a reference the
  // comparison below would hold the list against itself. Equal pointers show that asking for the
  // values already in force, 256 and 2, reallocates nothing.
  const auto before = Access::freeList(pool);
  pool.minBufferSize(256);
  pool.minAllocatedBuffers(2);
  EXPECT_EQ(Access::freeList(pool), before);
  // Each minimum leaves the other value alone: the count goes from 2 to 3, then the size goes from
  // 256 to 512 with the count still 3.
  pool.minAllocatedBuffers(3);
  EXPECT_EQ(Access::count(pool), 3u);
  pool.minBufferSize(512);
  EXPECT_EQ(pool.getBufferSize(), 512u);
  EXPECT_EQ(Access::count(pool), 3u);
}

TEST(InferCorePool, SeventhObtainWarnsAndAddsABuffer) {
  AllocationPool pool;
  // Uses up the six initial entries, which are null because no size was set. Capture starts after
  // this loop, so the expected text can only come from the seventh call.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Access::obtain(pool), nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Access::obtain(pool), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: `obtainBuffer` was called on an empty Allocation pool.\n"
            "       Increase size of allocation pool on initialization\n");
  // The added buffer stays part of the pool's total: 6 + 1 = 7.
  EXPECT_EQ(Access::count(pool), 7u);
}

TEST(InferCorePool, HandedOutBufferSurvivesSetSizeAndRejoinsUnchanged) {
  AllocationPool pool;
  pool.setSize(128, 1);
  // This is the pool's one buffer, so the free list is empty when the size changes below.
  void* held = Access::obtain(pool);
  ASSERT_NE(held, nullptr);
  static_cast<char*>(held)[127] = 'x';  // still ours after setSize
  // Index 127 is the last byte of the 128-byte buffer and lies outside a 64-byte one, so the check
  // after this call depends on the old memory being neither freed nor replaced.
  pool.setSize(64, 1);
  EXPECT_EQ(static_cast<char*>(held)[127], 'x');
  Access::give(pool, held);
  // A returned buffer goes to the end of the list. Its return does not raise the count, which
  // stays at the 1 given to setSize.
  EXPECT_EQ(Access::freeList(pool).back(), held);
  EXPECT_EQ(Access::count(pool), 1u);
}

TEST(InferCoreAssertion, ThrowsLogicErrorWithExpressionAndSignature) {
  EXPECT_NO_THROW(checkAssertion(true, "x", "f"));
  const int value = 3;
  // The message quotes the expression as written, not the value 3. The signature's spelling
  // depends on the compiler, so only `TestBody`, the method GoogleTest generates around this code,
  // is looked for.
  EXPECT_THAT([&] { INFER_CORE_CHECK(value == 4); },
              ThrowsMessage<std::logic_error>(
                  AllOf(StartsWith("Assertion 'value == 4' failed in "), HasSubstr("TestBody"))));
}

TEST(InferCoreRegistry, CreatesByExactName) {
  // Declared before the operator so that it outlives it: the operator keeps a plain pointer to
  // this context.
  InferenceContext ctx;
  auto op = Op::create("DynamicOp", ctx);
  ASSERT_NE(op, nullptr);
  auto* dyn = dynamic_cast<DynamicOp*>(op.get());
  ASSERT_NE(dyn, nullptr);
  EXPECT_EQ(dyn->held(), nullptr);
  EXPECT_EQ(op->context, &ctx);
  // Lookup is case-sensitive, and an unknown name throws instead of giving a null operator.
  EXPECT_THROW(Op::create("dynamicop", ctx), std::out_of_range);
  EXPECT_THROW(Op::create("NoSuchOp", ctx), std::out_of_range);
  EXPECT_EQ(&OpRegistry::getInstance(), &getOpRegistry());
}

TEST(InferCoreRegistry, HoldsTheStructuralOperators) {
  InferenceContext ctx;
  for (const char* name : {"CopyOp", "DynamicConcatOp", "DynamicMulOp", "DynamicOp", "DynamicResidualOp",
                           "LeftPadZerosOp", "LegacyDynamicSequentialOp", "DynamicSequentialOp"}) {
    auto op = Op::create(name, ctx);
    EXPECT_NE(op, nullptr) << name;
  }
  // The operator is a temporary that lives until the end of the full expression, so the cast
  // pointer may be compared here but not kept.
  EXPECT_NE(dynamic_cast<DynamicConcatOp*>(Op::create("DynamicConcatOp", ctx).get()), nullptr);
  EXPECT_NE(dynamic_cast<DynamicMulOp*>(Op::create("DynamicMulOp", ctx).get()), nullptr);
  EXPECT_NE(dynamic_cast<DynamicSequentialOp*>(Op::create("DynamicSequentialOp", ctx).get()), nullptr);
}

TEST(InferCoreRegistry, FullTableOfTwelveOperators) {
  const char* names[] = {"CopyOp",           "DynamicConcatOp",     "DynamicMulOp",
                         "DynamicOp",        "DynamicResidualOp",   "LeftPadZerosOp",
                         "LegacyDynamicSequentialOp", "DynamicSequentialOp", "OnnxRuntimeOp",
                         "OpenVINORuntimeOp", "SileroVadOp",        "SharedONNXModelOp"};
  // The loop only proves that the listed names exist. This size check is what fails when a further
  // operator is registered without being added to the list.
  EXPECT_EQ(getOpRegistry().entries().size(), std::size(names));
  InferenceContext ctx;
  for (const char* name : names) {
    // Checked before creation, since Op::create throws on an unknown name and the failure would
    // then not say which one.
    ASSERT_TRUE(getOpRegistry().contains(name)) << name;
    auto op = Op::create(name, ctx);
    ASSERT_NE(op, nullptr) << name;
    EXPECT_EQ(op->context, &ctx) << name;
    // Unloaded operators are released without touching the context.
  }
}

TEST(InferCoreRegistry, RootInterfaceCreation) {
  InferenceContext ctx;
  auto root = op_interface::LegacyDynamicSequentialOp::create(ctx);
  ASSERT_NE(root, nullptr);
  // The interface's create() returns a root type, so the cast is needed to see that the concrete
  // operator is behind it.
  EXPECT_NE(dynamic_cast<LegacyDynamicSequentialOp*>(root.get()), nullptr);
}

TEST(InferCoreLog, BuildsOneTraceLoggerNamedInference) {
  auto logger = getEngineLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->name(), "inference");
  // The logger lets everything through, which leaves the filtering to the level of each sink.
  EXPECT_EQ(logger->level(), spdlog::level::trace);
  // The console sink, then the (still empty) set of log files.
  ASSERT_EQ(logger->sinks().size(), 2u);
  EXPECT_EQ(logger->sinks()[0]->level(), spdlog::default_logger_raw()->level());
  // Repeated calls and spdlog's registry give the same object, so there is one set of sinks to
  // configure.
  EXPECT_EQ(getEngineLogger(), logger);
  EXPECT_EQ(spdlog::get("inference"), logger);
}

TEST(InferCoreLog, ConsoleLevelFollowsSpdlogLevelFromTheEnvironment) {
  // Must be set before getEngineLogger(), the call that applies the variable to spdlog's default
  // logger and to the console sink. The logger's own level stays at trace.
  test::ScopedEnv level("SPDLOG_LEVEL", "error");
  auto logger = getEngineLogger();
  EXPECT_EQ(spdlog::default_logger_raw()->level(), spdlog::level::err);
  ASSERT_EQ(logger->sinks().size(), 2u);
  EXPECT_EQ(logger->sinks()[0]->level(), spdlog::level::err);
  EXPECT_EQ(logger->level(), spdlog::level::trace);
}

}  // namespace
}  // namespace vader
