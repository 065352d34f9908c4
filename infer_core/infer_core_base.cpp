/*
 * Loads a model container into the operator tree held by model_ and settles the settings in
 * context that the operators are created and loaded with. A load goes from metadata to provider
 * and thread count, then to the chosen group under "models", and last to the speaker embedding.
 * The public entry points wrap private ones so that running out of memory surfaces as
 * std::runtime_error. Because context outlives a load, values that a later load does not replace
 * carry over to it. Log messages of a load are written under engineLogMutex.
 */
#include "infer_core/infer_core_base.h"

#include <cctype>
#include <filesystem>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "infer_core/assertion.h"
#include "infer_core/engine_log.h"
#include "infer_core/h5_handle.h"
#include "infer_core/h5_readers.h"
#include "platform/locations.h"

namespace vader {

namespace {

// The mutex is not recursive, so this must not be called by code that already holds
// engineLogMutex, as SetLogDirectory does.
template <typename... Args>
void logLocked(spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt, Args&&... args) {
  std::lock_guard<std::mutex> lock(engineLogMutex);
  getEngineLogger()->log(level, fmt, std::forward<Args>(args)...);
}

}  // namespace

const char* ExecutionProviderName(int32_t provider) {
  // The enum has a fixed int32 underlying type, so casting an unlisted code such as 9 is well
  // defined and ends in the default branch.
  switch (static_cast<ExecutionProvider>(provider)) {
    case ExecutionProvider::CUDA: return "CUDA";
    case ExecutionProvider::DIRECTML: return "DIRECTML";
    case ExecutionProvider::OPENVINO: return "OPENVINO";
    case ExecutionProvider::TENSORRT: return "TENSORRT";
    default: return "CPU";
  }
}

ExecutionProvider ParseExecutionProvider(const std::string& text) {
  std::string upper = text;
  // Plain ASCII arithmetic keeps the result independent of the locale. "Cuda" becomes "CUDA" and
  // matches; " cuda" with its leading space does not and yields CPU.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CUDA") return ExecutionProvider::CUDA;
  if (upper == "DIRECTML") return ExecutionProvider::DIRECTML;
  if (upper == "OPENVINO") return ExecutionProvider::OPENVINO;
  if (upper == "TENSORRT") return ExecutionProvider::TENSORRT;
  return ExecutionProvider::CPU;
}

// Hosts always set both folders; these defaults only serve a host that does not.
InferCoreBase::InferCoreBase()
    : logDirectory(platform::UserLogDir().string()),
      modelsDirectory((platform::UserDataDir() / "models").string()) {}

InferCoreBase::~InferCoreBase() = default;

void InferCoreBase::SetModelsDirectory(const std::string& dir) { modelsDirectory = dir; }

void InferCoreBase::SetLogDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> lock(engineLogMutex);
  logDirectory = dir;
  // Called for its effect: the logger is built and registered here, under the lock, before a file
  // is attached.
  getEngineLogger();
  const std::string file = (std::filesystem::path(logDirectory) / "vader_engine.log").string();
  // With false the file is appended to, so earlier log text survives. A file that cannot be opened
  // makes spdlog throw, by which time logDirectory already holds the new value.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, false);
  sink->set_level(spdlog::level::debug);
  // Every call adds one more file, even for a directory given before.
  addEngineLogSink(std::move(sink));
}

// Joining follows std::filesystem: "a.h5" under "/m" gives "/m/a.h5", while an absolute modelFile
// replaces the models directory altogether.
std::string InferCoreBase::modelPathOf(const std::string& modelFile) const {
  return (std::filesystem::path(modelsDirectory) / std::filesystem::path(modelFile)).string();
}

namespace {

// What a load may run out of is turned into the error the entry points promise: a file
// can declare sizes that no check short of the allocation itself can refuse.
template <typename Fn>
auto withMemoryErrorsAsRuntimeErrors(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Not enough memory to load the model");
  } catch (const std::length_error&) {
    // Containers throw length_error for a size beyond their maximum. It derives from
    // std::logic_error, so without this branch it would not arrive as the runtime_error that
    // callers are told to expect.
    throw std::runtime_error("Not enough memory to load the model");
  }
}

}  // namespace

