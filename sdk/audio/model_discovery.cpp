/*
 * Turns the names of .hdf5 files in one folder into two candidate lists, AT and NC, and answers
 * queries from them. The constructor loads the overrides before any scan, because each record gets
 * them copied in while it is built; overrides loaded later reach only records built after that.
 * FetchModels checks the folder, empties the lists, has each file name parsed into a record, then
 * sorts. GetBestModel relies on that sorting: it takes the first entry that fits and otherwise the
 * head of the list.
 */
#include "sdk/audio/model_discovery.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "sdk/core/string_utils.h"

namespace vader {

namespace fs = std::filesystem;

namespace {

const char* RuntimeName(int32_t provider) { return provider == 1 ? "OV" : "ONNX"; }

// Compiled once per process (function-local statics are initialised thread-safely).
const std::regex& ModelFilePattern() {
  // The groups are 1 kind, 2 version, 3 Q, 4 accent, 5 region and 6 runtime, and ProcessModelFile
  // reads them by number, so a new group must not shift them. "AT4.10Q.BASE.US.OV.hdf5" gives AT,
  // 4.10, Q, BASE, US, OV. The version has exactly two numbers, accent and region come as a pair
  // or not at all, and the dot before the runtime may be absent.
  static const std::regex pattern(R"((AT|OB-NC|IB-NC)(\d+\.\d+)(Q)?(?:\.(BASE|AFRME|LATAM)\.(US|UK))?\.?(OV|ONNX)\.hdf5)",
                                  std::regex::ECMAScript);
  return pattern;
}

// The member as an int32: a number (a fraction is cut off) or null (keeps `value`).
void ReadInt32(const nlohmann::json& entry, const char* key, int32_t& value) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return;
  if (!it->is_number()) {
    throw std::runtime_error(fmt::format("'{}' must be a number, but is {}", key, it->type_name()));
  }
  const double v = it->get<double>();
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  // Both int32 limits are exact as doubles, and the check must come before the casts below, which
  // would otherwise be undefined or lose bits.
  if (!(v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())) {
    throw std::runtime_error(fmt::format("'{}' is out of range", key));
  }
  // Fractions are cut toward zero: 1.9 gives 1 and -1.9 gives -1.
  value = it->is_number_float() ? static_cast<int32_t>(v) : static_cast<int32_t>(it->get<int64_t>());
}

// The member as a text when it is a string; null keeps `value`.
void ReadKey(const nlohmann::json& entry, const char* key, std::string& value) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return;
  value = it->get<std::string>();  // any other type throws the library's type error
}

}  // namespace

// --- ModelVersion ---------------------------------------------------------------------

ModelVersion::ModelVersion(const std::string& versionText) : text(versionText) {
  // "4.10" gives the parts 4, 10, 0, 0. Pieces after the fourth count for nothing in comparisons
  // but stay in the text. std::stoi stops at the first character that is no digit, so a piece such
  // as "10b" counts as 10.
  const std::vector<std::string> pieces = StringUtils::Split(versionText, '.');
  for (size_t i = 0; i < pieces.size() && i < 4; ++i) {
    try {
      parts[i] = std::stoi(pieces[i]);
    } catch (const std::exception&) {
      break;  // no number, or out of range: this part and the later ones stay 0
    }
  }
}

// The first differing part decides, so 2.3 is below 2.3.1 because its missing third part is 0. The
// equality operator is built on this function, so the two cannot disagree.
std::strong_ordering operator<=>(const ModelVersion& a, const ModelVersion& b) {
  for (int i = 0; i < 4; ++i) {
    if (a.parts[i] != b.parts[i]) return a.parts[i] <=> b.parts[i];
  }
  return std::strong_ordering::equal;
}

// The codes are the values of ModelAccent and must stay in step with ModelAccentName. "BASE" has
// no line of its own because it shares 0 with unknown text.
int32_t ParseModelAccent(const std::string& text) {
  if (text == "AFRME") return 1;
  if (text == "LATAM") return 2;
  if (text == "US") return 3;
  if (text == "UK") return 4;
  return 0;
}

std::string_view ModelAccentName(int32_t code) {
  switch (code) {
    case 1: return "AFRME";
    case 2: return "LATAM";
    case 3: return "US";
    case 4: return "UK";
    default: return "BASE";
  }
}

// --- ModelDiscovery -------------------------------------------------------------------

