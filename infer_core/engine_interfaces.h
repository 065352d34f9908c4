#pragma once
// The engines' contract with their hosts: records, provider codes, interfaces and the
// exported creation functions. The caller owns a created engine and deletes it through
// the interface's virtual destructor.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "infer_core/export.h"

namespace vader {

struct SpeakerEmbeddingInfo {
  std::variant<int32_t, std::vector<float>> speaker;  // default: speaker id 0
  bool isValid = false;
};

struct LoadModelOptions {
  int32_t provider = 0;
  int32_t numThreads = 1;
};

// Stored as its int32 code (InferenceContext::provider, LoadModelOptions::provider).
enum class ExecutionProvider : int32_t {
  CPU = 0,
  CUDA = 1,
  DIRECTML = 2,
  OPENVINO = 3,
  TENSORRT = 4,
};

// "CPU", "CUDA", "DIRECTML", "OPENVINO", "TENSORRT"; any other code is "CPU".
const char* ExecutionProviderName(int32_t provider);
// Upper-cases ASCII letters and matches exactly; anything else is CPU (0).
ExecutionProvider ParseExecutionProvider(const std::string& text);

// GetModelMetadata and LoadUnifiedModel of both engines let only exceptions derived from
// std::exception escape: std::runtime_error for a file that cannot be opened, read or
// loaded (running out of memory included), Ort::Exception when ONNX Runtime refuses a
// model, std::out_of_range for a missing attribute, std::logic_error for a container that
// breaks the format's invariants. Callers catch std::exception.
//
// Threads: an engine has no lock, so no two of its operations may run at the same time,
// whichever threads call them. In the SDK, ProcessSamples runs only on the local voice
// converter's conversion thread; LoadUnifiedModel, UnloadModel and the frequency queries run
// on the SDK's audio thread, and only after that converter has joined its conversion thread,
// so a load never overlaps a conversion.
class IVoiceConverter {
 public:
  virtual void SetModelsDirectory(const std::string& dir) = 0;
  virtual void SetLogDirectory(const std::string& dir) = 0;
  virtual void ReservedOperation() = 0;
  virtual std::string GetModelMetadata(const std::string& modelFile) = 0;
  virtual void LoadUnifiedModel(const std::string& modelFile, const std::string& modelKey,
                                const SpeakerEmbeddingInfo* speaker, const LoadModelOptions* options) = 0;
  virtual void UnloadModel() = 0;
  virtual void ProcessSamples(std::vector<float>& samples) = 0;
  virtual void SetMaxBufferSize(int32_t size) = 0;
  virtual int32_t GetInputFrequency() = 0;
  virtual int32_t GetOutputFrequency() = 0;
  virtual int32_t GetLookAhead() = 0;
  virtual ~IVoiceConverter() = default;
};

class ISpeakerEmbeddingExtractor {
 public:
  virtual void SetModelsDirectory(const std::string& dir) = 0;
  virtual void SetLogDirectory(const std::string& dir) = 0;
  virtual std::string GetModelMetadata(const std::string& modelFile) = 0;
  virtual void LoadUnifiedModel(const std::string& modelFile, const std::string& modelKey,
                                const SpeakerEmbeddingInfo* speaker) = 0;
  virtual void UnloadModel() = 0;
  virtual SpeakerEmbeddingInfo ExtractSpeakerEmbeddingInfo(std::vector<float> samples) = 0;
  virtual int32_t GetInputFrequency() = 0;
  virtual ~ISpeakerEmbeddingExtractor() = default;
};

// An empty key vector means there is no key; the bytes are moved into the engine.
INFER_CORE_API IVoiceConverter* InferCoreVoiceConverter_Create(std::vector<uint8_t>&& privateKeyDer);
INFER_CORE_API ISpeakerEmbeddingExtractor* InferCoreSpeakerEmbeddingExtractor_Create();

}  // namespace vader
