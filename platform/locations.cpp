/*
 * Resolves the suite's folders, names and settings, taking the environment first and a built-in
 * default or lookup second. Each variable passes through NonEmptyEnv, so one that is set but empty
 * counts as unset. Defaults build on one another: moving the user data folder moves the logs with
 * it, and moving the machine configuration folder moves the trust store, the unit records and the
 * update-domain file. Nothing is cached, so a change to the environment shows in the next call.
 * Only EnsureDir creates a folder; the path functions don't check that theirs exists.
 */
#include "platform/locations.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

namespace vader::platform {
namespace fs = std::filesystem;

namespace {

// The pointer refers into the environment itself, so callers copy or parse the text at once; a
// later setenv of the same variable may invalidate it.
const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// XDG base folder: the variable when it holds an absolute path, else home + fallback.
fs::path XdgDir(const char* var, const char* homeRelative) {
  // A relative value is ignored, as the XDG rules ask: it would name a different folder for each
  // working directory.
  if (const char* v = NonEmptyEnv(var); v != nullptr && v[0] == '/') return fs::path(v);
  return HomeDir() / homeRelative;
}

}  // namespace

fs::path HomeDir() {
  if (const char* h = NonEmptyEnv("HOME")) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  // With neither source, "/" still gives XdgDir a base to append to.
  return fs::path("/");
}

std::optional<std::string> CurrentUserName() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fixed size. An entry that doesn't
  // fit makes getpwuid_r fail, which ends in nullopt.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A uid without an entry is not an error to getpwuid_r: it returns 0 and leaves found null, so
  // both are tested.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || found->pw_name[0] == '\0')
    return std::nullopt;
  // pw_name points into buffer, which dies with this call, so the name is copied out.
  return std::string(found->pw_name);
}

fs::path MachineDataDir() {
  if (const char* v = NonEmptyEnv("VADER_MACHINE_DATA_DIR")) return fs::path(v);
  return fs::path("/var/lib/vadercorp");
}

fs::path MachineConfigDir() {
  if (const char* v = NonEmptyEnv("VADER_MACHINE_CONFIG_DIR")) return fs::path(v);
  return fs::path("/etc/vadercorp");
}

fs::path UserConfigDir() {
  if (const char* v = NonEmptyEnv("VADER_CONFIG_DIR")) return fs::path(v);
  return XdgDir("XDG_CONFIG_HOME", ".config") / "vadercorp";
}

fs::path UserDataDir() {
  if (const char* v = NonEmptyEnv("VADER_DATA_DIR")) return fs::path(v);
  return XdgDir("XDG_DATA_HOME", ".local/share") / "vadercorp";
}

fs::path UserLogDir() {
  if (const char* v = NonEmptyEnv("VADER_LOG_DIR")) return fs::path(v);
  return UserDataDir() / "logs";
}

