/*
 * Declares two engines that each join a public interface to the shared InferCoreBase. Model
 * loading, unloading, directories, metadata and the input frequency are forwarded to the base,
 * while LoadModelParameters is the per-engine hook that receives an HDF5 key group. The converter
 * adds its own buffer size, output frequency, look-ahead and a JSON mapping; the extractor adds no
 * fields.
 */
#pragma once
// The two engines the library exports.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "infer_core/engine_interfaces.h"
#include "infer_core/infer_core_base.h"

namespace vader {

class InferCoreVoiceConverter : public IVoiceConverter, public InferCoreBase {
 public:
  explicit InferCoreVoiceConverter(std::vector<uint8_t>&& privateKeyDer);
  ~InferCoreVoiceConverter() override;

  // The InferCoreBase:: prefix matters in these forwarders: an unqualified call would dispatch
  // back to this override and recurse without end.
  void SetModelsDirectory(const std::string& dir) override { InferCoreBase::SetModelsDirectory(dir); }
  void SetLogDirectory(const std::string& dir) override { InferCoreBase::SetLogDirectory(dir); }
  void ReservedOperation() override {}
  std::string GetModelMetadata(const std::string& modelFile) override {
    return InferCoreBase::GetModelMetadata(modelFile);
  }
  void LoadUnifiedModel(const std::string& modelFile, const std::string& modelKey,
                        const SpeakerEmbeddingInfo* speaker, const LoadModelOptions* options) override {
    InferCoreBase::LoadUnifiedModel(modelFile, modelKey, speaker, options);
  }
  void UnloadModel() override { InferCoreBase::UnloadModel(); }
  // Takes the caller's vector by non-const reference, so contents and length may change;
  // ExtractSpeakerEmbeddingInfo takes a copy instead.
  void ProcessSamples(std::vector<float>& samples) override;
  void SetMaxBufferSize(int32_t size) override;
  int32_t GetInputFrequency() override { return InferCoreBase::GetInputFrequency(); }
  int32_t GetOutputFrequency() override;
  int32_t GetLookAhead() override;

  // Refers to the member itself, so the reference must not outlive the converter.
  const nlohmann::json& opNameParameters() const { return opNameParamMapping; }
  uint16_t maxBufferSize() const { return _maxBufferSize; }

 protected:
  void BeforeModelLoad() override {}
  void LoadModelParameters(hid_t keyGroup) override;
  void AfterModelLoad() override {}

 private:
  // Holds 0 to 65535, a narrower range than the int32_t of SetMaxBufferSize.
  uint16_t _maxBufferSize = 800;
  int32_t outputFrequency = 0;
  int32_t lookAhead = 0;
  nlohmann::json opNameParamMapping;
};

class InferCoreSpeakerEmbeddingExtractor : public ISpeakerEmbeddingExtractor, public InferCoreBase {
 public:
  InferCoreSpeakerEmbeddingExtractor() = default;

  void SetModelsDirectory(const std::string& dir) override { InferCoreBase::SetModelsDirectory(dir); }
  void SetLogDirectory(const std::string& dir) override { InferCoreBase::SetLogDirectory(dir); }
  std::string GetModelMetadata(const std::string& modelFile) override {
    return InferCoreBase::GetModelMetadata(modelFile);
  }
  void LoadUnifiedModel(const std::string& modelFile, const std::string& modelKey,
                        const SpeakerEmbeddingInfo* speaker) override {
    // This interface has no load options, so the base gets nullptr and must accept it.
    InferCoreBase::LoadUnifiedModel(modelFile, modelKey, speaker, nullptr);
  }
  void UnloadModel() override { InferCoreBase::UnloadModel(); }
  SpeakerEmbeddingInfo ExtractSpeakerEmbeddingInfo(std::vector<float> samples) override;
  int32_t GetInputFrequency() override { return InferCoreBase::GetInputFrequency(); }

 protected:
  void BeforeModelLoad() override {}
  void LoadModelParameters(hid_t keyGroup) override;
  void AfterModelLoad() override {}
};

}  // namespace vader
