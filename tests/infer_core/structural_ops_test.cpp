// Structural operator graphs loaded from containers written here, run on small blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infer_core/engine_log.h"
#include "infer_core/h5_handle.h"
#include "infer_core/ops/structural_ops.h"
#include "tests/support/h5_test_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Each test writes small operator graphs, loads them through the same wrapper that real containers
// use, and runs them on short rows. All operators of a test share one context.
class InferCoreStructuralOpsTest : public ::testing::Test {
 protected:
  // Writes the container with `build`, then loads the operator group at `path`
  // through a DynamicOp, as every sub-operator slot does.
  std::shared_ptr<DynamicOp> load(const std::function<void(test::H5Writer&)>& build,
                                  const std::string& path = "g") {
    // A new file per call lets one test load several graphs without overwriting an earlier one.
    const auto file = dir_ / ("c" + std::to_string(++count_) + ".h5");
    {
      // The inner block ends the writer before the file is opened for reading.
      test::H5Writer w(file);
      build(w);
    }
    h5::File f = h5::openFileReadOnly(file.c_str());
    h5::Group g = h5::openGroup(f.get(), path.c_str());
    auto op = std::make_shared<DynamicOp>(ctx_);
    op->load(ctx_, g.get());
    // The file and group handles are closed on return, so forward runs on what load has already
    // read.
    return op;
  }

  PoolMatXf run(Op& op, std::vector<float> values) {
    // The size is taken before the vector is moved. Arguments are evaluated in no fixed order, so
    // calling values.size() inside the call could see an emptied vector.
    const auto n = static_cast<int64_t>(values.size());
    return op.forward(ctx_, PoolMatXf(1, n, std::move(values)));
  }

  // The load of a container written by `build`, for a matcher to run.
  std::function<void()> loading(std::function<void(test::H5Writer&)> build) {
    // Nothing is written or loaded until the matcher calls the returned function. It captures
    // this, so it must run while the fixture is alive, and it uses the default path, so the
    // container needs a group "g".
    return [this, build = std::move(build)] { load(build); };
  }

  test::TempDir dir_;
  InferenceContext ctx_;
  int count_ = 0;
};

TEST_F(InferCoreStructuralOpsTest, SequenceOfCopyAndResidualConvertsABlock) {
  auto op = load([](test::H5Writer& w) {
    w.op("g", "DynamicSequentialOp");
    w.op("g/0", "CopyOp");
    w.doubling("g/1");
  });
  const PoolMatXf y = run(*op, {1, -2, 3.5f, 0});
  EXPECT_EQ(y.rows(), 1);
  EXPECT_EQ(y.cols(), 4);
  // The copy leaves the row as it is and the residual adds it to itself: -2 becomes -4 and 3.5
  // becomes 7.
  EXPECT_EQ(y.data, (std::vector<float>{2, -4, 7, 0}));
}

TEST_F(InferCoreStructuralOpsTest, SequenceRunsStagesInNumericOrder) {
  // (x * x) then doubled then joined with itself: order changes the result.
  auto op = load([](test::H5Writer& w) {
    w.op("g", "DynamicSequentialOp");
    w.squaring("g/0");
    w.doubling("g/1");
    w.op("g/2", "DynamicConcatOp");
    w.op("g/2/0", "CopyOp");
    w.op("g/2/1", "CopyOp");
    w.i64(w.group("g/2"), "dim", 1);
  });
  const PoolMatXf y = run(*op, {3, -1});
  EXPECT_EQ(y.cols(), 4);
  // 3 is squared to 9 and doubled to 18; -1 becomes 1, then 2. Doubling first would give 36 and 4.
  // The join along dim 1 then repeats the row, giving four columns.
  EXPECT_EQ(y.data, (std::vector<float>{18, 2, 18, 2}));
}

