#pragma once
// The seven state models of the main window, created in the order they depend on each other
// and destroyed in reverse. Screens get them from here. UI thread only.
#include <functional>
#include <memory>
#include <string>

#include "apps/main_ui/models/activate_model.h"
#include "apps/main_ui/models/audio_devices_model.h"
#include "apps/main_ui/models/auto_update_model.h"
#include "apps/main_ui/models/feedback_model.h"
#include "apps/main_ui/models/notifications_model.h"
#include "apps/main_ui/models/synthesis_model.h"
#include "apps/main_ui/models/voice_personalisation_model.h"

namespace vader::ui {

class IWindowFacility;

struct AppModelsOptions {
  bool isAutoLaunched = false;
  bool restartRequired = false;
  // The UI's storage key (setupStorage); the box store must be initialised.
  std::string keyText;
  // The installation's group id; the registry value when empty.
  std::function<std::string()> readGroupId;
};

class AppModels {
 public:
  AppModels(ModelServices services, IWindowFacility& window, const AppModelsOptions& options);
  ~AppModels();
  AppModels(const AppModels&) = delete;
  AppModels& operator=(const AppModels&) = delete;

  // In creation order.
  std::unique_ptr<AutoUpdateModel> autoUpdate;
  std::unique_ptr<NotificationsModel> notifications;
  std::unique_ptr<FeedbackModel> feedback;
  std::unique_ptr<AudioDevicesModel> audioDevices;
  std::unique_ptr<VoicePersonalisationModel> voicePersonalisation;
  std::unique_ptr<SynthesisModel> synthesis;
  std::unique_ptr<ActivateModel> activate;
};

}  // namespace vader::ui
