#pragma once
// Per-engine state that every operator of that engine receives.
#include <cstdint>
#include <string>
#include <vector>

#include "infer_core/allocation_pool.h"

namespace vader {

struct InferenceContext {
  AllocationPool pool;
  std::string modelPath;             // container being (or last) loaded
  std::vector<uint8_t> privateKey;   // DER private key for encrypted model blobs
  int32_t provider = 0;              // ExecutionProvider code
  int32_t numThreads = 1;
  std::vector<float> speakerEmbedding;
  uint64_t inFs = 8000;
  uint64_t outFs = 8000;
};

}  // namespace vader
