/*
 * Defines the shared entry and file names in one place, so that code using them reads the same
 * strings.
 */
#include "sdk/core/constants.h"

namespace vader {

const std::string ConfigurationDataEntryName = "Vader Configuration Data";
const std::string SafeStorageEntryName = "Vader Safe Storage";
const std::string PreferencesFileName = "preferences.json";
const std::string LegacyAtEntryName = "queltv3.at";
const std::string LegacyNcEntryName = "queltv3.nc";

}  // namespace vader
