// A minimal host process: loads a model through the shared library and exits, so its
// engine log reaches the file when the library unloads.
// Usage: engine_log_host <models dir> <log dir> <file> <key>
#include <cstdio>
#include <memory>

#include <spdlog/spdlog.h>

#include "infer_core/engine_interfaces.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  spdlog::info("host line that belongs to the host's log");
  std::unique_ptr<vader::IVoiceConverter> vc(vader::InferCoreVoiceConverter_Create({}));
  vc->SetModelsDirectory(argv[1]);
  vc->SetLogDirectory(argv[2]);
  try {
    vc->LoadUnifiedModel(argv[3], argv[4], nullptr, nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load failed: %s\n", e.what());
    return 1;
  }
  spdlog::info("another host line");
  // The engine's logger lives in the library's own registry, not in the host's.
  return spdlog::get("inference") == nullptr ? 0 : 3;
}
