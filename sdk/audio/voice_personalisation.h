#pragma once
// Speaker enrolment's model side: finds the speaker-embedding models ("wav2identity<version>
// .hdf5") in the models folder, loads the newest on first use and turns a recording into a
// speaker embedding. Embeddings travel as base64 text of their float bytes.
//
// Threads: every operation runs on the SDK's audio thread (the engine service's); the object is
// not synchronised. GetSpeakerEmbedding and GetEmbeddingSize block for the model load (first
// use) and the extraction.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infer_core/engine_interfaces.h"
#include "sdk/audio/model_discovery.h"

namespace vader {

struct SpeakerEmbeddingModel {
  std::string fileName;  // without folder
  ModelVersion version;
};

class VoicePersonalisation {
 public:
  // Makes the extractor on first use; tests pass their own. The default is the engine's.
  using ExtractorFactory = std::function<std::unique_ptr<ISpeakerEmbeddingExtractor>()>;

  // Scans modelsDir once, here; a folder changed later is not seen.
  VoicePersonalisation(std::string modelsDir, std::string logsDir, ExtractorFactory makeExtractor = {});
  ~VoicePersonalisation();
  VoicePersonalisation(const VoicePersonalisation&) = delete;
  VoicePersonalisation& operator=(const VoicePersonalisation&) = delete;

  // The newest model's version text, or "0.0" without a model.
  std::string GetModelVersion() const;

  // samples: 16 kHz audio, interleaved when channelCount is 2 (then changed in place to
  // mono). reason: "Success", "Validation Failed", "No Audio Samples", "No Valid Models" or
  // "Embedding Extraction Failed". The result holds an embedding vector (empty on failure);
  // isValid means it passed the engine's validation. A model that failed to load is tried
  // again by the next call.
  SpeakerEmbeddingInfo GetSpeakerEmbedding(std::vector<float>& samples, int channelCount, std::string& reason);

  // The length of the embeddings the newest model makes: learned from the first extraction
  // (or, before any, from one extraction of a second of silence). 0 when there is no model
  // or it cannot run.
  size_t GetEmbeddingSize();

  const std::vector<SpeakerEmbeddingModel>& Models() const { return models_; }
  const std::string& ModelsDir() const { return modelsDir_; }
  const std::string& LogsDir() const { return logsDir_; }
  bool HasExtractor() const { return extractor_ != nullptr; }

 private:
  void ScanModels();
  // Creates and loads the extractor when there is none; throws what the load throws (and
  // then keeps no extractor). False (with reason set) when there is no model.
  bool EnsureExtractor(std::string& reason);

  std::unique_ptr<ISpeakerEmbeddingExtractor> extractor_;
  std::string modelsDir_;  // ends with "/" when not empty
  std::string logsDir_;    // ends with "/" when not empty
  std::vector<SpeakerEmbeddingModel> models_;  // newest first
  ExtractorFactory makeExtractor_;
  size_t embeddingSize_ = 0;
};

// Raw little-endian IEEE-754 float32 bytes in standard base64 with "=" padding. Failures are
// logged and give an empty text / vector; an empty embedding is an empty text.
std::string SpeakerEmbeddingToBase64(const std::vector<float>& embedding);
std::vector<float> Base64ToSpeakerEmbedding(const std::string& text);

// Whether an embedding (for instance one decoded from a stored preference) may be applied to
// a model: not empty, expectedSize values long (0: any length) and every value finite. A
// wrong length would fail every converted frame in the model, a NaN would poison the output.
// Refusals are logged with the reason.
bool IsUsableSpeakerEmbedding(const std::vector<float>& embedding, size_t expectedSize);

}  // namespace vader