std::string InferCoreBase::GetModelMetadata(const std::string& modelFile) {
  return withMemoryErrorsAsRuntimeErrors([&] { return readModelMetadata(modelFile); });
}

void InferCoreBase::LoadUnifiedModel(const std::string& modelFile, const std::string& modelKey,
                                     const SpeakerEmbeddingInfo* speaker, const LoadModelOptions* options) {
  withMemoryErrorsAsRuntimeErrors([&] { loadUnifiedModel(modelFile, modelKey, speaker, options); });
}

// A file without metadata gives an empty string. Otherwise the text keeps the NUL appended by the
// reader, so 5 stored bytes come back as 6 characters.
std::string InferCoreBase::readModelMetadata(const std::string& modelFile) {
  h5::File file = h5::openFileReadOnly(modelPathOf(modelFile).c_str());
  if (!h5::linkExists(file.get(), "metadata")) return {};
  return loadCompressedString(file.get(), "metadata");
}

void InferCoreBase::loadUnifiedModel(const std::string& modelFile, const std::string& modelKey,
                                     const SpeakerEmbeddingInfo* speaker, const LoadModelOptions* options) {
  // The old model is released before anything is read, so the two are not held together. If the
  // load then fails before the new tree is installed, model_ stays null and GetInputFrequency
  // fails its check.
  model_.reset();
  const std::string path = modelPathOf(modelFile);
  logLocked(spdlog::level::info, "loading model from {}", path);

  // An empty metadata dataset reads as a lone NUL: that is no metadata, not bad JSON.
  const std::string metadataText = upToFirstNul(readModelMetadata(modelFile));
  nlohmann::json metadata;
  if (!metadataText.empty()) {
    try {
      // The flags request exceptions on bad input and treat comments in the JSON as errors. With
      // empty text this is skipped, metadata stays null and the defaults below are not looked up.
      metadata = nlohmann::json::parse(metadataText, nullptr, true, false);
    } catch (const nlohmann::json::exception&) {
      throw std::runtime_error("Failed to parse input JSON");
    }
  }

  const int32_t previousProvider = context.provider;
  const int32_t previousThreads = context.numThreads;
  // Options given by the caller win as a whole: with numThreads 4 and a DefaultNumThreads of 8 in
  // the file, 4 is used and the file's provider is not consulted either. With neither source, the
  // values from before this load remain.
  if (options != nullptr) {
    context.provider = options->provider;
    context.numThreads = options->numThreads;
  } else if (metadata.is_object() && !metadata.empty()) {
    if (auto it = metadata.find("DefaultNumThreads"); it != metadata.end()) {
      // Any other type (real, bool, null, array, object) keeps the previous count.
      if (it->is_number_integer()) {
        context.numThreads = it->get<int32_t>();
      } else if (it->is_string()) {
        // std::stoi reads a leading number, so "8" gives 8; text that does not start with one
        // throws std::invalid_argument.
        context.numThreads = std::stoi(it->get<std::string>());
      }
    }
    // A DefaultProvider that is not a string keeps the previous provider, whereas a string with an
    // unknown name selects CPU.
    if (auto it = metadata.find("DefaultProvider"); it != metadata.end() && it->is_string()) {
      context.provider = static_cast<int32_t>(ParseExecutionProvider(it->get<std::string>()));
    }
  }
  if (context.provider != previousProvider || context.numThreads != previousThreads) {
    logLocked(spdlog::level::info, "LoadUnifiedModel(): provider ==> {}  num_thread => {} (overridden)",
              ExecutionProviderName(context.provider), context.numThreads);
  }

  // This handle stays open to the end of the function, because the groups below and the speaker
  // selection read through it.
  h5::File file = h5::openFileReadOnly(path.c_str());
  auto root = op_interface::LegacyDynamicSequentialOp::create(context);
  context.modelPath = path;
  // Runs once provider, thread count and modelPath are in context, and before the model's groups
  // are opened.
  BeforeModelLoad();

  // A file without "models" is not an error here: root is installed without a stage added by this
  // function.
  if (h5::linkExists(file.get(), "models")) {
    h5::Group models = h5::openGroup(file.get(), "models");
    std::string key = modelKey;
    if (!key.empty()) {
      if (!h5::linkExists(models.get(), key.c_str())) {
        const std::string message = fmt::format("modelKey '{}' does not exist in file", key);
        logLocked(spdlog::level::err, "{}", message);
        throw std::runtime_error(message);
      }
    } else {
      logLocked(spdlog::level::debug, "modelKey is empty");
      H5G_info_t info{};
      const herr_t status = H5Gget_info(models.get(), &info);
      INFER_CORE_CHECK(status >= 0);
      // An empty key is accepted only when there is exactly one candidate. Zero links end in the
      // same error as several.
      if (info.nlinks != 1) {
        logLocked(spdlog::level::err, "modelKey is required for files with multiple speakers");
        throw std::runtime_error("modelKey is required for files with multiple speakers");
      }
      // The first call, without a buffer, returns the length without the NUL; the second fetches
      // the name. For "voice" that is 5, a 6-byte buffer, then a resize back to 5 so that the NUL
      // does not become part of the key.
      const ssize_t len = H5Lget_name_by_idx(models.get(), ".", H5_INDEX_NAME, H5_ITER_NATIVE, 0, nullptr, 0,
                                             H5P_DEFAULT);
      if (len < 0) throw std::runtime_error("Invalid hdf5 id");
      std::string name(static_cast<size_t>(len) + 1, '\0');
      H5Lget_name_by_idx(models.get(), ".", H5_INDEX_NAME, H5_ITER_NATIVE, 0, name.data(), name.size(),
                         H5P_DEFAULT);
      name.resize(static_cast<size_t>(len));
      key = name;
    }
    logLocked(spdlog::level::info, "loading model key: {}", key);
    h5::Group keyGroup = h5::openGroup(models.get(), key.c_str());
    std::shared_ptr<Op> stage = Op::create("LeftPadZerosOp", context);
    // Parameters come from the key's own group and are read before the stage loads from its
    // "model" child.
    LoadModelParameters(keyGroup.get());
    {
      h5::Group modelGroup = h5::openGroup(keyGroup.get(), "model");
      try {
        stage->load(context, modelGroup.get());
      } catch (const std::runtime_error& e) {
        logLocked(spdlog::level::err, "failed to load root operator");
        // Only runtime_error is logged and rethrown here, reduced to its message. Other types,
        // such as Ort::Exception, leave unchanged and without this log line.
        throw std::runtime_error(e.what());
      }
    }
    root->addOp(std::move(stage));
  }

  // The tree is installed only after its stage has loaded, so model_ does not point to a
  // half-loaded one. AfterModelLoad follows and can rely on model_ being set.
  model_ = std::move(root);
  AfterModelLoad();

  // The attribute's presence is the switch; its value is not read. A failed test counts as absent.
  if (H5Aexists(file.get(), "is_speaker_enrolled") > 0) selectSpeaker(file.get(), modelKey, speaker);

  logLocked(spdlog::level::info, "model has successfully loaded");
}

