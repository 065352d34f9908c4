/*
 * Copies the fields of three native event records by hand into key-value maps, one overload per
 * record type, and masks certain values while the map is built, so the raw text of those never
 * reaches the caller.
 */
#include "apps/main_ui/channel/log_forms.h"

namespace vader::ui {

// A field added to the record stays out of the log until it is listed here. One that holds an id
// or a key has to pass through maskId or maskSecret at this point.
LogMap toJson(const vader_api::ActivationEventData& d) {
  return {
      {"success", d.success},
      {"existingSession", d.existingSession},
      {"userDisabled", d.userDisabled},
      {"machine", d.machineName},
      {"prefMicId", d.prefMicId},
      {"prefSpkId", d.prefSpkId},
      {"user_id", maskId(d.userId)},
      {"workspace_id", maskSecret(d.workspaceId)},
      {"product_type", enumText(d.productType)},
      {"voice_type", enumText(d.voiceType)},
      {"synth_enabled", d.synthEnabled},
      {"synth_toggle", d.synthToggle},
      {"inc_synth_enabled", d.incSynthEnabled},
      {"inc_synth_toggle", d.incSynthToggle},
      {"feedback_enabled", d.feedbackEnabled},
      {"is_vader_device_found", d.isVaderDeviceFound},
      {"is_widget_enabled", d.isWidgetEnabled},
      {"is_widget_closeable", d.isWidgetCloseable},
      {"model_type", enumText(d.modelType)},
  };
}

LogMap toJson(const vader_api::DeactivationEventData& d) {
  return {
      {"success", d.success},
      {"loginExpired", d.loginExpired},
      {"userDisabled", d.userDisabled},
      {"userNotFound", d.userNotFound},
      {"reason", d.reason},
  };
}

// The group id stays readable, so log lines about the same group can still be matched.
LogMap toJson(const vader_api::GroupInfoEventData& d) {
  return {
      {"groupId", d.groupId},
      {"userProfileType", enumName(d.userProfileType)},
      {"isInstallerIdValid", d.isInstallerIdValid},
      {"activationMechanism", enumName(d.activationMechanism)},
      {"workspaceKey", maskSecret(d.workspaceKey)},
      {"idpConnectionString", maskSecret(d.idpConnectionString)},
  };
}

}  // namespace vader::ui
