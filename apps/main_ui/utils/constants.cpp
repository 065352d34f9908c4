/*
 * Holds process-wide settings: which environment the app runs in, its version texts and a mode
 * flag. initAppEnvironment turns the build's environment name into an enum value through the
 * AppEnvironmentMapper table, and thisAppEnvironmentStr goes back from the enum to the display
 * text. Until that call the environment is Staging and no version is set.
 */
#include "apps/main_ui/utils/constants.h"

#include <cctype>

#ifndef VADER_APP_ENVIRONMENT_NAME
// Used when the build defines no name; "prod" matches the text "Prod" because case is ignored.
#define VADER_APP_ENVIRONMENT_NAME "prod"
#endif

namespace vader::ui {

using vader_api::AppEnvironment;

const AppEnvironmentMapper AppEnvironmentMapper::Dev{"Dev", AppEnvironment::kDev};
const AppEnvironmentMapper AppEnvironmentMapper::Staging{"Staging", AppEnvironment::kStaging};
const AppEnvironmentMapper AppEnvironmentMapper::Uat{"Uat", AppEnvironment::kUat};
const AppEnvironmentMapper AppEnvironmentMapper::Prod{"Prod", AppEnvironment::kProd};

const std::array<AppEnvironmentMapper, 4>& AppEnvironmentMapper::members() {
  // The order is relied on: both lookups fall back to index 1, which has to remain Staging.
  static const std::array<AppEnvironmentMapper, 4> all{Dev, Staging, Uat, Prod};
  return all;
}

namespace {
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
}  // namespace

const AppEnvironmentMapper& AppEnvironmentMapper::fromString(std::string_view name) {
  for (const auto& m : members()) {
    if (EqualNoCase(m.text, name)) return m;
  }
  // An unknown name such as "test" ends here without an error.
  return members()[1];
}

const AppEnvironmentMapper& AppEnvironmentMapper::fromEnum(AppEnvironment environment) {
  for (const auto& m : members()) {
    if (m.environment == environment) return m;
  }
  return members()[1];
}

AppEnvironment Constants::thisAppEnvironment = AppEnvironment::kStaging;
std::optional<std::string> Constants::appVersion;
std::optional<std::string> Constants::modelVersion;
bool Constants::isATMode = false;

std::string_view Constants::buildEnvironmentName() { return VADER_APP_ENVIRONMENT_NAME; }

void Constants::initAppEnvironment(const std::string& version) {
  initAppEnvironment(version, buildEnvironmentName());
}

// Leaves modelVersion and isATMode as they are.
void Constants::initAppEnvironment(const std::string& version, std::string_view environmentName) {
  thisAppEnvironment = AppEnvironmentMapper::fromString(environmentName).environment;
  appVersion = version;
}

std::string Constants::thisAppEnvironmentStr() {
  return std::string(AppEnvironmentMapper::fromEnum(thisAppEnvironment).text);
}

void Constants::reset() {
  thisAppEnvironment = AppEnvironment::kStaging;
  appVersion.reset();
  modelVersion.reset();
  isATMode = false;
}

}  // namespace vader::ui
