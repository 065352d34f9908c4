/*
 * Checks how folders and names are resolved: a VADER_ variable comes first, then the XDG variables
 * or HOME, then a fixed default. ScopedEnv sets a variable for a scope, or unsets it when given
 * nullopt, and the lookups follow changes made between two calls. Tests of defaults therefore
 * clear the overrides they depend on first.
 */
#include "platform/locations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace vader::platform {
namespace {

using test::ScopedEnv;

// Each variable gets a different value, so a lookup that reads the wrong one fails.
TEST(Locations, OverridesWin) {
  ScopedEnv a("VADER_MACHINE_DATA_DIR", "/x/machine");
  ScopedEnv b("VADER_CONFIG_DIR", "/x/config");
  ScopedEnv c("VADER_DATA_DIR", "/x/data");
  ScopedEnv d("VADER_LOG_DIR", "/x/logs");
  ScopedEnv e("VADER_RUNTIME_DIR", "/x/run");
  ScopedEnv f("VADER_SOCKET_NAMESPACE", "ns-1");
  ScopedEnv g("VADER_SERVICE_SOCKET_DIR", "/x/svc");
  ScopedEnv h("VADER_VAD_DIR", "/x/vad");
  ScopedEnv i("VADER_INSTALL_DIR", "/x/bin");
  ScopedEnv j("VADER_CREDENTIAL_STORE", "memory");
  EXPECT_EQ(MachineDataDir(), "/x/machine");
  EXPECT_EQ(UserConfigDir(), "/x/config");
  EXPECT_EQ(UserDataDir(), "/x/data");
  EXPECT_EQ(UserLogDir(), "/x/logs");
  EXPECT_EQ(UserRuntimeDir(), "/x/run");
  EXPECT_EQ(SocketNamespace(), "ns-1");
  EXPECT_EQ(ServiceSocketDir(), "/x/svc");
  EXPECT_EQ(VirtualAudioDeviceDir(), "/x/vad");
  EXPECT_EQ(InstallDir(), "/x/bin");
  EXPECT_EQ(CredentialStoreChoice(), "memory");
}

TEST(Locations, DeviceAndInstallFolderDefaults) {
  ScopedEnv a("VADER_VAD_DIR", std::nullopt);
  // The device folder has no override here and is derived from the runtime folder, so that one is
  // pinned: /x/run gives /x/run/vad.
  ScopedEnv b("VADER_RUNTIME_DIR", "/x/run");
  ScopedEnv c("VADER_INSTALL_DIR", std::nullopt);
  EXPECT_EQ(VirtualAudioDeviceDir(), "/x/run/vad");
  // The running program's folder.
  EXPECT_EQ(InstallDir(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
  // A relative override is made absolute: companions start with it as their working folder.
  ScopedEnv d("VADER_INSTALL_DIR", "rel/bin");
  EXPECT_EQ(InstallDir(), std::filesystem::current_path() / "rel/bin");
}

// The program's own file stays its own when the installation folder is pointed elsewhere.
TEST(Locations, ExecutablePathIsTheRunningProgram) {
  ScopedEnv a("VADER_INSTALL_DIR", "/x/bin");
  const std::filesystem::path exe = ExecutablePath();
  EXPECT_TRUE(exe.is_absolute()) << exe;
  // Compares the file itself and not the spelling of the path, so a route through a symbolic link
  // still matches.
  EXPECT_TRUE(std::filesystem::equivalent(exe, "/proc/self/exe")) << exe;
  EXPECT_EQ(InstallDir(), "/x/bin");
}

TEST(Locations, DefaultsFollowXdgAndHome) {
  ScopedEnv a("VADER_MACHINE_DATA_DIR", std::nullopt);
  ScopedEnv b("VADER_CONFIG_DIR", "");  // empty counts as unset
  ScopedEnv c("VADER_DATA_DIR", std::nullopt);
  ScopedEnv d("VADER_LOG_DIR", std::nullopt);
  ScopedEnv e("VADER_RUNTIME_DIR", std::nullopt);
  ScopedEnv f("VADER_SOCKET_NAMESPACE", std::nullopt);
  // Pins the base of the per-user defaults, which would otherwise depend on the account running
  // the test.
  ScopedEnv h("HOME", "/home/agent");
  {
    ScopedEnv x1("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv x2("XDG_DATA_HOME", "relative/ignored");  // XDG says: relative paths are invalid
    ScopedEnv x3("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(MachineDataDir(), "/var/lib/vadercorp");
    EXPECT_EQ(UserConfigDir(), "/home/agent/.config/vadercorp");
    // The relative XDG value is passed over in favour of HOME, and the log folder then nests
    // inside this data folder.
    EXPECT_EQ(UserDataDir(), "/home/agent/.local/share/vadercorp");
    EXPECT_EQ(UserLogDir(), "/home/agent/.local/share/vadercorp/logs");
    // /tmp is shared by all users, so the effective user id is part of the name: id 1000 gives
    // /tmp/vadercorp-1000.
    EXPECT_EQ(UserRuntimeDir(), "/tmp/vadercorp-" + std::to_string(::geteuid()));
    EXPECT_EQ(SocketNamespace(), "vader");
  }
  ScopedEnv x1("XDG_CONFIG_HOME", "/cfg");
  ScopedEnv x3("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(UserConfigDir(), "/cfg/vadercorp");
  EXPECT_EQ(UserRuntimeDir(), "/run/user/7/vadercorp");
}

TEST(Locations, EnsureDirCreatesOwnerOnlyFolder) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "a" / "b";
  // Neither "a" nor "b" exists yet, so the missing parent has to be created too.
  ASSERT_TRUE(EnsureDir(dir, true));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file in the way is reported, not mistaken for a folder.
  test::TempDir tmp2;
  const auto file = tmp2.path() / "f";
  ASSERT_TRUE(std::fopen(file.c_str(), "w") != nullptr);
  EXPECT_FALSE(EnsureDir(file));
}

}  // namespace
}  // namespace vader::platform
