#pragma once
// Records the audio engine hands to the SDK's other services (telemetry reads both; neither
// is changed by a reader): SystemPerformanceInfo (perf_sampler.h) and AudioSessionDetails
// (device_manager.h). One definition each.
#include "sdk/audio/device_manager.h"
#include "sdk/audio/perf_sampler.h"