// Picks one embedding and copies it into context. A valid embedding from the caller is matched
// against the pool, a speaker id is used as a pool row, and the remaining cases draw a random row
// from the listed ids. Without a pool, only a valid embedding can be chosen.
void InferCoreBase::selectSpeaker(hid_t file, const std::string& modelKey, const SpeakerEmbeddingInfo* speaker) {
  // The match is case-sensitive, and a key without "Feminine", an empty one included, selects the
  // male pool and ids.
  const std::string gender = modelKey.find("Feminine") != std::string::npos ? "female" : "male";
  const std::string poolName = "enrollment_pool_" + gender;
  const std::string idsName = gender + "_speaker_ids";

  // Kept apart from pool.empty(): a pool that exists with no rows still takes the branches for
  // files with a pool.
  bool hasPool = false;
  std::vector<std::vector<float>> pool;
  if (h5::linkExists(file, poolName.c_str())) {
    pool = loadMatrix(file, poolName.c_str());
    hasPool = true;
  }
  std::vector<int> ids;
  if (h5::linkExists(file, idsName.c_str())) ids = loadVector<int>(file, idsName.c_str());

  // Points into pool or into the caller's embedding, so it must be copied before pool goes out of
  // scope.
  const std::vector<float>* chosen = nullptr;
  auto randomChoice = [&]() {
    // This guard also protects the range below, whose upper bound ids.size() - 1 would wrap around
    // for an empty list.
    if (ids.empty()) {
      logLocked(spdlog::level::info, "No speaker embedding set");
      return;
    }
    std::random_device device;
    std::mt19937 engine(device());
    std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
    const int id = ids[pick(engine)];
    // The ids are row numbers of the pool and may not fit it: with 6 rows, id 4 selects row 4 and
    // id 7 selects nothing. The sign is tested before the cast, which would turn -1 into a huge
    // index.
    if (id >= 0 && static_cast<size_t>(id) < pool.size()) {
      chosen = &pool[static_cast<size_t>(id)];
      logLocked(spdlog::level::info, "Speaker embedding set through random speaker logic");
    } else {
      logLocked(spdlog::level::info, "No speaker embedding set");
    }
  };

  const auto* embedding = speaker ? std::get_if<std::vector<float>>(&speaker->speaker) : nullptr;
  const auto* speakerId = speaker ? std::get_if<int32_t>(&speaker->speaker) : nullptr;
  // isValid matters for embeddings alone; a speaker id is used without looking at it. An embedding
  // not marked valid falls to the last branch, as if no speaker had been given.
  if (embedding != nullptr && speaker->isValid) {
    if (!hasPool) {
      chosen = embedding;
      logLocked(spdlog::level::info, "Speaker embedding set through embedding");
    } else if (pool.empty() || embedding->empty()) {
      chosen = embedding;
      logLocked(spdlog::level::info, "Speaker embedding set through embedding (empty pool)");
    } else {
      // The largest dot product wins, and the pool row then replaces the caller's embedding. For
      // {0.6, 0.8}, row {1, 0} scores 0.6 and row {0, 1} scores 0.8, so the second is taken. Rows
      // of another length are skipped, the first of equal scores stays, and a score must exceed -1
      // to count.
      float best = -1.0f;
      std::optional<size_t> bestRow;
      for (size_t r = 0; r < pool.size(); ++r) {
        if (pool[r].size() != embedding->size()) continue;
        float dot = 0.0f;
        for (size_t i = 0; i < pool[r].size(); ++i) dot += pool[r][i] * (*embedding)[i];
        if (dot > best) {
          best = dot;
          bestRow = r;
        }
      }
      if (!bestRow) {
        chosen = embedding;
        logLocked(spdlog::level::info, "Speaker embedding set through embedding (no pool match found)");
      } else {
        chosen = &pool[*bestRow];
        logLocked(spdlog::level::info, "Speaker embedding set through dot product matching (index: {}, dot_product: {:f})",
                  *bestRow, best);
      }
    }
  } else if (speakerId != nullptr) {
    if (!hasPool) {
      // An id has no meaning without pool rows to index, so nothing is chosen.
      logLocked(spdlog::level::info, "No speaker embedding set");
    } else if (*speakerId >= 0 && static_cast<size_t>(*speakerId) < pool.size()) {
      chosen = &pool[static_cast<size_t>(*speakerId)];
      logLocked(spdlog::level::info, "Speaker embedding set through speaker_id");
    } else {
      // An id outside the pool, such as 12 with 10 rows, is not an error but falls back to a
      // random row.
      randomChoice();
    }
  } else {
    if (!hasPool) {
      logLocked(spdlog::level::info, "No speaker embedding set");
    } else {
      randomChoice();
    }
  }
  // When nothing was chosen, context.speakerEmbedding is left as it was.
  if (chosen != nullptr) context.speakerEmbedding = *chosen;
}

// Drops the operators only; context and the directories stay and serve the next load.
void InferCoreBase::UnloadModel() { model_.reset(); }

int32_t InferCoreBase::GetInputFrequency() {
  // The frequency is handed out only while a model is loaded, so callers must load first and not
  // ask after UnloadModel.
  INFER_CORE_CHECK(model_ != nullptr);
  return inputFrequency;
}

}  // namespace vader
