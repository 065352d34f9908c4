// Voice personalisation: the model scan, extraction through the real engine on a generated
// extractor, retries after a failed load, the base64 form of embeddings and the check before
// an embedding is applied.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/audio/voice_personalisation.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

// These tests check how a recording becomes a speaker embedding, from finding a model file in a
// folder to extraction, the text form of the result and the check before use. The fixture tests
// put files into a temporary folder, build a VoicePersonalisation over it, and then judge each
// call by its reason string, its validity flag and the log. Files are put in place before the
// object is built; only the retry test replaces one afterwards, under the same name. The base64
// and usability tests at the end call free functions and need neither folder nor engine.
class VoicePersonalisationTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so model files written by one test are not seen
  // by the next.
  test::TempDir models_{"vader-models"};
  test::TempDir logs_{"vader-logs"};
  VoicePersonalisation Make() { return VoicePersonalisation(models_.path().string(), logs_.path().string()); }
};

TEST_F(VoicePersonalisationTest, TheNewestMatchingModelIsChosen) {
  // An empty chosen name means that no file matched, which goes with version "0.0".
  struct Case {
    std::vector<std::string> files;
    const char* version;
    const char* chosen;
  };
  // In the first row 2 beats 1.10 and 1.0. In the third row nothing matches: one name has no
  // number, one has three parts, one starts with a capital and one has a further suffix.
  const Case cases[] = {
      {{"wav2identity1.0.hdf5", "wav2identity2.hdf5", "wav2identity1.10.hdf5"}, "2", "wav2identity2.hdf5"},
      {{"wav2identity1.0.hdf5", "wav2identity3xhdf5"}, "3", "wav2identity3xhdf5"},  // the dot matches any character
      {{"wav2identity.hdf5", "wav2identity1.2.3.hdf5", "Wav2identity4.hdf5", "wav2identity5.hdf5.bak"}, "0.0", ""},
      {{}, "0.0", ""},
  };
  for (const Case& c : cases) {
    // A new folder for each row keeps files of earlier rows out of the scan.
    test::TempDir dir("vader-models");
    for (const auto& f : c.files) test::TouchFile(dir / f);
    VoicePersonalisation vp(dir.path().string(), "");
    EXPECT_EQ(vp.GetModelVersion(), c.version);
    // The chosen model is at the front of the list; calling front() on an empty list would be
    // undefined, hence the check.
    EXPECT_EQ(vp.Models().empty() ? "" : vp.Models().front().fileName, c.chosen);
  }
  // A folder entry of any kind counts; a missing folder gives a warning and no models.
  test::TempDir dir("vader-models");
  std::filesystem::create_directory(dir / "wav2identity7.hdf5");
  EXPECT_EQ(VoicePersonalisation(dir.path().string(), "").GetModelVersion(), "7");
  test::LogCapture log;
  VoicePersonalisation missing((dir / "nowhere").string(), "logs");
  // Both folder getters return the path with a slash appended, even when the folder does not
  // exist.
  EXPECT_EQ(missing.ModelsDir(), (dir / "nowhere").string() + "/");
  EXPECT_EQ(missing.LogsDir(), "logs/");
  EXPECT_TRUE(log.Contains("warning Models directory does not exist or is not a directory: " +
                           (dir / "nowhere").string() + "/"));
}

TEST_F(VoicePersonalisationTest, WithoutModelsEveryCallFailsWithoutAnExtractor) {
  auto vp = Make();
  std::vector<float> samples(16000, 0.1f);
  std::string reason;
  const SpeakerEmbeddingInfo info = vp.GetSpeakerEmbedding(samples, 1, reason);
  EXPECT_EQ(reason, "No Valid Models");
  EXPECT_FALSE(info.isValid);
  EXPECT_FALSE(vp.HasExtractor());
  std::vector<float> none;
  vp.GetSpeakerEmbedding(none, 1, reason);
  // The folder has no models here either, so this reason shows that empty input is reported ahead
  // of missing models.
  EXPECT_EQ(reason, "No Audio Samples");
  EXPECT_EQ(vp.GetEmbeddingSize(), 0u);
}