// Both groups have two entries but no stage "1", and both loads fail on an id that cannot be
// opened. A sequence group must hold nothing but stages numbered from 0 without gaps, so settings
// cannot be stored as datasets beside them.
TEST_F(InferCoreStructuralOpsTest, SequenceWithAGapOrAnExtraDatasetFailsToOpenAChild) {
  EXPECT_THAT(loading([](test::H5Writer& w) {
                w.op("g", "DynamicSequentialOp");
                w.op("g/0", "CopyOp");
                w.op("g/2", "CopyOp");
              }),
              ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
  EXPECT_THAT(loading([](test::H5Writer& w) {
                w.op("g", "DynamicSequentialOp");
                w.op("g/0", "CopyOp");
                w.i64(w.group("g"), "extra", 1);
              }),
              ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
}

TEST_F(InferCoreStructuralOpsTest, EmptySequenceFailsOnForward) {
  // Loading an empty sequence succeeds; only running it fails.
  auto op = load([](test::H5Writer& w) { w.op("g", "DynamicSequentialOp"); });
  EXPECT_THAT([&] { run(*op, {1}); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion '!ops_.empty()' failed in ")));
}

TEST_F(InferCoreStructuralOpsTest, ConcatDimensions) {
  auto rows = load([](test::H5Writer& w) {
    w.op("g", "DynamicConcatOp");
    w.op("g/0", "CopyOp");
    w.op("g/1", "CopyOp");
  });
  // Without a "dim" dataset the outputs are stacked as rows: two 1x3 results give 2x3, stored row
  // by row.
  PoolMatXf y = run(*rows, {1, 2, 3});
  EXPECT_EQ(y.rows(), 2);
  EXPECT_EQ(y.cols(), 3);
  EXPECT_EQ(y.data, (std::vector<float>{1, 2, 3, 1, 2, 3}));

  // Columns of a two-row input: row r of a, then row r of b.
  auto cols = load([](test::H5Writer& w) {
    w.op("g", "DynamicConcatOp");
    w.op("g/0", "DynamicConcatOp");
    w.op("g/0/0", "CopyOp");
    w.op("g/0/1", "CopyOp");
    w.op("g/1", "DynamicConcatOp");
    w.op("g/1/0", "CopyOp");
    w.op("g/1/1", "CopyOp");
    w.i64(w.group("g"), "dim", 1);
  });
  // Each inner join stacks the 1x2 input into 2x2, and the outer one sets the two results side by
  // side as 2x4. Each row of the result is then 1, 2, 1, 2.
  y = cols->forward(ctx_, PoolMatXf(1, 2, {1, 2}));
  EXPECT_EQ(y.rows(), 2);
  EXPECT_EQ(y.cols(), 4);
  EXPECT_EQ(y.data, (std::vector<float>{1, 2, 1, 2, 1, 2, 1, 2}));

  // An unsupported dimension is refused while loading, before a block is seen.
  EXPECT_THAT(loading([](test::H5Writer& w) {
                w.op("g", "DynamicConcatOp");
                w.op("g/0", "CopyOp");
                w.op("g/1", "CopyOp");
                w.i64(w.group("g"), "dim", 2);
              }),
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'dim == 0 || dim == 1' failed in ")));
  // A join needs both children; with only "0" present, opening the other one fails the load.
  EXPECT_THAT(loading([](test::H5Writer& w) {
                w.op("g", "DynamicConcatOp");
                w.op("g/0", "CopyOp");
              }),
              ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
}

TEST_F(InferCoreStructuralOpsTest, MismatchedShapesAreLogicErrors) {
  // Rows of a 1-row and a 2-row output cannot be joined side by side.
  auto op = load([](test::H5Writer& w) {
    w.op("g", "DynamicConcatOp");
    w.op("g/0", "CopyOp");
    w.op("g/1", "DynamicConcatOp");
    w.op("g/1/0", "CopyOp");
    w.op("g/1/1", "CopyOp");
    w.i64(w.group("g"), "dim", 1);
  });
  // The load succeeds because shapes are known only once a block runs. Here a 1x2 output meets a
  // 2x2 one, and joining columns needs equal row counts.
  EXPECT_THROW(run(*op, {1, 2}), std::logic_error);
  // A residual branch shorter than the primary one.
  auto res = load([](test::H5Writer& w) {
    w.op("g", "DynamicResidualOp");
    w.op("g/primary", "DynamicConcatOp");
    w.op("g/primary/0", "CopyOp");
    w.op("g/primary/1", "CopyOp");
    w.op("g/residual", "CopyOp");
  });
  // The primary branch gives 2x2 and the residual branch 1x2, so they cannot be added element by
  // element. The mismatch throws instead of reading past the shorter one.
  EXPECT_THROW(run(*res, {1, 2}), std::logic_error);
}

TEST_F(InferCoreStructuralOpsTest, ResidualDoublesAndMulSquares) {
  auto res = load([](test::H5Writer& w) { w.doubling("g"); });
  // 1.5 + 1.5 = 3 and -3 + -3 = -6.
  EXPECT_EQ(run(*res, {1.5f, -3}).data, (std::vector<float>{3, -6}));
  auto mul = load([](test::H5Writer& w) { w.squaring("g"); });
  // 1.5 * 1.5 = 2.25, and -3 * -3 = 9 loses its sign.
  EXPECT_EQ(run(*mul, {1.5f, -3}).data, (std::vector<float>{2.25f, 9}));
  EXPECT_THAT(loading([](test::H5Writer& w) {
                w.op("g", "DynamicMulOp");
                w.op("g/primary", "CopyOp");
              }),
              ThrowsMessage<std::runtime_error>(StrEq("Invalid hdf5 id")));
}

// The exception type tells the cases apart: std::logic_error for a type that may not be named in a
// file, std::out_of_range for a missing attribute, and std::runtime_error for one that is not a
// string.
TEST_F(InferCoreStructuralOpsTest, OpAttributeFailures) {
  EXPECT_THAT(loading([](test::H5Writer& w) { w.op("g", "DynamicOp"); }),
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'op_type != \"DynamicOp\"' failed in ")));
  // Only the loader makes this wrapper: named in a file it would load itself forever.
  EXPECT_THAT(loading([](test::H5Writer& w) { w.op("g", "LeftPadZerosOp"); }),
              ThrowsMessage<std::logic_error>(StartsWith("Assertion 'op_type != \"LeftPadZerosOp\"' failed in ")));
  EXPECT_THAT(loading([](test::H5Writer& w) { w.group("g"); }),
              ThrowsMessage<std::out_of_range>(StrEq("Attribute was not found.")));
  EXPECT_THAT(loading([](test::H5Writer& w) { w.attrInt(w.group("g"), "op", 1); }),
              ThrowsMessage<std::runtime_error>(StrEq("Attribute is not a string.")));
}

TEST_F(InferCoreStructuralOpsTest, UnknownOperatorIsLoggedCriticalAndRefused) {
  // The capture is set up before the load, since the critical line is logged while loading, just
  // before the exception leaves.
  const test::LogCapture log(getEngineLogger());
  EXPECT_THAT(loading([](test::H5Writer& w) { w.op("g", "copyop"); }),
              ThrowsMessage<std::runtime_error>(StrEq("Failed to find constructor in the registry")));
  EXPECT_THAT(log.Lines(), testing::Contains("critical Illegal creation: cannot find `copyop` in the operator "
                                             "constructor registry"));
  // A fixed-length attribute names a class as well as a variable-length one.
  auto op = load([](test::H5Writer& w) { w.attrFixed(w.group("g"), "op", "CopyOp"); });
  EXPECT_THAT(log.Lines(), testing::Contains("trace loaded `CopyOp` operator"));
  EXPECT_EQ(run(*op, {4}).data, (std::vector<float>{4}));
}

TEST_F(InferCoreStructuralOpsTest, LeftPadZerosPassesTheWrappedOutputThrough) {
  const auto file = dir_ / "pad.h5";
  {
    test::H5Writer w(file);
    w.doubling("g");
  }
  h5::File f = h5::openFileReadOnly(file.c_str());
  h5::Group g = h5::openGroup(f.get(), "g");
  // The wrapper is created directly and given the group of the operator it wraps, since a file may
  // not name it. Three columns go in and three come out, so no zeros are added here.
  auto pad = Op::create("LeftPadZerosOp", ctx_);
  pad->load(ctx_, g.get());
  const PoolMatXf y = run(*pad, {1, 2, 3});
  EXPECT_EQ(y.cols(), 3);
  EXPECT_EQ(y.data, (std::vector<float>{2, 4, 6}));
}

TEST_F(InferCoreStructuralOpsTest, RootStagesAndCallback) {
  auto root = op_interface::LegacyDynamicSequentialOp::create(ctx_);
  ASSERT_NE(root, nullptr);
  // An empty root must not run.
  EXPECT_THAT([&] { run(*root, {1}); },
              ThrowsMessage<std::logic_error>(StartsWith("Assertion '!stages_.empty()' failed in ")));
  root->addOp(Op::create("CopyOp", ctx_));
  EXPECT_EQ(run(*root, {5}).data, (std::vector<float>{5}));  // no callback set
  std::vector<std::pair<std::vector<float>, size_t>> calls;
  // The callback receives the output of each stage with its index, counted from 0. The data is
  // copied into calls, so it can be compared after the run.
  root->setCallback([&](const PoolMatXf& y, size_t stage) { calls.emplace_back(y.data, stage); });
  run(*root, {5});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, 0u);

  auto twice = load([](test::H5Writer& w) { w.doubling("g"); });
  root->addOp(twice);
  calls.clear();
  EXPECT_EQ(run(*root, {5}).data, (std::vector<float>{10}));
  ASSERT_EQ(calls.size(), 2u);
  // Stage 0 copies 5 and stage 1 doubles it, so the second call carries 10 with index 1.
  EXPECT_EQ(calls[1], std::make_pair(std::vector<float>{10}, size_t{1}));
  // An empty function removes the callback; the next run must work without calling it.
  root->setCallback({});
  calls.clear();
  run(*root, {5});
  EXPECT_TRUE(calls.empty());
}


TEST_F(InferCoreStructuralOpsTest, LinksBackToAnEnclosingGroupAreRefused) {
  const std::string refused = "Operator group links back to an enclosing operator group";
  // A hard link: stage 1 of the sequence is the sequence itself.
  EXPECT_THAT(loading([](test::H5Writer& w) {
                w.op("g", "DynamicSequentialOp");
                w.op("g/0", "CopyOp");
                // A hard link is a second name for the same object, so "g/1" is "g" itself. The
                // paths differ, which means comparing path strings would not reveal the cycle.
                H5Lcreate_hard(w.root(), "g", w.root(), "g/1", H5P_DEFAULT, H5P_DEFAULT);
              }),
              ThrowsMessage<std::runtime_error>(StrEq(refused)));
  // A soft link from deeper down to the top.
  EXPECT_THAT(loading([](test::H5Writer& w) {
                w.op("g", "DynamicResidualOp");
                w.op("g/primary", "DynamicMulOp");
                w.op("g/primary/primary", "CopyOp");
                // A soft link stores a path that is resolved when it is opened. This one leads two
                // levels up, so checking only the direct parent would miss it.
                H5Lcreate_soft("/g", w.group("g/primary"), "residual", H5P_DEFAULT, H5P_DEFAULT);
                w.op("g/residual", "CopyOp");
              }),
              ThrowsMessage<std::runtime_error>(StrEq(refused)));
  // The same group used twice side by side is no cycle.
  auto op = load([](test::H5Writer& w) {
    w.op("g", "DynamicConcatOp");
    w.doubling("g/0");
    // Both children are one group, but neither encloses the other. The check must therefore look
    // at the enclosing groups only; refusing every group met before would reject this valid graph.
    H5Lcreate_hard(w.root(), "g/0", w.root(), "g/1", H5P_DEFAULT, H5P_DEFAULT);
  });
  // Each child doubles 1, 2 to 2, 4, and the default join stacks the two results.
  EXPECT_EQ(run(*op, {1, 2}).data, (std::vector<float>{2, 4, 2, 4}));
}


TEST_F(InferCoreStructuralOpsTest, LoadingASequenceAgainAppendsItsStages) {
  const auto file = dir_ / "again.h5";
  {
    test::H5Writer w(file);
    w.op("g", "DynamicSequentialOp");
    w.doubling("g/0");
  }
  h5::File f = h5::openFileReadOnly(file.c_str());
  h5::Group g = h5::openGroup(f.get(), "g");
  // The cast is unchecked and holds only because the name passed to create is that of the target
  // class. It gives access to stageCount.
  auto seq = std::static_pointer_cast<DynamicSequentialOp>(Op::create("DynamicSequentialOp", ctx_));
  seq->load(ctx_, g.get());
  EXPECT_EQ(run(*seq, {1.5f}).data, (std::vector<float>{3}));
  // A second load does not clear the stages already there, so the sequence doubles twice: 1.5 to 3
  // to 6. Code that wants a fresh sequence must create a new operator.
  seq->load(ctx_, g.get());
  EXPECT_EQ(seq->stageCount(), 2u);
  EXPECT_EQ(run(*seq, {1.5f}).data, (std::vector<float>{6}));  // doubled twice
}

}  // namespace
}  // namespace vader
