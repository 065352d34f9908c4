#pragma once
// The converter engine as the engine service's pipeline: the factory the SDK passes to the
// engine service.
#include "sdk/audio/engine_service.h"

namespace vader {

// Makes ConverterEngine pipelines; empty when this build has no converter engine.
PipelineFactory ConverterEnginePipelines();

}  // namespace vader
