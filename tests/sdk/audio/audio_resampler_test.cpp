/*
 * Checks the resampler as a block converter: a given input size yields one fixed output size, a
 * call with any other output size is refused, and bad arguments make the constructor throw. Inputs
 * come from Sine, and refusals are read back from the captured log. The streaming test keeps one
 * resampler for all its blocks, because the filter state it checks lives in the object.
 */
#include "sdk/audio/audio_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "tests/sdk/audio/audio_test_helpers.h"

namespace vader {
namespace {

using test::LogCapture;
using test::Sine;

struct RatePair {
  int inRate;
  int outRate;
  size_t inCount;
  size_t expected;
};

// The rates the pipelines use, with 20 ms blocks (and the 11025 Hz family whose blocks do
// not come out whole).
TEST(AudioResamplerTest, BlockSizesFollowTheRatioAndOtherSizesAreRefused) {
  const RatePair pairs[] = {
      {48000, 16000, 960, 320}, {16000, 48000, 320, 960}, {44100, 16000, 882, 320},
      {16000, 44100, 320, 882}, {24000, 16000, 480, 320}, {16000, 24000, 320, 480},
      {22050, 16000, 441, 320}, {32000, 16000, 640, 320}, {11025, 16000, 220, 319},
      {16000, 11025, 319, 219}, {16000, 16000, 320, 320},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(testing::Message() << p.inRate << "->" << p.outRate << " in " << p.inCount);
    AudioResampler r(p.inRate, 1, p.outRate, 1, 1);
    // The ratio is cut down to whole samples, not rounded: 220 at 11025 Hz gives 319.27, so 319,
    // and 319 at 16000 Hz gives 219.81, so 219.
    EXPECT_EQ(r.OutputCount(p.inCount), p.expected);
    const auto in = Sine(440, p.inRate, p.inCount, 0.5);
    // One element longer than the expected block, so that the larger wrong size still fits. The
    // fill of 7.0 lies far outside a tone of amplitude 0.5, so a write by a refused call shows.
    std::vector<float> out(p.expected + 1, 7.0f);
    for (size_t wrong : {p.expected - 1, p.expected + 1}) {
      LogCapture log;
      EXPECT_FALSE(r.Process(in.data(), in.size(), out.data(), wrong));
      EXPECT_NE(log.Text().find("AudioResampler: out_num_samples:" + std::to_string(wrong) +
                                " does not match resampled_frames=" + std::to_string(p.expected)),
                std::string::npos)
          << log.Text();
      for (float v : out) ASSERT_EQ(v, 7.0f) << "output touched by a refused block";
    }
    EXPECT_TRUE(r.Process(in.data(), in.size(), out.data(), p.expected));
  }
}

TEST(AudioResamplerTest, ChannelMismatchAndBadConverterThrow) {
  LogCapture log;
  try {
    AudioResampler r(48000, 2, 16000, 1, 1);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "AudioResampler: Input and output channels must be the same");
  }
  EXPECT_NE(log.Text().find("error AudioResampler: Input and output channels must be the same"),
            std::string::npos);
  // The channel counts agree here, so construction gets past that check and fails on the converter
  // number, with a different exception type.
  EXPECT_THROW(AudioResampler(48000, 1, 16000, 1, 99), std::runtime_error);
  EXPECT_NE(log.Text().find("AudioResampler: Failed to create resampler state err:"),
            std::string::npos);
  EXPECT_THROW(AudioResampler(0, 1, 16000, 1, 1), std::invalid_argument);
}

// The converter state runs on from block to block: a tone cut into blocks comes out as one
// continuous tone of the same pitch.
TEST(AudioResamplerTest, StreamingKeepsAToneContinuousAndInTune) {
  struct Case {
    int inRate, outRate;
    size_t inBlock, outBlock;
  };
  for (const Case c : {Case{48000, 16000, 960, 320}, Case{16000, 48000, 320, 960}}) {
    SCOPED_TRACE(c.inRate);
    AudioResampler r(c.inRate, 1, c.outRate, 1, 1);
    std::vector<float> all;
    std::vector<float> out(c.outBlock);
    for (size_t b = 0; b < 100; ++b) {
      // The offset carries the phase on from the previous block, so a jump in the output can only
      // come from the resampler.
      const auto in = Sine(1000, c.inRate, c.inBlock, 0.5, b * c.inBlock);
      ASSERT_TRUE(r.Process(in.data(), in.size(), out.data(), out.size()));
      if (b >= 2) all.insert(all.end(), out.begin(), out.end());  // past the filter delay
    }
    EXPECT_NEAR(test::EstimateFrequency(all, c.outRate), 1000.0, 1.0);
    EXPECT_NEAR(test::Rms(all), 0.5 / std::sqrt(2.0), 0.01);
    // No jumps at block joins: the largest step of a 1 kHz tone of amplitude 0.5.
    const double maxStep = 0.5 * 2.0 * M_PI * 1000.0 / c.outRate * 1.05 + 1e-3;
    // With its 5 percent margin the limit is about 0.207 at 16000 Hz and 0.070 at 48000 Hz.
    for (size_t i = 1; i < all.size(); ++i) {
      ASSERT_LE(std::fabs(all[i] - all[i - 1]), maxStep) << "at " << i;
    }
  }
}

}  // namespace
}  // namespace vader
