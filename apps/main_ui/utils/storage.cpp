/*
 * Gets the UI's storage ready and reads its key. setupStorage creates the folder, hands it to the
 * box store and returns the text from storageKeyText. Turning that text into bytes is a separate
 * step, decodeStorageKey, so a malformed key does not show up during set-up.
 */
#include "apps/main_ui/utils/storage.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QByteArray>

#include "apps/main_ui/utils/paths.h"
#include "platform/locations.h"

namespace vader::ui {

namespace {

std::string Trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> storageKeyText() {
  // A set override ends the search: the file is then not opened.
  if (const auto v = platform::UiStorageKeyOverride()) return Trimmed(*v);
  std::ifstream in(platform::MachineConfigDir() / "ui-storage-key");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string key = Trimmed(text.str());
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<BoxKey> decodeStorageKey(std::string_view text) {
  if (text.size() != 44) return std::nullopt;
  const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
  // A key written with a standard base64 tool ("openssl rand -base64 32") is the same key.
  for (const auto alphabet : {QByteArray::Base64UrlEncoding, QByteArray::Base64Encoding}) {
    // The abort flag makes a character of the other alphabet fail the attempt instead of being
    // skipped, so the loop moves on. The size test is needed too: 44 characters give 33 bytes
    // without padding, 32 with one "=" and 31 with two.
    auto result = QByteArray::fromBase64Encoding(bytes, alphabet | QByteArray::AbortOnBase64DecodingErrors);
    if (result && result.decoded.size() == 32) return BoxKey(result.decoded.begin(), result.decoded.end());
  }
  return std::nullopt;
}

std::optional<std::string> setupStorage() {
  const std::filesystem::path folder = getStorageDirectory();
  // An existing folder is no error here, so later starts pass through the same path.
  std::filesystem::create_directories(folder);
  BoxStore::instance().init(folder);
  return storageKeyText();
}

}  // namespace vader::ui
