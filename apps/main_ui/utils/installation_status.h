#pragma once
// What the installer leaves for the UI: the group id ("InstallerId" in the machine key
// SOFTWARE\VaderCorp\Vader of the key store) and the one-shot file
// <machine data>/InstallationStatus/installationStatus.json, whose encrypted installation id
// is reported once as the telemetry event "InstallSuccessEvent" and then deleted.
#include <functional>
#include <optional>
#include <string>

#include "apps/main_ui/utils/box_store.h"

namespace vader::ui {

class Channel;
class Logger;

namespace RegistryUtils {
// The group id, or the empty text when there is no usable value (missing key or value, not a
// string, more than 2000 bytes as UTF-16 with its terminating NUL, more than 1000 characters
// before the first NUL). Never fails.
std::string getHklmValue();
}  // namespace RegistryUtils

// base64 -> 16-byte IV + AES-256-CBC ciphertext (PKCS#7) -> UTF-8 text, malformed sequences
// replaced. Throws std::runtime_error for bad base64, a short or misaligned ciphertext or a
// padding that does not check.
std::string decryptGroupId(const std::string& installationId, const BoxKey& key);

// Reports and deletes the installation-status file; the outcome only shows in the log. done
// runs when the check has ended (at once, or after the telemetry call's answer).
void checkInstallationStatus(const std::optional<BoxKey>& key, Channel& channel, Logger& log,
                             std::function<void()> done = {});

}  // namespace vader::ui
