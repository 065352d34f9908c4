/*
 * Wires the models together by reference: notifications serve feedback and audio devices, and
 * audio devices serve voice personalisation and synthesis. Activation is built last because it
 * takes synthesis and voice personalisation, and it reaches the update model through two hooks.
 */
#include "apps/main_ui/app/app_models.h"

namespace vader::ui {

AppModels::AppModels(ModelServices services, IWindowFacility& window, const AppModelsOptions& options) {
  autoUpdate = std::make_unique<AutoUpdateModel>(options.isAutoLaunched, options.restartRequired,
                                                 options.keyText, services.scheduler, services.channel,
                                                 services.ipc, window);
  notifications = std::make_unique<NotificationsModel>(services.scheduler);
  feedback = std::make_unique<FeedbackModel>(services, *notifications);
  audioDevices = std::make_unique<AudioDevicesModel>(services, *notifications);
  voicePersonalisation = std::make_unique<VoicePersonalisationModel>(services, *audioDevices);
  synthesis = std::make_unique<SynthesisModel>(services, *audioDevices);
  // The hooks capture this bare pointer, which stays valid because activate is destroyed before
  // autoUpdate.
  AutoUpdateModel* update = autoUpdate.get();
  activate = std::make_unique<ActivateModel>(
      services, *synthesis,
      AutoUpdateHooks{[update] { update->onActivated(); }, [update] { update->onDeActivated(); }},
      *voicePersonalisation, options.readGroupId);
}

AppModels::~AppModels() {
  // Reverse creation order; the activation model first, as it refers to the others.
  activate.reset();
  synthesis.reset();
  voicePersonalisation.reset();
  audioDevices.reset();
  feedback.reset();
  notifications.reset();
  autoUpdate.reset();
}

}  // namespace vader::ui
