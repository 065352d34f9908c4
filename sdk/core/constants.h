#pragma once
// Names shared by the agent account's stored entries and files.
#include <string>

namespace vader {

extern const std::string ConfigurationDataEntryName;  // "Vader Configuration Data"
extern const std::string SafeStorageEntryName;        // "Vader Safe Storage"
extern const std::string PreferencesFileName;         // "preferences.json"
extern const std::string LegacyAtEntryName;           // "queltv3.at"
extern const std::string LegacyNcEntryName;           // "queltv3.nc"

}  // namespace vader
