// Model containers: the input is written as a model file and loaded by the voice converter
// (metadata, operator graph, parameters), then one block is run through a graph that loaded.
// Crashes inside libhdf5 itself are noted, not mended here. Frames of libhdf5 on top of a
// stack do not make a finding the library's: HDF5 filling a buffer we sized shows them too,
// and scripts/fuzz tells the two apart by whose memory was hit.
#include <hdf5.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "infer_core/voice_converter.h"

namespace {

namespace fs = std::filesystem;

const fs::path& ModelsDir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/vader-container-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) vader::fuzz::Fail("mkdtemp");
    std::atexit([] { std::error_code ec; fs::remove_all(ModelsDir(), ec); });
    return fs::path(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vader::fuzz::QuietLogs();
  setenv("SPDLOG_LEVEL", "off", 1);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  (void)ModelsDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(ModelsDir() / "model.hdf5", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto converter = std::make_unique<vader::InferCoreVoiceConverter>(std::vector<uint8_t>{});
  converter->SetModelsDirectory(ModelsDir().string());
  try {
    (void)converter->GetModelMetadata("model.hdf5");
  } catch (const std::exception&) {
  }
  for (const char* key : {"", "Masculine"}) {
    try {
      vader::LoadModelOptions options;
      converter->LoadUnifiedModel("model.hdf5", key, nullptr, &options);
    } catch (const std::exception&) {
      continue;
    }
    try {
      std::vector<float> block(static_cast<size_t>(std::max(converter->GetInputFrequency(), 0) / 100 + 1), 0.25f);
      if (block.size() > 4800) block.resize(4800);
      converter->ProcessSamples(block);
    } catch (const std::exception&) {
    }
    break;
  }
  return 0;
}
