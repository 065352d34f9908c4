#pragma once
// The app's environment, version texts and product mode. UI thread only.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "apps/native_api/types.h"

namespace vader::ui {

// Display texts of the environments, in this order: Dev, Staging, Uat, Prod.
struct AppEnvironmentMapper {
  std::string_view text;
  vader_api::AppEnvironment environment;

  static const AppEnvironmentMapper Dev;
  static const AppEnvironmentMapper Staging;
  static const AppEnvironmentMapper Uat;
  static const AppEnvironmentMapper Prod;
  static const std::array<AppEnvironmentMapper, 4>& members();

  // The first member whose text equals name, ignoring case; none: Staging.
  static const AppEnvironmentMapper& fromString(std::string_view name);
  // The first member of that environment; none: Staging.
  static const AppEnvironmentMapper& fromEnum(vader_api::AppEnvironment environment);
  bool operator==(const AppEnvironmentMapper& o) const { return environment == o.environment; }
};

struct Constants {
  static vader_api::AppEnvironment thisAppEnvironment;  // kStaging until initAppEnvironment
  static std::optional<std::string> appVersion;
  static std::optional<std::string> modelVersion;
  static bool isATMode;

  // The environment name this build was made for (a build setting, "prod" when delivered).
  static std::string_view buildEnvironmentName();
  // thisAppEnvironment from buildEnvironmentName(), appVersion = version.
  static void initAppEnvironment(const std::string& version);
  static void initAppEnvironment(const std::string& version, std::string_view environmentName);
  // Display text of thisAppEnvironment ("Prod").
  static std::string thisAppEnvironmentStr();
  // Tests only: back to the initial values.
  static void reset();
};

}  // namespace vader::ui
