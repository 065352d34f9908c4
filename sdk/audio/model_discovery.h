#pragma once
// Conversion models in the models folder: each file whose name matches the model pattern is
// described as a ModelParams record, the overrides of "model_config.json" (configuration
// folder) are applied, and the best model for a product, direction, accent and region is
// picked. Discovery never opens a model file.
//
// Threads: every operation runs on the SDK's audio thread (the engine service's); the object is
// not synchronised.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/enums.h"

namespace vader {

// A version text and its first four '.'-separated numbers, compared part by part (the text
// takes no part: 4, 4.0 and 4.0.0 are equal; 4.10 is above 4.9).
struct ModelVersion {
  ModelVersion() = default;
  explicit ModelVersion(const std::string& versionText);

  std::string text;
  int32_t parts[4] = {0, 0, 0, 0};

  friend std::strong_ordering operator<=>(const ModelVersion& a, const ModelVersion& b);
  friend bool operator==(const ModelVersion& a, const ModelVersion& b) { return (a <=> b) == 0; }
};

// One code list for a model's accent and for its region.
enum class ModelAccent : int32_t { BASE = 0, AFRME = 1, LATAM = 2, US = 3, UK = 4 };

// Exact, case-sensitive; any other text gives BASE (0).
int32_t ParseModelAccent(const std::string& text);
// "BASE" for any code outside 1..4.
std::string_view ModelAccentName(int32_t code);

// One entry of "model_config.json"; the values are those of an absent key.
struct ModelConfigOverride {
  int32_t modelType = 0;  // ProductType
  std::string masculineKey;
  std::string feminineKey;
  int32_t provider = 1;  // 0 ONNX, 1 OV
  int32_t numThreads = 1;
  int32_t speakerId = -1;
};

// One discovered model file.
struct ModelParams {
  int32_t productType = 0;  // ProductType: 1 AT, 0 NC
  int32_t accent = 0;       // ModelAccent
  int32_t region = 3;       // ModelAccent
  int32_t provider = 0;     // 0 ONNX, 1 OV
  std::string fileName;     // without folder
  ModelVersion version;
  bool hasQMark = false;
  std::string masculineKey;
  std::string feminineKey;
  bool inbound = false;  // converts incoming (playback) audio: names starting "IB-NC"
};

class ModelDiscovery {
 public:
  // Reads the overrides of configDir/"model_config.json" unless configDir is empty; with an
  // empty modelsDir it logs an error and reads nothing. Does not scan the models folder.
  ModelDiscovery(const std::string& modelsDir, const std::string& configDir);

  // Rescans the models folder and sorts the lists, best first; true when a model was found.
  // An invalid folder keeps the previous lists.
  bool FetchModels();
  std::optional<ModelParams> GetBestModel(ProductType productType, bool inbound, int32_t accent, int32_t region);
  // The override of that product type, or null; valid as long as this object.
  const ModelConfigOverride* GetModelConfigOverride(ProductType productType) const;

  const std::vector<ModelParams>& AtModels() const { return atModels_; }
  const std::vector<ModelParams>& NcModels() const { return ncModels_; }

  // The steps, public for tests.
  static bool IsDirectoryValid(const std::string& dir);
  bool ScanModelsDirectory();
  bool ProcessModelFile(const std::string& fileName);
  void LoadModelConfigs(const std::string& path);

 private:
  ModelParams MakeParams(int32_t productType, int32_t accent, int32_t region, int32_t provider,
                         const std::string& fileName, const std::string& version, bool hasQMark, bool inbound) const;

  std::string modelsDir_;
  std::string configDir_;
  std::vector<ModelParams> atModels_;
  std::vector<ModelParams> ncModels_;
  std::map<int32_t, ModelConfigOverride> overrides_;
};

}  // namespace vader
