#pragma once
// Process-wide ONNX Runtime objects shared by every runtime operator: the environment, the
// CPU memory description and the session-option sets of the three provider paths. They
// are created once and deliberately never destroyed, because sessions live in operators
// whose destruction order at process exit is not ours to choose.
#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vader::ort {

// Which session-option set a load picked, and which one really runs the session.
enum class OptionsPath { Cpu, DirectML, OpenVino };

const char* optionsPathName(OptionsPath path);

// Checks once that the loaded runtime offers the API table this build was compiled for;
// throws std::runtime_error when it does not.
void requireApi();

// The shared environment (warning level, log id "ONNXRuntimeModel").
Ort::Env& sharedEnv();

// Arena allocator, default memory type; used for every tensor over existing memory.
const Ort::MemoryInfo& cpuMemoryInfo();

// The path a provider name selects, compared exactly: "DIRECTML", "OPENVINO", else CPU.
OptionsPath pickOptionsPath(const std::string& providerName);

struct SessionResult {
  std::unique_ptr<Ort::Session> session;
  OptionsPath picked = OptionsPath::Cpu;     // chosen by the provider name
  OptionsPath effective = OptionsPath::Cpu;  // CPU when the picked provider is not in this build
};

// Creates a session from model bytes in memory on the options of the path that
// providerName selects. A provider missing from this build of the runtime falls back to
// the CPU options with one warning per provider and process. The CPU options take
// numThreads on every call; setting it and creating the session are one locked step.
SessionResult createSession(const std::string& providerName, int numThreads, const void* modelData,
                            std::size_t modelSize);

}  // namespace vader::ort
