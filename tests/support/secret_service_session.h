#pragma once
// A private desktop secret store for one test process: a session dbus-daemon on a socket in
// a temporary folder and gnome-keyring-daemon (secrets component, login keyring unlocked
// with a throw-away password), with HOME and the XDG folders pointed at the same temporary
// folder. The user's own keyring is never touched. Both daemons stop with the object and
// the environment is restored.
//
// One session per process: libsecret and GIO keep the first session bus connection for the
// life of the process, so a later session would not be reached. A second one refuses to
// start and says so; run such cases one per process (ctest does).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace vader::test {

class SecretServiceSession {
 public:
  // With `unlockKeyring` false the keyring daemon starts without a login keyring, as on a
  // console where the login did not unlock one: every store would need a password prompt.
  explicit SecretServiceSession(bool unlockKeyring = true);
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  // False when a daemon could not be started; error() says why.
  bool started() const { return started_; }
  const std::string& error() const { return error_; }

 private:
  bool Start();
  void Stop();

  TempDir dir_{"vader-keyring"};
  std::optional<platform::Process> bus_;
  std::optional<platform::Process> keyring_;
  bool unlockKeyring_ = true;
  bool started_ = false;
  std::string error_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace vader::test
