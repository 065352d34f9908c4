#pragma once
// Log forms of the native records, used as the data part of the models' log lines. The UI log
// is zipped into feedback uploads, so the activation key halves (user and workspace id), the
// workspace key and the identity-provider connection text appear masked.
#include "apps/main_ui/utils/log_text.h"
#include "apps/native_api/types.h"

namespace vader::ui {

LogMap toJson(const vader_api::ActivationEventData& data);
LogMap toJson(const vader_api::DeactivationEventData& data);
LogMap toJson(const vader_api::GroupInfoEventData& data);

}  // namespace vader::ui
