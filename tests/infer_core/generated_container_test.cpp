// A container written by h5py (the way model files are made) loads and converts blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infer_core/voice_converter.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

// Loads two graphs from one container into the same converter, and runs a block through each.
TEST(InferCoreGeneratedContainer, GraphsConvertBlocksAsWritten) {
  InferCoreVoiceConverter vc({});
  vc.SetModelsDirectory(test::GeneratedFixturesDir().string());

  vc.LoadUnifiedModel("structural_graph.hdf5", "Masculine", nullptr, nullptr);
  EXPECT_EQ(vc.inferenceContext().numThreads, 2);
  EXPECT_EQ(vc.inferenceContext().provider, 0);
  EXPECT_EQ(vc.GetInputFrequency(), 16000);
  std::vector<float> block{1.0f, -0.5f, 0.25f, 0.0f};
  vc.ProcessSamples(block);
  // The block is changed in place, each sample doubled: -0.5 becomes -1.0.
  EXPECT_EQ(block, (std::vector<float>{2.0f, -1.0f, 0.5f, 0.0f}));

  // Loading again replaces the earlier graph's settings: the input frequency goes from 16000 to
  // 24000.
  vc.LoadUnifiedModel("structural_graph.hdf5", "Feminine", nullptr, nullptr);
  EXPECT_EQ(vc.GetInputFrequency(), 24000);
  EXPECT_EQ(vc.GetOutputFrequency(), 48000);
  EXPECT_EQ(vc.GetLookAhead(), 240);
  EXPECT_EQ(vc.opNameParameters(), nlohmann::json::parse(R"({"pitch":{"shift":2}})"));
  block = {1.0f, 2.0f};
  vc.ProcessSamples(block);
  // The output may be longer than the input: two samples come back as four, so the vector is
  // resized.
  EXPECT_EQ(block, (std::vector<float>{1.0f, 2.0f, 1.0f, 2.0f}));
}

}  // namespace
}  // namespace vader