TEST_F(VoicePersonalisationTest, ExtractionThroughTheEngine) {
  test::WriteExtractor(models_ / "wav2identity2.hdf5");
  auto vp = Make();
  EXPECT_EQ(vp.GetEmbeddingSize(), 4u);  // learned before any recording
  test::LogCapture log;
  // 200 Hz at 16 kHz is 80 samples a cycle, so 16000 samples hold 200 whole cycles and the
  // averages come out clean: mean |x| about 0.318, rms about 0.354, peaks at 0.5 and -0.5.
  std::vector<float> tone = test::Sine(200.0, 16000.0, 16000, 0.5);
  std::string reason;
  SpeakerEmbeddingInfo info = vp.GetSpeakerEmbedding(tone, 1, reason);
  EXPECT_EQ(reason, "Success");
  EXPECT_TRUE(info.isValid);
  const auto& e = std::get<std::vector<float>>(info.speaker);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_NEAR(e[0], 0.5 * 2 / M_PI, 1e-3);       // mean |x|
  EXPECT_NEAR(e[1], 0.5 / std::sqrt(2.0), 1e-3);  // rms
  EXPECT_NEAR(e[2], 0.5, 1e-3);
  EXPECT_NEAR(e[3], -0.5, 1e-3);
  EXPECT_TRUE(log.Contains("info VoicePersonalisation::GetSpeakerEmbedding audio_samples size: 16000"));

  std::vector<float> silence(16000, 0.0f);
  info = vp.GetSpeakerEmbedding(silence, 1, reason);
  EXPECT_EQ(reason, "Validation Failed");
  EXPECT_FALSE(info.isValid);

  // Stereo: pairs are averaged and an odd last sample dropped.
  std::vector<float> stereo{0.5f, 0.3f, -0.2f, 0.2f, 0.9f};
  // The caller's vector is itself reduced to mono: (0.5 + 0.3) / 2 = 0.4 and (-0.2 + 0.2) / 2 = 0,
  // while 0.9 has no partner.
  info = vp.GetSpeakerEmbedding(stereo, 2, reason);
  EXPECT_EQ(stereo, (std::vector<float>{0.4f, 0.0f}));
  EXPECT_EQ(reason, "Success");
  EXPECT_NEAR(std::get<std::vector<float>>(info.speaker)[2], 0.4f, 1e-6);
}

TEST_F(VoicePersonalisationTest, AFailedLoadIsTriedAgainByTheNextCall) {
  // The name alone gets this file listed, so the failure comes from loading it and the reason is
  // not "No Valid Models".
  test::TouchFile(models_ / "wav2identity3.hdf5");  // not a container
  auto vp = Make();
  std::vector<float> tone = test::Sine(200.0, 16000.0, 8000, 0.5);
  std::string reason;
  test::LogCapture log;
  EXPECT_FALSE(vp.GetSpeakerEmbedding(tone, 1, reason).isValid);
  EXPECT_EQ(reason, "Embedding Extraction Failed");
  EXPECT_TRUE(log.ContainsText("error GetSpeakerEmbedding: Failed to get speaker embedding exception: '"));
  EXPECT_FALSE(vp.HasExtractor());

  // The same object is kept and the file replaced under its old name, so success here needs a
  // second load attempt and no new object.
  test::WriteExtractor(models_ / "wav2identity3.hdf5");
  EXPECT_TRUE(vp.GetSpeakerEmbedding(tone, 1, reason).isValid);
  EXPECT_EQ(reason, "Success");
}

