#include "sdk/core/vader_sdk.h"

namespace vader {

AppInitParams ToAppInitParams(const InitParams& params) {
  AppInitParams app;
  app.env_type = params.env_type;
  app.config_dir = params.config_dir;
  app.model_dir = params.model_dir;
  app.devices_callback = params.devices_callback;
  app.activation_callback = params.activation_callback;
  app.deactivation_callback = params.deactivation_callback;
  app.heartbeat_callback = params.heartbeat_callback;
  app.feedback_callback = params.feedback_callback;
  app.audio_session_callback = params.audio_session_callback;
  app.voice_personalisation_callback = params.voice_personalisation_callback;
  return app;
}

}  // namespace vader