ModelDiscovery::ModelDiscovery(const std::string& modelsDir, const std::string& configDir)
    : modelsDir_(modelsDir), configDir_(configDir) {
  // The overrides are skipped too in this case, and FetchModels will return false because
  // IsDirectoryValid rejects an empty name.
  if (modelsDir_.empty()) {
    spdlog::error("ModelDiscovery: Empty models directory provided");
    return;
  }
  spdlog::info("ModelDiscovery: Initialized with models directory: {}, config directory: {}", modelsDir_,
               configDir_);
  // A real join: a folder given without a trailing separator still finds its file.
  if (!configDir_.empty()) LoadModelConfigs((fs::path(configDir_) / "model_config.json").string());
}

// Uses the error_code overloads, so a filesystem failure becomes a log line and false instead of
// an exception. Links are followed, so a link to a folder passes.
bool ModelDiscovery::IsDirectoryValid(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    const int code = ec.value();
    // A missing path can show as a file type, as an error code or as both, so both are looked at.
    // A parent that is a plain file (ENOTDIR) or an overlong name is also reported as not
    // existing; other failures, such as denied access, are logged with the system's text.
    if (st.type() == fs::file_type::not_found || code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG) {
      spdlog::error("ModelDiscovery::IsDirectoryValid: Directory '{}' does not exist", dir);
    } else {
      spdlog::error("ModelDiscovery::IsDirectoryValid: Error checking directory '{}': {}", dir, ec.message());
    }
    return false;
  }
  const bool directory = fs::is_directory(dir, ec);
  if (ec) {
    spdlog::error("ModelDiscovery::IsDirectoryValid: Error checking if '{}' is directory: {}", dir, ec.message());
    return false;
  }
  if (!directory) {
    spdlog::error("ModelDiscovery::IsDirectoryValid: Path '{}' is not a directory", dir);
    return false;
  }
  return true;
}

// Builds a record in two layers: first the values from the file name with the product's default
// keys, then the override for that product type, if there is one.
ModelParams ModelDiscovery::MakeParams(int32_t productType, int32_t accent, int32_t region, int32_t provider,
                                       const std::string& fileName, const std::string& version, bool hasQMark,
                                       bool inbound) const {
  ModelParams p;
  p.productType = productType;
  p.accent = accent;
  p.region = region;
  p.provider = provider;
  p.fileName = fileName;
  p.version = ModelVersion(version);
  p.hasQMark = hasQMark;
  p.inbound = inbound;
  const bool at = productType == static_cast<int32_t>(ProductType::AT);
  p.masculineKey = at ? "Masculine" : "snc_model";
  p.feminineKey = at ? "Feminine" : "snc_model";

  // Overrides are found by product type, so one entry applies to all files of that product. Its
  // provider replaces the one from the file name whenever an entry exists, and is 1 if the entry
  // named none; the keys are replaced only when not empty. Since FetchModels sorts afterwards, the
  // replaced provider also decides the order at equal versions.
  const auto it = overrides_.find(productType);
  if (it != overrides_.end()) {
    const ModelConfigOverride& o = it->second;
    p.provider = o.provider;
    spdlog::debug("ModelParams: Using override provider: {} for model: {}", RuntimeName(o.provider), fileName);
    if (!o.masculineKey.empty()) {
      p.masculineKey = o.masculineKey;
      spdlog::debug("ModelParams: Using override masculine key: {}", o.masculineKey);
    }
    if (!o.feminineKey.empty()) {
      p.feminineKey = o.feminineKey;
      spdlog::debug("ModelParams: Using override feminine key: {}", o.feminineKey);
    }
  }
  return p;
}

