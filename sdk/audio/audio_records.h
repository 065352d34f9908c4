#pragma once
// Records the audio engine hands to the SDK's other services (telemetry reads both; neither
// is changed by a reader).
#include <cstdint>
#include <string>

#include "sdk/core/enums.h"

namespace vader {

// One performance report of the engine. Percentiles are whole percent; a figure whose
// `*Available` flag is false could not be measured and reads 0.
struct SystemPerformanceInfo {
  int32_t durationMinutes = 0;
  int32_t totalFrameDrops = 0;              // microphone flow
  int32_t totalFrameDropsIncomingFlow = 0;  // speaker flow
  int32_t systemCpuP10 = 0;
  int32_t systemCpuP50 = 0;
  int32_t systemCpuP90 = 0;
  int32_t systemCpuP99 = 0;
  int32_t processCpuP10 = 0;
  int32_t processCpuP50 = 0;
  int32_t processCpuP90 = 0;
  int32_t processCpuP99 = 0;
  int32_t processMemoryMB = 0;
  bool systemCpuAvailable = false;
  bool processCpuAvailable = false;
  bool systemMemoryAvailable = false;
  bool processMemoryAvailable = false;
};

// A change of one application's audio session on a device.
struct AudioSessionDetails {
  std::string processName;
  AudioDeviceState state = AudioDeviceState::Inactive;
};

}  // namespace vader
