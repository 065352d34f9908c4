#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vader::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vader-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Points every VADER_* location (machine data, config, data, logs, runtime, sockets) at a
// private temporary folder, so tests run in parallel without meeting. Credentials go to an
// in-memory vault, never to the developer's own keyring.
class IsolatedLocations {
 public:
  IsolatedLocations();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path configDir() const { return dir_.path() / "config"; }
  std::filesystem::path dataDir() const { return dir_.path() / "data"; }
  std::filesystem::path machineDataDir() const { return dir_.path() / "machine"; }
  std::filesystem::path machineConfigDir() const { return dir_.path() / "machine-config"; }
  std::filesystem::path runtimeDir() const { return dir_.path() / "run"; }
  const std::string& socketNamespace() const { return namespace_; }

 private:
  TempDir dir_;
  std::string namespace_;
  std::optional<ScopedEnv> env_[9];
};

// Test fixture with a temporary folder and isolated locations.
class TempDirTest : public ::testing::Test {
 protected:
  IsolatedLocations locations_;
  const std::filesystem::path& tmp() const { return locations_.root(); }
};

// The permission bits (0777 part) of what `path` names, links followed; -1 when it is missing.
inline int FileMode(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return -1;
  return static_cast<int>(status.permissions() & std::filesystem::perms::all);
}

// Folder where the generated fixtures (models, containers) are written by the CTest
// fixture step: VADER_TEST_FIXTURES_DIR, else the build's fixture folder (fixtures_dir.h).
std::filesystem::path GeneratedFixturesDir();

}  // namespace vader::test
