#pragma once
// The converter engine as the engine service's pipeline: the factory the SDK passes to the
// engine service.
#include "platform/pulse_client.h"
#include "sdk/audio/engine_service.h"

namespace vader {

// Makes ConverterEngine pipelines on the sound server `connector` leads to; empty when this
// build has no converter engine.
PipelineFactory ConverterEnginePipelines(platform::PulseConnector connector);

}  // namespace vader
