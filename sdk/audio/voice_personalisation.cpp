/*
 * Picks the newest speaker-embedding model in a folder, runs it on recordings and moves the
 * resulting vectors in and out of base64 text. The constructor lists the models once, newest
 * first. GetSpeakerEmbedding and GetEmbeddingSize both go through EnsureExtractor, so whichever
 * runs first pays for the load and the other reuses the extractor. An extraction that yields
 * values also records their count, which later size queries return without running the model. The
 * free functions at the end keep no state; IsUsableSpeakerEmbedding can take the size learned here
 * as its expected length.
 */
#include "sdk/audio/voice_personalisation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "sdk/core/base64.h"
#include "sdk/core/file_utils.h"

namespace vader {

namespace fs = std::filesystem;

static_assert(sizeof(float) == 4, "embeddings travel as 4-byte floats");

VoicePersonalisation::VoicePersonalisation(std::string modelsDir, std::string logsDir, ExtractorFactory makeExtractor)
    : modelsDir_(std::move(modelsDir)), logsDir_(std::move(logsDir)), makeExtractor_(std::move(makeExtractor)) {
  // Calling an empty std::function throws, so the engine's factory is put in its place before
  // anything can use it.
  if (!makeExtractor_) {
    makeExtractor_ = [] { return std::unique_ptr<ISpeakerEmbeddingExtractor>(InferCoreSpeakerEmbeddingExtractor_Create()); };
  }
  FileUtils::AddTrailingBackslash(modelsDir_);
  FileUtils::AddTrailingBackslash(logsDir_);
  ScanModels();
}

VoicePersonalisation::~VoicePersonalisation() = default;

// Looks at the folder's direct entries only. Problems are logged and not thrown, so an object with
// an unreadable or missing folder can still be built; an empty modelsDir_ also ends at the first
// check, with no models.
void VoicePersonalisation::ScanModels() {
  models_.clear();
  try {
    std::error_code ec;
    // The error_code form returns false on a filesystem error instead of throwing, so such an
    // error takes the same path as a missing folder.
    if (!fs::is_directory(modelsDir_, ec)) {
      spdlog::warn("Models directory does not exist or is not a directory: {}", modelsDir_);
      return;
    }
    // The dot before "hdf5" is not escaped, so it matches any character.
    static const std::regex pattern("wav2identity([0-9]+(?:\\.[0-9]+)?).hdf5", std::regex::ECMAScript);
    for (const fs::directory_entry& entry : fs::directory_iterator(modelsDir_)) {
      const std::string name = entry.path().filename().string();
      std::smatch m;
      // The whole name must match: "wav2identity1.2.hdf5" gives version "1.2", while
      // "wav2identity1.2.3.hdf5" is passed over because only one fractional part is accepted.
      if (!std::regex_match(name, m, pattern)) continue;
      // The inner try limits a version that cannot be parsed to its own file; the scan goes on
      // with the next entry.
      try {
        const std::string version = m[1].str();
        spdlog::debug("Found model: {} with version: {}", name, version);
        models_.push_back({name, ModelVersion(version)});
      } catch (const std::exception& e) {
        spdlog::warn("Failed to parse version from filename: {}, error: {}", name, e.what());
      }
    }
    if (models_.empty()) {
      spdlog::warn("No valid wav2identity models found in directory: {}", modelsDir_);
    } else {
      // Descending order puts the newest model at the front, the entry that GetModelVersion and
      // EnsureExtractor take. Models of equal version keep the order in which the directory listed
      // them.
      std::stable_sort(models_.begin(), models_.end(),
                       [](const SpeakerEmbeddingModel& a, const SpeakerEmbeddingModel& b) { return a.version > b.version; });
    }
  } catch (const std::exception& e) {
    spdlog::error("Error while searching for models in directory {}: {}", modelsDir_, e.what());
  }
}

std::string VoicePersonalisation::GetModelVersion() const {
  return models_.empty() ? std::string("0.0") : models_.front().version.text;
}

bool VoicePersonalisation::EnsureExtractor(std::string& reason) {
  // A held extractor has its model loaded, because a failed load below drops it. This test is
  // therefore enough to skip the whole setup.
  if (extractor_) return true;
  if (models_.empty()) {
    spdlog::error("No valid wav2identity models found in directory: {}", modelsDir_);
    reason = "No Valid Models";
    return false;
  }
  const SpeakerEmbeddingModel& model = models_.front();
  spdlog::info("Using model: {} (v{})", model.fileName, model.version.text);
  extractor_ = makeExtractor_();
  // Thrown rather than returned as false, so that GetSpeakerEmbedding reports "Embedding
  // Extraction Failed" and not "No Valid Models".
  if (!extractor_) throw std::runtime_error("The speaker-embedding extractor could not be created");
  try {
    // The model is passed below by file name alone, so the extractor is given the folder before
    // the load.
    extractor_->SetModelsDirectory(modelsDir_);
    extractor_->SetLogDirectory(logsDir_);
    extractor_->LoadUnifiedModel(model.fileName, "", nullptr);
  } catch (...) {
    // Without a model the extractor is useless: drop it so the next call loads again.
    extractor_.reset();
    throw;
  }
  return true;
}

SpeakerEmbeddingInfo VoicePersonalisation::GetSpeakerEmbedding(std::vector<float>& samples, int channelCount,
                                                               std::string& reason) {
  SpeakerEmbeddingInfo result;
  // The result starts as an invalid, empty vector, so the early returns below already hand back
  // the vector alternative that callers are promised.
  result.speaker = std::vector<float>{};
  result.isValid = false;
  if (samples.empty()) {
    spdlog::error("GetSpeakerEmbedding: Audio samples are empty");
    reason = "No Audio Samples";
    return result;
  }
  try {
    // EnsureExtractor has already set the reason when it returns false, so it is left as it is.
    if (!EnsureExtractor(reason)) return result;
    if (channelCount == 2) {
      spdlog::info("VoicePersonalisation::GetSpeakerEmbedding: Converting stereo to mono");
      const size_t mono = samples.size() / 2;
      // Averaging in place works because the write position i is never ahead of the pair 2i, 2i+1
      // being read, so no unread sample is overwritten. For example {0.2, 0.4, 0.6, 0.8} becomes
      // {0.3, 0.7}. With an odd count the halving drops the last sample: 5 values give 2.
      for (size_t i = 0; i < mono; ++i) samples[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f;
      samples.resize(mono);
    }
    spdlog::info("VoicePersonalisation::GetSpeakerEmbedding audio_samples size: {}", samples.size());
    result = extractor_->ExtractSpeakerEmbeddingInfo(samples);
    // The length is recorded even when isValid is false, since it depends on the model and not on
    // the quality of the recording. An empty vector or another alternative leaves the known size
    // alone.
    if (const auto* e = std::get_if<std::vector<float>>(&result.speaker); e != nullptr && !e->empty()) {
      embeddingSize_ = e->size();
    }
    reason = result.isValid ? "Success" : "Validation Failed";
  } catch (const std::exception& e) {
    spdlog::error("{}: Failed to get speaker embedding exception: '{}'", "GetSpeakerEmbedding", e.what());
    result.speaker = std::vector<float>{};
    result.isValid = false;
    reason = "Embedding Extraction Failed";
  }
  return result;
}

size_t VoicePersonalisation::GetEmbeddingSize() {
  if (embeddingSize_ != 0) return embeddingSize_;
  try {
    std::string reason;
    if (!EnsureExtractor(reason)) return 0;
    // The embedding's length depends on the model only, so silence tells it.
    const SpeakerEmbeddingInfo info = extractor_->ExtractSpeakerEmbeddingInfo(std::vector<float>(16000, 0.0f));
    // If the extraction throws or gives no vector, embeddingSize_ stays 0, and the next call tries
    // again instead of keeping the failure.
    if (const auto* e = std::get_if<std::vector<float>>(&info.speaker)) embeddingSize_ = e->size();
  } catch (const std::exception& e) {
    spdlog::error("VoicePersonalisation::GetEmbeddingSize: {}", e.what());
  }
  return embeddingSize_;
}

std::string SpeakerEmbeddingToBase64(const std::vector<float>& embedding) {
  try {
    if (embedding.empty()) return {};
    // Four bytes per value: 2 floats make 8 bytes, which encode to 12 characters, the last one
    // padding.
    std::string bytes(embedding.size() * sizeof(float), '\0');
    // x86-64 and every target of the suite are little-endian: the native bytes are the format.
    std::memcpy(bytes.data(), embedding.data(), bytes.size());
    return Base64Encode(bytes, false);
  } catch (const std::exception& e) {
    spdlog::error("SpeakerEmbeddingToBase64: Failed to encode embedding: {}", e.what());
    return {};
  }
}

std::vector<float> Base64ToSpeakerEmbedding(const std::string& text) {
  try {
    const std::string bytes = Base64Decode(text, false);
    // A partial float means that the text was cut or is no embedding: 10 bytes, for example, would
    // be two and a half values. The throw is caught below and becomes an empty vector.
    if (bytes.size() % sizeof(float) != 0) {
      throw std::runtime_error("Decoded data size " + std::to_string(bytes.size()) +
                               " is not a multiple of type size " + std::to_string(sizeof(float)));
    }
    std::vector<float> out(bytes.size() / sizeof(float));
    // An empty vector's data() may be null, and memcpy requires valid pointers even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  } catch (const std::exception& e) {
    spdlog::error("Base64ToSpeakerEmbedding: Failed to decode embedding: {}", e.what());
    return {};
  }
}

bool IsUsableSpeakerEmbedding(const std::vector<float>& embedding, size_t expectedSize) {
  if (embedding.empty()) {
    spdlog::error("Speaker embedding refused: it is empty");
    return false;
  }
  // GetEmbeddingSize gives 0 when it could not learn a length; passing that here skips the length
  // check, and the other two checks still apply.
  if (expectedSize != 0 && embedding.size() != expectedSize) {
    spdlog::error("Speaker embedding refused: {} values, the model expects {}", embedding.size(), expectedSize);
    return false;
  }
  for (size_t i = 0; i < embedding.size(); ++i) {
    // Rejects infinities as well as NaN; the first bad value ends the check and its index is
    // logged.
    if (!std::isfinite(embedding[i])) {
      spdlog::error("Speaker embedding refused: value {} is not a finite number", i);
      return false;
    }
  }
  return true;
}

}  // namespace vader
