/*
 * Wraps a loaded model in two front ends: one converts a block of samples in place, the other
 * derives a speaker embedding with a validity flag. Both present the samples as a one-row matrix
 * and need model_ to be set before they run it. The converter also copies its rates into the
 * context that operators read.
 */
#include "infer_core/voice_converter.h"

#include "infer_core/assertion.h"
#include "infer_core/h5_handle.h"
#include "infer_core/h5_readers.h"

namespace vader {

// The key moves into the context, where loadModelGraph looks for it when a graph is encrypted.
InferCoreVoiceConverter::InferCoreVoiceConverter(std::vector<uint8_t>&& privateKeyDer) {
  context.privateKey = std::move(privateKeyDer);
}

InferCoreVoiceConverter::~InferCoreVoiceConverter() = default;

void InferCoreVoiceConverter::LoadModelParameters(hid_t keyGroup) {
  const int64_t inFs = loadInt64(keyGroup, "in_fs");
  inputFrequency = static_cast<int32_t>(inFs);
  context.inFs = static_cast<uint32_t>(inputFrequency);
  // Without "out_fs" the output rate equals the input rate. SileroVadOp sizes its windows from
  // context.outFs while loading, so the rate must be set before such operators load.
  const int64_t outFs = h5::linkExists(keyGroup, "out_fs") ? loadInt64(keyGroup, "out_fs") : inputFrequency;
  outputFrequency = static_cast<int32_t>(outFs);
  context.outFs = static_cast<uint32_t>(outputFrequency);
  lookAhead = h5::linkExists(keyGroup, "lookahead") ? static_cast<int32_t>(loadInt64(keyGroup, "lookahead")) : 0;
  if (h5::linkExists(keyGroup, "opNameParamMapping")) {
    // With these arguments malformed JSON throws, and comments in the text count as errors.
    opNameParamMapping =
        nlohmann::json::parse(upToFirstNul(loadCompressedString(keyGroup, "opNameParamMapping")), nullptr, true, false);
  }
}

void InferCoreVoiceConverter::ProcessSamples(std::vector<float>& samples) {
  INFER_CORE_CHECK(model_ != nullptr);
  INFER_CORE_CHECK(samples.size() <= _maxBufferSize);
  const PoolMatXf x(1, static_cast<int64_t>(samples.size()), std::vector<float>(samples.begin(), samples.end()));
  PoolMatXf y = model_->forward(context, x);
  // The buffer takes the model's output length, which may differ from the input's.
  samples.assign(y.data.begin(), y.data.end());
}

void InferCoreVoiceConverter::SetMaxBufferSize(int32_t size) { _maxBufferSize = static_cast<uint16_t>(size); }

int32_t InferCoreVoiceConverter::GetOutputFrequency() {
  INFER_CORE_CHECK(model_ != nullptr);
  return outputFrequency;
}

int32_t InferCoreVoiceConverter::GetLookAhead() {
  INFER_CORE_CHECK(model_ != nullptr);
  return lookAhead;
}

void InferCoreSpeakerEmbeddingExtractor::LoadModelParameters(hid_t keyGroup) {
  inputFrequency = static_cast<int32_t>(loadInt64(keyGroup, "in_fs"));
}

SpeakerEmbeddingInfo InferCoreSpeakerEmbeddingExtractor::ExtractSpeakerEmbeddingInfo(std::vector<float> samples) {
  INFER_CORE_CHECK(model_ != nullptr);
  // Read before the move below, which hands the samples over to the matrix.
  const int64_t n = static_cast<int64_t>(samples.size());
  PoolMatXf x = model_->forward(context, PoolMatXf(1, n, std::move(samples)));
  // The row holds the embedding followed by one flag, hence at least two columns: 257 columns give
  // 256 values and the flag at index 256.
  INFER_CORE_CHECK(x.rows() == 1 && x.cols() > 1);
  SpeakerEmbeddingInfo info;
  const float flag = x.data[static_cast<size_t>(x.cols() - 1)];
  info.speaker = std::vector<float>(x.data.begin(), x.data.begin() + (x.cols() - 1));
  info.isValid = !(flag == 0.0f);
  return info;
}

// The caller owns the returned object, and the key is moved out of the argument.
IVoiceConverter* InferCoreVoiceConverter_Create(std::vector<uint8_t>&& privateKeyDer) {
  return new InferCoreVoiceConverter(std::move(privateKeyDer));
}

ISpeakerEmbeddingExtractor* InferCoreSpeakerEmbeddingExtractor_Create() {
  return new InferCoreSpeakerEmbeddingExtractor();
}

}  // namespace vader
