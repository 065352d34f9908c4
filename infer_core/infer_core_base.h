#pragma once
// Common base of both engines: one context, one operator graph, the model and log
// folders, and loading a model from a container.
#include <cstdint>
#include <memory>
#include <string>

#include <hdf5.h>

#include "infer_core/engine_interfaces.h"
#include "infer_core/inference_context.h"
#include "infer_core/op.h"

namespace vader {

class InferCoreBase {
 public:
  InferCoreBase();
  virtual ~InferCoreBase();

  void SetModelsDirectory(const std::string& dir);
  void SetLogDirectory(const std::string& dir);
  // Loading entry points; what escapes them is listed at IVoiceConverter (only exceptions
  // derived from std::exception; running out of memory becomes std::runtime_error).
  std::string GetModelMetadata(const std::string& modelFile);
  void LoadUnifiedModel(const std::string& modelFile, const std::string& modelKey,
                        const SpeakerEmbeddingInfo* speaker, const LoadModelOptions* options);
  void UnloadModel();
  int32_t GetInputFrequency();

  // Read-only views for hosts inside the library and for tests.
  const InferenceContext& inferenceContext() const { return context; }
  const std::string& logDir() const { return logDirectory; }
  const std::string& modelsDir() const { return modelsDirectory; }

 protected:
  virtual void BeforeModelLoad() = 0;
  virtual void LoadModelParameters(hid_t keyGroup) = 0;
  virtual void AfterModelLoad() = 0;

  std::string modelPathOf(const std::string& modelFile) const;
  std::string readModelMetadata(const std::string& modelFile);
  void loadUnifiedModel(const std::string& modelFile, const std::string& modelKey,
                        const SpeakerEmbeddingInfo* speaker, const LoadModelOptions* options);
  void selectSpeaker(hid_t file, const std::string& modelKey, const SpeakerEmbeddingInfo* speaker);

  std::string logDirectory;
  std::string modelsDirectory;
  int32_t inputFrequency = 0;
  std::shared_ptr<op_interface::LegacyDynamicSequentialOp> model_;
  // Declared last so it is destroyed first, before the operator graph.
  InferenceContext context;
};

}  // namespace vader
