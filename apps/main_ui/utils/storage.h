#pragma once
// The store's set-up and the UI's storage key. The key is never part of the code: it is a
// setting, read from VADER_UI_STORAGE_KEY (tests) or from the machine configuration file
// "ui-storage-key" (platform::MachineConfigDir, readable by every user, written by the
// installation). It is 44 characters of base64 (either alphabet: url-safe or standard) for
// the 32 bytes of an AES-256 key; the installer encrypts the installation id with the same key.
#include <optional>
#include <string>
#include <string_view>

#include "apps/main_ui/utils/box_store.h"

namespace vader::ui {

// The key text from the setting; none when it is not set.
std::optional<std::string> storageKeyText();
// The 32 key bytes of a 44-character base64url or standard base64 text; none for any other
// text.
std::optional<BoxKey> decodeStorageKey(std::string_view text);

// Creates the storage folder (PathError / std::filesystem_error when it cannot), points the
// box store at it and returns the key text (none when the setting is missing).
std::optional<std::string> setupStorage();

}  // namespace vader::ui
