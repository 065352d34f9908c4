#include "sdk/net/net_settings.h"

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/locations.h"

namespace vader {

namespace {

constexpr size_t kSaltLength = 19;

bool ValidSalt(const std::string& s) {
  if (s.size() != kSaltLength) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::optional<std::string> OptionalString(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  auto v = it->get<std::string>();
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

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
  static struct stat cachedStat {};
  const auto path = NetSettingsPath();
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  std::lock_guard lock(mutex);
  if (cached && cachedPath == path.string() &&
      (exists ? (st.st_ino == cachedStat.st_ino && st.st_size == cachedStat.st_size &&
                 st.st_mtim.tv_sec == cachedStat.st_mtim.tv_sec && st.st_mtim.tv_nsec == cachedStat.st_mtim.tv_nsec)
              : cachedStat.st_ino == 0)) {
    return *cached;
  }
  cached = ReadNetSettings(path);
  cachedPath = path.string();
  cachedStat = {};
  if (exists) cachedStat = st;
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
      if (const auto a = it->find("autoDetect"); a != it->end()) proxy.autoDetect = a->get<bool>();
      proxy.autoConfigUrl = OptionalString(*it, "autoConfigUrl");
      proxy.proxy = OptionalString(*it, "proxy");
      proxy.proxyBypass = OptionalString(*it, "bypass");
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
