/*
 * Formats a native channel error for logging; code "io" without a message gives
 * NativeApiError(io).
 */
#include "apps/main_ui/models/change_notifier.h"

namespace vader::ui {

std::string nativeErrorText(const vader_api::NativeApiError& error) {
  std::string text = "NativeApiError(" + error.code;
  if (error.message) text += ", " + *error.message;
  return text + ")";
}

}  // namespace vader::ui
