/*
 * Reads the settings file into a NetSettings that starts from defaults, and keeps the last result
 * for the whole process. Each load compares the file's path and stamp with those of the cached
 * result, so an edit takes effect on the next call without a restart. DefaultSslOptions goes
 * through the same cache.
 */
#include "sdk/net/net_settings.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/locations.h"
#include "sdk/core/json_read.h"

namespace vader {

namespace {

constexpr size_t kSaltLength = 19;

bool ValidSalt(const std::string& s) {
  if (s.size() != kSaltLength) return false;
  for (unsigned char c : s) {
    // Allows space (0x20) to tilde (0x7e). The bytes of a non-ASCII UTF-8 character are 0x80 or
    // more, so they fail.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// An absent, null or empty text is no setting.
std::optional<std::string> OptionalString(const nlohmann::json& j, const char* key) {
  std::optional<std::string> v;
  json_read::Read(j, key, v);
  if (v && v->empty()) v.reset();
  return v;
}

}  // namespace

// Messages stored under this salt need it to be read back, so changing it strands them wherever
// the settings file gives no other.
const std::string& DefaultQueueScrambleSalt() {
  static const std::string salt = "q7#Lm2@Vx9!Rd4$Tk8%";
  return salt;
}

std::filesystem::path NetSettingsPath() { return platform::UserConfigDir() / "network_settings.json"; }

namespace {

NetSettings ReadNetSettings(const std::filesystem::path& path);

}  // namespace

NetSettings LoadNetSettings() {
  // Read on every request: a stat decides whether the file changed since the last read.
  static std::mutex mutex;
  static std::optional<NetSettings> cached;
  static std::string cachedPath;
  static std::optional<platform::FileStamp> cachedStamp;  // nullopt: the file was missing
  const auto path = NetSettingsPath();
  // Taken before the file is read: if the file is written in between, the older stamp is cached
  // with the newer content, and the next call just reads again.
  const auto stamp = platform::ReadFileStamp(path);
  std::lock_guard lock(mutex);
  if (cached && cachedPath == path.string() && stamp == cachedStamp) return *cached;
  // Defaults from a failed read are cached too, so a broken file is parsed and logged once per
  // change.
  cached = ReadNetSettings(path);
  cachedPath = path.string();
  cachedStamp = stamp;
  return *cached;
}

http::SslOptions DefaultSslOptions() { return http::SslOptions{true, true, LoadNetSettings().caBundle}; }

namespace {

NetSettings ReadNetSettings(const std::filesystem::path& path) {
  NetSettings settings;
  settings.queueScrambleSalt = DefaultQueueScrambleSalt();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return settings;
  try {
    std::ifstream in(path);
    const auto j = nlohmann::json::parse(in);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    if (const auto it = j.find("proxy"); it != j.end() && it->is_object()) {
      platform::ProxyConfig proxy;
      // A value that is not a boolean throws to the handler below, before settings.proxy is
      // assigned, so a half-read proxy entry is never used.
      if (const auto a = it->find("autoDetect"); a != it->end()) proxy.autoDetect = a->get<bool>();
      proxy.autoConfigUrl = OptionalString(*it, "autoConfigUrl");
      proxy.proxy = OptionalString(*it, "proxy");
      proxy.proxyBypass = OptionalString(*it, "bypass");
      // Even an empty object counts as a setting and replaces the system's configuration.
      settings.proxy = proxy;
    }
    if (auto ca = OptionalString(j, "caBundle")) settings.caBundle = *ca;
    if (auto salt = OptionalString(j, "queueScrambleSalt")) {
      if (ValidSalt(*salt)) {
        settings.queueScrambleSalt = *salt;
      } else {
        spdlog::error("NetSettings: queueScrambleSalt must be {} printable ASCII characters; using the default",
                      kSaltLength);
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("NetSettings: Failed to read {}: {}", path.string(), e.what());
  }
  return settings;
}

}  // namespace

}  // namespace vader