// Appends one record to the list of its kind and returns true, or returns false and changes
// nothing. Duplicates are not looked for: the same name passed twice is listed twice.
bool ModelDiscovery::ProcessModelFile(const std::string& fileName) {
  std::smatch m;
  // The whole name must match, not just a part of it. The match results point into fileName, which
  // therefore has to outlive them.
  if (!std::regex_match(fileName, m, ModelFilePattern())) return false;
  const std::string kind = m[1].str();
  const std::string version = m[2].str();
  const bool hasQMark = m[3].matched && m[3].length() > 0;
  const std::string runtime = m[6].str();
  const int32_t provider = runtime == "ONNX" ? 0 : 1;

  if (kind == "OB-NC" || kind == "IB-NC") {
    const bool inbound = kind == "IB-NC";
    // NC records get fixed accent 0 and region 3. An accent pair in such a name is matched but not
    // used: "IB-NC2.1.BASE.UK.OV.hdf5" still has region 3.
    ncModels_.push_back(MakeParams(0, 0, 3, provider, fileName, version, hasQMark, inbound));
    spdlog::debug("ModelDiscovery: Added NC model: {} (v{}, {}, inbound:{})", fileName, version, runtime, inbound);
    return true;
  }
  // The pattern lets an AT name through without its accent pair, so "AT4.2.OV.hdf5" matches but is
  // turned down here, as GetBestModel looks AT models up by that pair.
  if (m[4].matched && m[5].matched) {
    atModels_.push_back(MakeParams(1, ParseModelAccent(m[4].str()), ParseModelAccent(m[5].str()), provider, fileName,
                                   version, hasQMark, false));
    spdlog::debug("ModelDiscovery: Added AT model: {} (v{}, {}.{}, {})", fileName, version, m[4].str(), m[5].str(),
                  runtime);
    return true;
  }
  spdlog::warn("ModelDiscovery::ProcessModelFile: AT model missing accents: {}", fileName);
  return false;
}

// Appends to the lists without clearing them, which is the caller's job. Subfolders are not
// entered. False means either a filesystem error or no usable name, and only the log tells them
// apart.
bool ModelDiscovery::ScanModelsDirectory() {
  int processed = 0;
  int found = 0;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(modelsDir_)) {
      // Links are followed; a dangling link is not a regular file.
      if (!entry.is_regular_file() || entry.path().extension() != ".hdf5") continue;
      ++processed;
      const std::string name = entry.path().filename().string();
      if (ProcessModelFile(name)) {
        ++found;
      } else {
        spdlog::debug("ModelDiscovery: Skipped non-matching file: {}", name);
      }
    }
  } catch (const fs::filesystem_error& e) {
    spdlog::error("ModelDiscovery::ScanModelsDirectory: Filesystem error: {}", e.what());
    return false;
  } catch (const std::exception& e) {
    spdlog::error("ModelDiscovery::ScanModelsDirectory: Unexpected error: {}", e.what());
    return false;
  }
  spdlog::debug("ModelDiscovery::ScanModelsDirectory: Processed {} files, found {} valid models", processed, found);
  return found > 0;
}

bool ModelDiscovery::FetchModels() {
  if (!IsDirectoryValid(modelsDir_)) {
    spdlog::error("ModelDiscovery::FetchModels: Models directory '{}' is not valid or accessible", modelsDir_);
    return false;
  }
  // Cleared only after the folder check, so a bad folder leaves the old lists alone, and before
  // the scan, which would otherwise add every model a second time.
  atModels_.clear();
  ncModels_.clear();
  if (!ScanModelsDirectory()) {
    spdlog::warn("ModelDiscovery::FetchModels: No valid models found in directory: {}", modelsDir_);
    return false;
  }
  // Best first: higher version, then OV (1) before ONNX (0) at equal versions.
  const auto better = [](const ModelParams& a, const ModelParams& b) {
    // With 4.9 OV, 4.10 ONNX and 4.10 OV the order becomes 4.10 OV, 4.10 ONNX, 4.9 OV.
    if (a.version != b.version) return a.version > b.version;
    return a.provider > b.provider;
  };
  // Entries equal in version and provider keep the order in which the directory listed them, which
  // the filesystem decides.
  std::stable_sort(atModels_.begin(), atModels_.end(), better);
  std::stable_sort(ncModels_.begin(), ncModels_.end(), better);
  if (!atModels_.empty()) {
    spdlog::info("ModelDiscovery: AT Models (sorted by version):");
    for (const ModelParams& p : atModels_) spdlog::info("  - {} (v{})", p.fileName, p.version.text);
  }
  if (!ncModels_.empty()) {
    spdlog::info("ModelDiscovery: NC Models (sorted by version):");
    for (const ModelParams& p : ncModels_) spdlog::info("  - {} (v{})", p.fileName, p.version.text);
  }
  spdlog::info("ModelDiscovery::FetchModels: Successfully found {} AT models and {} NC models", atModels_.size(),
               ncModels_.size());
  return true;
}

