/*
 * Creates temporary folders and swaps environment variables, undoing both in destructors.
 * IsolatedLocations combines the two: it makes one folder, then points the variables into it.
 */
#include "tests/support/temp_dir.h"

#include "tests/support/fixtures_dir.h"

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace vader::test {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in this buffer, so afterwards tmpl holds the real folder
  // name. An empty TMPDIR counts as unset.
  std::string tmpl = (fs::path(base != nullptr && *base != '\0' ? base : "/tmp") /
                      (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without a filesystem exception leaving the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Must be read before the change. An unset variable leaves previous_ empty, which makes the
  // destructor unset it again.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

IsolatedLocations::IsolatedLocations() : dir_("vader-loc") {
  std::random_device rd;
  // The process id and a random number keep parallel test processes apart.
  namespace_ = "vader-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  // env_ is declared after dir_, so the variables are restored before the folder is removed.
  env_[0].emplace("VADER_MACHINE_DATA_DIR", machineDataDir().string());
  env_[1].emplace("VADER_CONFIG_DIR", configDir().string());
  env_[2].emplace("VADER_DATA_DIR", dataDir().string());
  env_[3].emplace("VADER_LOG_DIR", (dir_.path() / "logs").string());
  env_[4].emplace("VADER_RUNTIME_DIR", runtimeDir().string());
  env_[5].emplace("VADER_SOCKET_NAMESPACE", namespace_);
  env_[6].emplace("VADER_SERVICE_SOCKET_DIR", (dir_.path() / "service").string());
  env_[7].emplace("VADER_CREDENTIAL_STORE", "memory");
  env_[8].emplace("VADER_MACHINE_CONFIG_DIR", machineConfigDir().string());
}

fs::path GeneratedFixturesDir() { return FixturesDirFromEnvironmentOrBuild(); }

}  // namespace vader::test