TEST_F(VoicePersonalisationTest, AFailedExtractionIsNotAValidationFailure) {
  test::WriteExtractor(models_ / "wav2identity1.hdf5", "embedding_scalar");  // no embedding part
  auto vp = Make();
  std::vector<float> tone = test::Sine(200.0, 16000.0, 8000, 0.5);
  std::string reason;
  const SpeakerEmbeddingInfo info = vp.GetSpeakerEmbedding(tone, 1, reason);
  EXPECT_EQ(reason, "Embedding Extraction Failed");
  // std::get throws if the variant holds an id, so this also checks that a failed extraction still
  // carries a vector, only an empty one.
  EXPECT_TRUE(std::get<std::vector<float>>(info.speaker).empty());
  EXPECT_TRUE(vp.HasExtractor());  // the model loaded; only the extraction failed
}

TEST(SpeakerEmbeddingBase64Test, RawLittleEndianFloatsBothWays) {
  const std::vector<float> e{1.0f, -2.0f};
  const std::string text = SpeakerEmbeddingToBase64(e);
  EXPECT_EQ(text, "AACAPwAAAMA=");  // 00 00 80 3F 00 00 00 C0
  EXPECT_EQ(Base64ToSpeakerEmbedding(text), e);
  EXPECT_EQ(SpeakerEmbeddingToBase64({}), "");
  EXPECT_TRUE(Base64ToSpeakerEmbedding("").empty());
  const std::vector<float> odd{std::numeric_limits<float>::denorm_min(), -0.0f, 3.4e38f};
  // The texts are compared because they show every bit: as floats, -0.0f equals 0.0f and a lost
  // sign would go unnoticed.
  EXPECT_EQ(SpeakerEmbeddingToBase64(Base64ToSpeakerEmbedding(SpeakerEmbeddingToBase64(odd))), SpeakerEmbeddingToBase64(odd));

  test::LogCapture log;
  // Twelve characters with two of padding decode to 9 - 2 = 7 bytes, which is one whole float and
  // three bytes over.
  EXPECT_TRUE(Base64ToSpeakerEmbedding("AAECAwQFBg==").empty());  // 7 bytes
  EXPECT_TRUE(log.Contains(
      "error Base64ToSpeakerEmbedding: Failed to decode embedding: Decoded data size 7 is not a multiple of type size 4"));
  // Only one character differs from the valid text above, so the length is still right and the '*'
  // alone causes the refusal.
  EXPECT_TRUE(Base64ToSpeakerEmbedding("AACA*wAAAMA=").empty());
  EXPECT_TRUE(log.Contains(
      "error Base64ToSpeakerEmbedding: Failed to decode embedding: Input is not valid base64-encoded data."));
}

TEST(SpeakerEmbeddingCheckTest, OnlyFiniteEmbeddingsOfTheModelsLengthAreApplied) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // An expected length of 0 turns the length check off, as the second row shows; a null log means
  // the message is not checked.
  struct Case {
    std::vector<float> e;
    size_t expected;
    bool ok;
    const char* log;
  };
  // Positions in the messages count from zero: the NaN in second place is reported as value 1.
  const Case cases[] = {
      {{0.1f, 0.2f, 0.3f, 0.4f}, 4, true, nullptr},
      {{0.1f, 0.2f}, 0, true, nullptr},
      {{}, 4, false, "error Speaker embedding refused: it is empty"},
      {{0.1f, 0.2f, 0.3f}, 4, false, "error Speaker embedding refused: 3 values, the model expects 4"},
      {{0.1f, nan, 0.3f, 0.4f}, 4, false, "error Speaker embedding refused: value 1 is not a finite number"},
      {{0.1f, 0.2f, 0.3f, -inf}, 4, false, "error Speaker embedding refused: value 3 is not a finite number"},
  };
  for (const Case& c : cases) {
    // A capture for each row keeps a message from an earlier row from satisfying this one.
    test::LogCapture log;
    EXPECT_EQ(IsUsableSpeakerEmbedding(c.e, c.expected), c.ok);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

}  // namespace
}  // namespace vader
