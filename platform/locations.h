#pragma once
// Machine-wide and per-user locations of the suite. Each one has a VADER_* environment
// override so that tests run hermetically and in parallel; every VADER_* variable is read
// here and nowhere else.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vader::platform {

// Machine-wide program data (ProgramData on the original platform).
// Override: VADER_MACHINE_DATA_DIR; default "/var/lib/vadercorp".
std::filesystem::path MachineDataDir();

// Machine-wide configuration (the machine key store, the code-signing trust store): root-owned,
// readable by every user. Override: VADER_MACHINE_CONFIG_DIR; default "/etc/vadercorp".
std::filesystem::path MachineConfigDir();

// Per-user configuration folder. Override: VADER_CONFIG_DIR; default $XDG_CONFIG_HOME/vadercorp.
std::filesystem::path UserConfigDir();

// Per-user data folder (AppData). Override: VADER_DATA_DIR; default $XDG_DATA_HOME/vadercorp.
std::filesystem::path UserDataDir();

// Per-user log folder. Override: VADER_LOG_DIR; default <UserDataDir>/logs.
std::filesystem::path UserLogDir();

// Per-user runtime folder for sockets, FIFOs and locks.
// Override: VADER_RUNTIME_DIR; default $XDG_RUNTIME_DIR/vadercorp, else /tmp/vadercorp-<uid>.
std::filesystem::path UserRuntimeDir();

// Prefix of abstract socket names, so parallel test runs never meet.
// Override: VADER_SOCKET_NAMESPACE; default "vader".
std::string SocketNamespace();

// Prefix of the abstract names of one user's programs: "<SocketNamespace()>.u<uid>". Abstract
// names are shared by every user of the machine, so a name of another user's can never be
// taken first; the peer checks stay.
std::string UserSocketNamespace(uid_t uid);

// Root-owned folder holding the update service's socket file.
// Override: VADER_SERVICE_SOCKET_DIR; default "/run/vadercorp".
std::filesystem::path ServiceSocketDir();

// Base URL of the portal for every environment ("https://host[:port]", no trailing slash
// needed). Override: VADER_PORTAL_URL; nullopt when unset, the built-in table then applies.
std::optional<std::string> PortalUrlOverride();

// Key the portal issued to this client. Override: VADER_PORTAL_API_KEY; nullopt when unset.
std::optional<std::string> PortalApiKeyOverride();

// The domain whose sub-domains may serve update installers (a download host must end with "."
// and this domain). Override: VADER_UPDATE_DOMAIN; else the first line of
// <MachineConfigDir>/update-domain (written by the installation); nullopt when neither is set,
// and then no download host is allowed.
std::optional<std::string> UpdateDomain();

// The virtual audio device's folder. Override: VADER_VAD_DIR; default <UserRuntimeDir>/vad.
std::filesystem::path VirtualAudioDeviceDir();

// The running program file, absolute, links resolved; empty when it cannot be read. No
// override: a program's own folder (where it finds its data) stays its own when
// VADER_INSTALL_DIR points the companions elsewhere.
std::filesystem::path ExecutablePath();

// The folder the suite's programs are installed in (companions are found there), absolute.
// Override: VADER_INSTALL_DIR; default the folder of ExecutablePath(); empty when neither is
// known.
std::filesystem::path InstallDir();

// The credential store a run is told to use ("secret-service", "file", "memory"); "" lets
// the vault choose. Override: VADER_CREDENTIAL_STORE.
std::string CredentialStoreChoice();

// The user's home folder: $HOME, else the password database entry of the effective uid.
std::filesystem::path HomeDir();

// Login name of the effective uid from the password database; nullopt when it has none.
std::optional<std::string> CurrentUserName();

// Whether VADER_DATA_DIR names the per-user data folder (then no home folder is needed).
bool UserDataDirOverridden();

// Trust store of installer signatures. Override: VADER_CODE_SIGNING_CA; default
// <MachineConfigDir>/code-signing-ca.pem, laid down by the installation.
std::filesystem::path CodeSigningCaFile();

// Signer name an installer must carry exactly. Override: VADER_INSTALLER_PUBLISHER; default
// "VaderCorp".
std::string InstallerPublisher();

// How the update programs control the update service: "pidfile" for the pid-file supervisor,
// anything else systemd. Setting: VADER_SERVICE_CONTROL.
std::string ServiceControlChoice();

// Folder of the pid-file supervisor's records. Override: VADER_SERVICE_UNITS_DIR; default
// <MachineConfigDir>/units.
std::filesystem::path ServiceUnitsDir();

// Where the updater finds the session user: "logind", "config" (the machine key), or "" for
// logind then the key. Setting: VADER_SESSION_SOURCE.
std::string SessionSourceChoice();

// The updater's waits, shortened by tests: VADER_UPDATE_<name>_MS (LOCK_INTERVAL, WAIT_SLICE,
// TIME_LIMIT, DELETE_INTERVAL, SERVICE_POLL); nullopt when unset or not a whole number >= 0.
std::optional<std::chrono::milliseconds> UpdateTimingOverride(const std::string& name);

// The main UI's storage key text. Override: VADER_UI_STORAGE_KEY; nullopt when unset (the
// machine file <MachineConfigDir>/ui-storage-key then applies).
std::optional<std::string> UiStorageKeyOverride();

// The process that started this one through the pipe endpoint, which names itself in the
// environment of the program it starts (kStarterPidVariable); the companions watch it.
// nullopt when unset or not a whole number > 0.
inline constexpr const char* kStarterPidVariable = "VADER_STARTER_PID";
std::optional<pid_t> StarterProcessId();

// Creates the folder (and parents); with ownerOnly the last level gets mode 0700.
bool EnsureDir(const std::filesystem::path& dir, bool ownerOnly = false);

}  // namespace vader::platform