// Returns a copy, so a later FetchModels does not disturb a caller's result. Before the first
// successful fetch both lists are empty and the answer is nullopt.
std::optional<ModelParams> ModelDiscovery::GetBestModel(ProductType productType, bool inbound, int32_t accent,
                                                        int32_t region) {
  if (productType == ProductType::NC && !ncModels_.empty()) {
    for (const ModelParams& p : ncModels_) {
      if (p.inbound == inbound) {
        spdlog::debug("ModelDiscovery::GetBestModel: Returning NC model: {} (v{}, {}, inbound:{})", p.fileName,
                      p.version.text, RuntimeName(p.provider), p.inbound);
        return p;
      }
    }
    // No model for this direction: the best one of the other direction is returned, so a caller
    // that cares must check `inbound` in the result.
    const ModelParams& first = ncModels_.front();
    spdlog::debug("ModelDiscovery::GetBestModel: Using fallback NC model: {} (inbound:{})", first.fileName,
                  first.inbound);
    return first;
  }
  if (productType == ProductType::AT && !atModels_.empty()) {
    for (const ModelParams& p : atModels_) {
      if (p.accent == accent && p.region == region) {
        spdlog::debug("ModelDiscovery::GetBestModel: Found AT model: {} ({}.{}, v{}, {})", p.fileName,
                      ModelAccentName(p.accent), ModelAccentName(p.region), p.version.text, RuntimeName(p.provider));
        return p;
      }
    }
    // Accent and region must both fit; if no entry has the pair, the newest model is used whatever
    // its accent.
    const ModelParams& first = atModels_.front();
    spdlog::info("ModelDiscovery::GetBestModel: Accent combination {}.{} not found, returning latest AT model: {} (v{}, {})",
                 ModelAccentName(accent), ModelAccentName(region), first.fileName, first.version.text,
                 RuntimeName(first.provider));
    return first;
  }
  spdlog::warn("ModelDiscovery::GetBestModel: No models available for type: {}", GetEnumName(productType));
  return std::nullopt;
}

// Map entries do not move, and loading the same type again assigns into the existing entry, so the
// pointer stays valid although the values behind it may change.
const ModelConfigOverride* ModelDiscovery::GetModelConfigOverride(ProductType productType) const {
  const auto it = overrides_.find(static_cast<int32_t>(productType));
  return it == overrides_.end() ? nullptr : &it->second;
}

// Adds to the map without clearing it, so a second file is merged over the first. A file that
// cannot be opened is no error: the map is left as it was.
void ModelDiscovery::LoadModelConfigs(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    spdlog::debug("LoadModelConfigs: Could not open model config file: {}", path);
    return;
  }
  try {
    nlohmann::json root;
    in >> root;  // one value; text after it is not read
    const auto configs = root.is_object() ? root.find("model_configs") : root.end();
    // The object test comes first, so `configs` is dereferenced only when it is a real member.
    if (!root.is_object() || configs == root.end() || !configs->is_array()) {
      spdlog::warn("LoadModelConfigs: Invalid JSON structure - missing or invalid 'model_configs' array");
    } else {
      // Entries are stored one by one. If the third one throws, the first two stay in force and
      // the rest are not read.
      for (const nlohmann::json& entry : *configs) {
        if (!entry.is_object()) {
          throw std::runtime_error(fmt::format("model config entry must be an object, but is {}", entry.type_name()));
        }
        // A fresh record for each entry, so absent keys get the defaults and not the values of the
        // entry before. Without "model_type" the entry applies to type 0.
        ModelConfigOverride o;
        if (const auto it = entry.find("model_type"); it != entry.end()) {
          o.modelType = static_cast<int32_t>(ParseProductType(it->get<std::string>()));
        }
        ReadKey(entry, "masculine", o.masculineKey);
        ReadKey(entry, "feminine", o.feminineKey);
        ReadInt32(entry, "num_threads", o.numThreads);
        ReadInt32(entry, "speaker_id", o.speakerId);
        if (const auto it = entry.find("provider"); it != entry.end()) {
          o.provider = it->get<std::string>() == "ONNX" ? 0 : 1;  // null or another type throws
        }
        // A later entry of the same type replaces the earlier one whole; their keys are not
        // combined.
        overrides_[o.modelType] = o;
        spdlog::debug("LoadModelConfigs: Loaded config overrides for model type: {}",
                      GetEnumName(static_cast<ProductType>(o.modelType)));
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("LoadModelConfigs: Error parsing model config JSON: {}", e.what());
  }
  spdlog::info("LoadModelConfigs: Successfully loaded {} model configuration overrides", overrides_.size());
}

}  // namespace vader
