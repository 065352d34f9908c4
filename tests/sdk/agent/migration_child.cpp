// Runs one load of the agent details against a real vault (file store or Secret Service)
// and dies by SIGKILL at the first removal of a credential: the moment between writing the
// migrated context and removing the older entries.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/credential_file_store.h"
#include "platform/credential_secret_service.h"
#include "sdk/agent/agent_details.h"

namespace {

template <typename Base>
class KilledAtFirstRemoval : public Base {
 public:
  using Base::Base;
  vader::platform::VaultResult Clear(const std::string&, const std::string&) override {
    ::raise(SIGKILL);
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  // argv: <backend: file|secret-service> <vault dir or account> <config dir> <user name>
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s file|secret-service <dir|account> <configDir> <user>\n", argv[0]);
    return 2;
  }
  std::shared_ptr<vader::platform::CredentialVault> vault;
  if (std::strcmp(argv[1], "file") == 0) {
    vault = std::make_shared<KilledAtFirstRemoval<vader::platform::FileCredentialVault>>(argv[2]);
  } else {
    vault = std::make_shared<KilledAtFirstRemoval<vader::platform::SecretServiceCredentialVault>>(argv[2]);
  }
  vader::AgentDetails details(argv[4], argv[3], vader::EnvironmentType::Prod, vault);
  details.SetLocaleDateTimeFormatSource([] { return std::string("%m/%d/%Y %H:%M:%S"); });
  details.LoadCredentials();
  return 0;  // reached only when nothing was removed
}