fs::path UserRuntimeDir() {
  if (const char* v = NonEmptyEnv("VADER_RUNTIME_DIR")) return fs::path(v);
  if (const char* v = NonEmptyEnv("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') {
    return fs::path(v) / "vadercorp";
  }
  // /tmp is shared, so the effective uid keeps users apart: uid 1000 gets /tmp/vadercorp-1000.
  return fs::path("/tmp") / ("vadercorp-" + std::to_string(::geteuid()));
}

std::string SocketNamespace() {
  if (const char* v = NonEmptyEnv("VADER_SOCKET_NAMESPACE")) return v;
  return "vader";
}

std::string UserSocketNamespace(uid_t uid) { return SocketNamespace() + ".u" + std::to_string(uid); }

fs::path ServiceSocketDir() {
  if (const char* v = NonEmptyEnv("VADER_SERVICE_SOCKET_DIR")) return fs::path(v);
  return fs::path("/run/vadercorp");
}

std::optional<std::string> PortalUrlOverride() {
  if (const char* v = NonEmptyEnv("VADER_PORTAL_URL")) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> PortalApiKeyOverride() {
  if (const char* v = NonEmptyEnv("VADER_PORTAL_API_KEY")) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> UpdateDomain() {
  if (const char* v = NonEmptyEnv("VADER_UPDATE_DOMAIN")) return std::string(v);
  std::ifstream in(MachineConfigDir() / "update-domain");
  std::string line;
  // Only the first line counts: when it is blank the result is nullopt, even if a later line holds
  // text.
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) return std::nullopt;
  // For " example.org\r", first is 1 and last is 11, so 11 characters remain and the carriage
  // return of a CRLF file is gone.
  return line.substr(first, last - first + 1);
}

fs::path VirtualAudioDeviceDir() {
  if (const char* v = NonEmptyEnv("VADER_VAD_DIR")) return fs::path(v);
  return UserRuntimeDir() / "vad";
}

fs::path ExecutablePath() {
  std::error_code ec;
  // The kernel maintains this link, so the result depends neither on argv[0] nor on PATH.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
}

fs::path InstallDir() {
  if (const char* v = NonEmptyEnv("VADER_INSTALL_DIR")) {
    // Absolute: a companion is started with this folder as its working folder, and a
    // relative program path would then be looked up from there.
    std::error_code ec;
    // absolute only puts the current folder in front; it neither resolves links nor needs the
    // folder to exist. If the current folder can't be read, the value is used as given.
    fs::path dir = fs::absolute(v, ec);
    return ec ? fs::path(v) : dir;
  }
  const fs::path exe = ExecutablePath();
  if (!exe.has_parent_path()) return {};
  return exe.parent_path();
}

std::string CredentialStoreChoice() {
  const char* v = NonEmptyEnv("VADER_CREDENTIAL_STORE");
  return v != nullptr ? v : "";
}

bool UserDataDirOverridden() { return NonEmptyEnv("VADER_DATA_DIR") != nullptr; }

fs::path CodeSigningCaFile() {
  if (const char* v = NonEmptyEnv("VADER_CODE_SIGNING_CA")) return fs::path(v);
  return MachineConfigDir() / "code-signing-ca.pem";
}

std::string InstallerPublisher() {
  const char* v = NonEmptyEnv("VADER_INSTALLER_PUBLISHER");
  return v != nullptr ? v : "VaderCorp";
}

std::string ServiceControlChoice() {
  const char* v = NonEmptyEnv("VADER_SERVICE_CONTROL");
  return v != nullptr ? v : "";
}

fs::path ServiceUnitsDir() {
  if (const char* v = NonEmptyEnv("VADER_SERVICE_UNITS_DIR")) return fs::path(v);
  return MachineConfigDir() / "units";
}

std::string SessionSourceChoice() {
  const char* v = NonEmptyEnv("VADER_SESSION_SOURCE");
  return v != nullptr ? v : "";
}

std::optional<std::chrono::milliseconds> UpdateTimingOverride(const std::string& name) {
  const std::string var = "VADER_UPDATE_" + name + "_MS";
  const char* text = NonEmptyEnv(var.c_str());
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  // end must have reached the terminator, so "50ms" is rejected as a whole and not read as 50.
  // Zero is accepted.
  if (end == nullptr || *end != '\0' || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::optional<std::string> UiStorageKeyOverride() {
  if (const char* v = NonEmptyEnv("VADER_UI_STORAGE_KEY")) return std::string(v);
  return std::nullopt;
}

std::optional<pid_t> StarterProcessId() {
  const char* text = NonEmptyEnv(kStarterPidVariable);
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but doesn't clear it on success, so an older error would
  // otherwise reject a good id.
  errno = 0;
  const long long pid = std::strtoll(text, &end, 10);
  // The range is checked while the value is still a long long, because the cast to pid_t could
  // turn a larger number into some other process's id.
  if (errno != 0 || end == nullptr || *end != '\0' || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

bool EnsureDir(const fs::path& dir, bool ownerOnly) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories returns false for a folder that already exists, so success is judged by ec
  // and by what is now at the path.
  if (ec || !fs::is_directory(dir, ec)) return false;
  // chmod is not subject to the umask and also tightens a folder that already existed. Parents
  // created above it keep their default mode.
  if (ownerOnly && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace vader::platform
