/*
 * Reads what the installer left behind: a group id from the machine key store, and a one-shot
 * status file that is reported by telemetry and then deleted. checkInstallationStatus drives the
 * second part: it finds the file, reads it through readStatusFile, decrypts its id with
 * decryptGroupId, builds the event's JSON text and hands it to the channel. Helpers signal trouble
 * by throwing; the check turns that into a log line and still calls done. The file is removed only
 * after the channel has answered true, so any earlier failure leaves it for a later check.
 */
#include "apps/main_ui/utils/installation_status.h"

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/log_text.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/utils/paths.h"
#include "platform/files.h"
#include "platform/key_store.h"

namespace vader::ui {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace RegistryUtils {

// Each failure, thrown or returned, ends as the empty text, so a caller can't tell a missing value
// from an unusable one.
std::string getHklmValue() {
  try {
    const std::string subKey = "SOFTWARE\\VaderCorp\\Vader";
    // A key that does not exist is no value; opening it would try to create it.
    const fs::path root = platform::KeyStore::RootFolder(platform::KeyRoot::kLocalMachine);
    std::error_code ec;
    // This path mirrors subKey as folders plus ".json", so the two must change together. With ec,
    // a lookup error counts as "no such file" instead of throwing.
    if (!fs::is_regular_file(root / "SOFTWARE" / "VaderCorp" / "Vader.json", ec)) return {};
    platform::KeyStore key(platform::KeyRoot::kLocalMachine, subKey, platform::kKeyRead);
    if (!key.IsOpen()) return {};
    std::string value;
    if (!key.GetStringValue("InstallerId", value)) return {};
    // The registry's limits apply to the value's UTF-16 form, stored with its NUL.
    const QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    // Two bytes per UTF-16 unit, plus the NUL: 999 units make 2000 bytes and pass, 1000 units make
    // 2002 and are refused.
    if ((text.size() + 1) * 2 > 2000) return {};
    // The size test above covers the whole value, but only the part before the first NUL is
    // returned: "ab", NUL, "cd" gives "ab".
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    const QString upToNul = nul < 0 ? text : text.left(nul);
    if (upToNul.size() > 1000) return {};
    return upToNul.toStdString();
  } catch (...) {
    return {};
  }
}

}  // namespace RegistryUtils

// Works in strict order: key length, base64, ciphertext length, then decryption. The earlier
// checks protect the later pointer arithmetic and the cipher calls, which get no length for the
// key or the IV.
std::string decryptGroupId(const std::string& installationId, const BoxKey& key) {
  if (key.size() != 32) throw std::runtime_error("The storage key is not 32 bytes");
  // Without the abort option Qt skips characters outside the base64 alphabet, and damaged text
  // would go on to decryption as different bytes.
  auto decoded = QByteArray::fromBase64Encoding(
      QByteArray::fromStdString(installationId), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw std::runtime_error("Invalid base64 text");
  const QByteArray& bytes = decoded.decoded;
  // The smallest accepted input is 32 bytes, the IV and one 16-byte block. 40 bytes leave 24 after
  // the IV, which is no multiple of 16, and are refused.
  if (bytes.size() < 17 || (bytes.size() - 16) % 16 != 0) {
    throw std::runtime_error("Invalid ciphertext length " + std::to_string(bytes.size()));
  }
  const auto* iv = reinterpret_cast<const unsigned char*>(bytes.constData());
  const auto* cipher = iv + 16;
  const int cipherSize = static_cast<int>(bytes.size() - 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // One spare block, because the cipher library may write up to a block more than its input length
  // during an update.
  std::string plain(static_cast<size_t>(cipherSize) + 16, '\0');
  int len = 0, total = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, cipher, cipherSize) != 1) {
    throw std::runtime_error("Decryption failed");
  }
  total = len;
  // The update call holds back the last block, since its padding must be checked first. For 32
  // bytes of ciphertext it yields 16 bytes, and this call adds 0 to 15 more behind them, hence out
  // + total.
  if (EVP_DecryptFinal_ex(ctx.get(), out + total, &len) != 1) {
    throw std::runtime_error("Decryption failed: bad padding");
  }
  total += len;
  plain.resize(static_cast<size_t>(total));
  // The round trip through QString is what replaces malformed UTF-8; returning plain directly
  // would pass such bytes on.
  return QString::fromUtf8(plain.data(), static_cast<qsizetype>(plain.size())).toStdString();
}

namespace {

constexpr const char* kTag = "InstallationStatus:";

// The file holds a time and one encrypted id, well under 1 KiB; it is read on the UI thread,
// so anything much larger is refused rather than read whole.
constexpr int64_t kMaxStatusBytes = 64 * 1024;

// error must be an errno value, as the generic category turns it into text.
[[noreturn]] void throwFileError(const std::string& what, const fs::path& file, int error) {
  throw std::runtime_error(what + " " + file.string() + ": " + std::generic_category().message(error));
}

// The folder is writable by every user: what lies there is read only when it is a regular
// file of root's or this user's, opened without following a link and without waiting on a
// FIFO, and only up to the bound.
std::string readStatusFile(const fs::path& file) {
  int error = 0;
  const platform::UniqueFd fd = platform::OpenReadOnlyNoFollow(file, /*nonBlocking=*/true, &error);
  if (!fd) throwFileError("Cannot open", file, error);
  // Type and owner are taken from the open descriptor, not the path, so they describe the very
  // file that is read below even if the path is replaced meanwhile.
  const auto status = platform::StatusOf(fd.Get(), &error);
  if (!status) throwFileError("Cannot read the status of", file, error);
  if (!status->regular) throw std::runtime_error(file.string() + " is not a regular file");
  if (status->owner != 0 && status->owner != platform::EffectiveUserId()) {
    throw std::runtime_error(file.string() + " belongs to another user");
  }
  std::string text;
  char buffer[4096];
  while (true) {
    // The offset is the amount read so far, so a short read simply continues where it stopped;
    // only 0 means the end.
    const long n = platform::ReadAt(fd.Get(), buffer, sizeof buffer, static_cast<int64_t>(text.size()), &error);
    if (n < 0) throwFileError("Cannot read", file, error);
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each piece, so the text can pass the bound by at most one buffer before it is
    // refused. Exactly 65536 bytes are still accepted.
    if (static_cast<int64_t>(text.size()) > kMaxStatusBytes) {
      throw std::runtime_error(file.string() + " is larger than " + std::to_string(kMaxStatusBytes) + " bytes");
    }
  }
}

std::string ErrorText(const NativeApiError& e) {
  std::string text = "NativeApiError(" + e.code;
  if (e.message) text += ", " + *e.message;
  return text + ")";
}

}  // namespace

// Each path ends in one call of finish, and a new early return must keep that. The channel's
// callback holds log by reference, so the logger has to outlive the answer.
void checkInstallationStatus(const std::optional<BoxKey>& key, Channel& channel, Logger& log,
                             std::function<void()> done) {
  // Holds its own copy of done, because the channel may answer after this function has returned.
  auto finish = [done] {
    if (done) done();
  };
  std::string folder;
  try {
    folder = getAllUsersDirectory();
  } catch (const std::exception& e) {
    log.error(std::string(kTag) + " Error while processing installation status: " + e.what());
    return finish();
  }
  log.info(std::string(kTag) + " AllUsersDirectory - " + folder);
  const fs::path file = fs::path(folder) / "InstallationStatus" / "installationStatus.json";
  std::error_code ec;
  // No file is the normal case after the first report and ends without an error line. The key is
  // tested only afterwards, so a missing key is logged only when there is something to decrypt.
  if (!fs::exists(file, ec)) return finish();
  log.info(std::string(kTag) + " Installation status file has been found - installationStatus.json");
  if (!key) {
    log.error(std::string(kTag) + " Failed to get storage key.");
    return finish();
  }
  auto fail = [&log](const std::string& why) {
    log.error(std::string(kTag) + " Error while processing installation status: " + why);
  };
  std::string attributes;
  try {
    const json status = json::parse(readStatusFile(file));
    if (!status.is_object()) throw std::runtime_error("The status is not a JSON object");
    // The time is passed on with whatever JSON type it has, and becomes null when absent. status
    // is const, where [] on a missing key is undefined, so contains has to come first.
    const json time = status.contains("installationTime") ? status["installationTime"] : json();
    if (!status.contains("installationId") || !status["installationId"].is_string()) {
      throw std::runtime_error("installationId is missing or not a text");
    }
    const std::string id = decryptGroupId(status["installationId"].get<std::string>(), *key);
    json event;
    event["EventType"] = "InstallerEvent";
    // substr(1) drops the leading "k" of the member name: "kProd" is sent as "Prod".
    event["AppEnvironment"] = enumName(Constants::thisAppEnvironment).substr(1);
    event["InstallationId"] = id;
    event["InstallationTime"] = time;
    // With the replace handler, invalid UTF-8 in a string is written as the replacement character;
    // the default handler would throw.
    attributes = event.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    fail(e.what());
    return finish();
  }
  // The callback copies file, attributes and the two lambdas, since the locals are gone if the
  // answer comes later. An error or a false answer returns before the removal.
  channel.sendTelemetryEvent(
      "InstallSuccessEvent", attributes,
      [&log, file, attributes, fail, finish](ErrorOr<bool> sent) {
        if (sent.has_error()) {
          fail(ErrorText(sent.error()));
          return finish();
        }
        if (!sent.value()) {
          log.error(std::string(kTag) + " Telemetry event sending failed.");
          return finish();
        }
        log.info(std::string(kTag) + " InstallSuccessEvent has been sent. Event body: " +
                 attributes);
        std::error_code rc;
        // A file that has already vanished is no error here: remove returns false, rc stays clear
        // and the check goes on.
        fs::remove(file, rc);
        if (rc) {
          log.error(std::string(kTag) + " File deletion failed due to file system error: " +
                    rc.message());
          return finish();
        }
        if (fs::exists(file, rc)) {
          log.warning(std::string(kTag) + " Installation status file was not deleted.");
        } else {
          log.info(std::string(kTag) + " Installation status file successfully deleted.");
        }
        finish();
      });
}

}  // namespace vader::ui
