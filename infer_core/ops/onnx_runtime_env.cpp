/*
 * Builds ONNX Runtime sessions from model bytes on top of objects shared by the whole process.
 * createSession first makes sure the environment exists, maps the provider name to an option set,
 * swaps in the CPU set when the runtime lacks that provider, and then constructs the session on
 * the effective set. Shared objects are built on first use behind a once flag or a function-local
 * static, so a process that runs only on the CPU never builds the provider option sets. Only the
 * CPU set is changed after it is built, which is why it alone has a mutex.
 */
#include "infer_core/ops/onnx_runtime_env.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "infer_core/engine_log.h"

namespace vader::ort {
namespace {

// Never destroyed: see the header.
struct Shared {
  Ort::Env* env = nullptr;
  Ort::MemoryInfo* memory = nullptr;
  Ort::SessionOptions* cpu = nullptr;
  Ort::SessionOptions* directMl = nullptr;
  Ort::SessionOptions* openVino = nullptr;
};

// The environment and option pointers are written inside a call_once and read after that call
// returns, so the write is visible to other threads without a lock.
Shared& shared() {
  static Shared s;
  return s;
}

std::once_flag g_envOnce;
std::once_flag g_cpuOnce;
std::once_flag g_directMlOnce;
std::once_flag g_openVinoOnce;
std::mutex g_cpuSessionMutex;

bool providerAvailable(const char* name) {
  // Names are compared by content and in full: the short "DML" given to AppendExecutionProvider
  // would not be found in this list.
  const std::vector<std::string> available = Ort::GetAvailableProviders();
  return std::find(available.begin(), available.end(), name) != available.end();
}

// The runtime's own registration name of a path's provider.
const char* runtimeProviderName(OptionsPath path) {
  return path == OptionsPath::DirectML ? "DmlExecutionProvider" : "OpenVINOExecutionProvider";
}

void warnFallbackOnce(OptionsPath path) {
  static std::once_flag directMlWarn;
  static std::once_flag openVinoWarn;
  // Each provider has its own flag, so a warning about one does not silence the other.
  std::call_once(path == OptionsPath::DirectML ? directMlWarn : openVinoWarn, [path] {
    getEngineLogger()->warn("{} execution provider is not available in this build of ONNX Runtime; using the CPU options",
                            optionsPathName(path));
  });
}

Ort::SessionOptions& cpuOptions() {
  std::call_once(g_cpuOnce, [] { shared().cpu = new Ort::SessionOptions(); });
  return *shared().cpu;
}

Ort::SessionOptions& directMlOptions() {
  // call_once lets a later load retry when building throws.
  std::call_once(g_directMlOnce, [] {
    auto* opts = new Ort::SessionOptions();
    try {
      opts->AppendExecutionProvider("DML", {{"performance_preference", "high_performance"},
                                            {"device_filter", "gpu"},
                                            {"disable_metacommands", "false"},
                                            {"enable_graph_capture", "false"}});
    } catch (...) {
      // The options are not published yet, so they are freed here; shared() only gets a set whose
      // provider was appended successfully.
      delete opts;
      throw;
    }
    shared().directMl = opts;
  });
  return *shared().directMl;
}

Ort::SessionOptions& openVinoOptions(int numThreads) {
  std::call_once(g_openVinoOnce, [numThreads] {
    sharedEnv();
    auto* opts = new Ort::SessionOptions();
    try {
      // The first successful call fixes the thread count: after a call with 4, a call with 8 gets
      // the same set.
      opts->AppendExecutionProvider_OpenVINO_V2(
          {{"device_type", "CPU"}, {"num_of_threads", std::to_string(numThreads)}});
    } catch (...) {
      delete opts;
      throw;
    }
    shared().openVino = opts;
  });
  return *shared().openVino;
}

}  // namespace

const char* optionsPathName(OptionsPath path) {
  switch (path) {
    case OptionsPath::DirectML:
      return "DIRECTML";
    case OptionsPath::OpenVino:
      return "OPENVINO";
    default:
      return "CPU";
  }
}

void requireApi() {
  // The result is kept, so a failed check throws again on every call.
  static const bool ok = OrtGetApiBase()->GetApi(ORT_API_VERSION) != nullptr;
  if (!ok) {
    throw std::runtime_error("ONNX Runtime does not offer API version " + std::to_string(ORT_API_VERSION));
  }
}

Ort::Env& sharedEnv() {
  requireApi();
  std::call_once(g_envOnce, [] { shared().env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "ONNXRuntimeModel"); });
  return *shared().env;
}

const Ort::MemoryInfo& cpuMemoryInfo() {
  static Ort::MemoryInfo* info =
      new Ort::MemoryInfo(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
  return *info;
}

OptionsPath pickOptionsPath(const std::string& providerName) {
  if (providerName == "DIRECTML") return OptionsPath::DirectML;
  if (providerName == "OPENVINO") return OptionsPath::OpenVino;
  return OptionsPath::Cpu;
}

SessionResult createSession(const std::string& providerName, int numThreads, const void* modelData,
                            std::size_t modelSize) {
  Ort::Env& env = sharedEnv();
  SessionResult result;
  result.picked = pickOptionsPath(providerName);
  result.effective = result.picked;
  // Only an absent provider leads to the CPU; an error while its options or session are built goes
  // to the caller.
  if (result.picked != OptionsPath::Cpu && !providerAvailable(runtimeProviderName(result.picked))) {
    warnFallbackOnce(result.picked);
    result.effective = OptionsPath::Cpu;
  }

  switch (result.effective) {
    case OptionsPath::DirectML:
      result.session = std::make_unique<Ort::Session>(env, modelData, modelSize, directMlOptions());
      break;
    case OptionsPath::OpenVino:
      result.session = std::make_unique<Ort::Session>(env, modelData, modelSize, openVinoOptions(numThreads));
      break;
    case OptionsPath::Cpu: {
      // The lock covers session creation too, since the options object is shared: otherwise a load
      // asking for 2 threads could build its session after another load had set 8.
      std::lock_guard<std::mutex> lock(g_cpuSessionMutex);
      Ort::SessionOptions& opts = cpuOptions();
      opts.SetIntraOpNumThreads(numThreads);
      result.session = std::make_unique<Ort::Session>(env, modelData, modelSize, opts);
      break;
    }
  }
  return result;
}

}  // namespace vader::ort
