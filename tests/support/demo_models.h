#pragma once
// The demonstration model folder that scripts/run and the end-to-end tests hand to the SDK, made
// from the generated fixtures (VADER_TEST_FIXTURES_DIR). Every conversion model applies one known
// transform: the input delayed by kModelDelay samples, polarity flipped and halved (-0.5 x), so
// converted audio is told apart from audio passed through, by ear or by correlation.
#include <filesystem>

#include "tests/support/model_fixtures.h"

namespace vader::test {

// The file names the SDK's model discovery picks (one of each kind) and their voice keys.
inline constexpr const char* kDemoAccentModel = "AT4.2.BASE.US.ONNX.hdf5";
inline constexpr const char* kDemoOutboundNcModel = "OB-NC1.0.ONNX.hdf5";
inline constexpr const char* kDemoInboundNcModel = "IB-NC1.0.ONNX.hdf5";
inline constexpr const char* kDemoExtractor = "wav2identity1.0.hdf5";

inline void WriteDemoModels(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  WriteConverter(dir / kDemoAccentModel, {.keys = {"Masculine", "Feminine"}, .model = "vc_delay_flip"});
  WriteConverter(dir / kDemoOutboundNcModel, {.keys = {"snc_model"}, .model = "vc_delay_flip"});
  WriteConverter(dir / kDemoInboundNcModel, {.keys = {"snc_model"}, .model = "vc_delay_flip"});
  WriteExtractor(dir / kDemoExtractor);
}

}  // namespace vader::test
