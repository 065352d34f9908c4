// Credential containers: sealed blobs, their base64 text, the file vault's credential file
// (behind a valid seal, so its JSON is reached) and protected values in the store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/credential_file_store.h"
#include "platform/credential_memory.h"
#include "platform/credential_protect.h"
#include "sdk/agent/credential_store.h"

namespace {

namespace fs = std::filesystem;

// The file vault with its master key reachable, so the fuzzer can seal what it writes.
class OpenFileVault : public vader::platform::FileCredentialVault {
 public:
  using FileCredentialVault::FileCredentialVault;
  std::string Key() { return *LoadMasterKey(true, nullptr); }
};

struct State {
  fs::path dir;
  std::unique_ptr<OpenFileVault> vault;
  std::string key;
  std::shared_ptr<vader::platform::MemoryCredentialVault> memory;
};

State& Shared() {
  static State state = [] {
    State s;
    char tmpl[] = "/tmp/vader-credentials-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) vader::fuzz::Fail("mkdtemp");
    s.dir = made;
    s.vault = std::make_unique<OpenFileVault>(s.dir / "vault");
    if (!s.vault->Store("seed", "user", "password").ok()) vader::fuzz::Fail("vault store");
    s.key = s.vault->Key();
    s.memory = std::make_shared<vader::platform::MemoryCredentialVault>();
    std::atexit([] { std::error_code ec; fs::remove_all(Shared().dir, ec); });
    return s;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vader::fuzz::QuietLogs();
  (void)Shared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  State& s = Shared();
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Blobs and their text form.
  (void)vader::platform::OpenAesGcm(s.key, "VDP1", bytes);
  if (const auto decoded = vader::platform::CredentialBase64Decode(bytes)) {
    FUZZ_CHECK(vader::platform::CredentialBase64Decode(vader::platform::CredentialBase64Encode(*decoded)) == decoded);
  }

  // The credential file: the input sealed as the vault seals it, then read back.
  if (const auto sealed = vader::platform::SealAesGcm(s.key, "VDV1", bytes)) {
    {
      std::ofstream out(s.dir / "vault" / "credentials.vault", std::ios::binary | std::ios::trunc);
      out << *sealed;
    }
    std::string password;
    (void)s.vault->Lookup("seed", "user", password);
  }

  // A protected value as it sits in the vault (base64 of the protected bytes).
  vader::CredentialStore store("fuzz", s.memory);
  (void)s.memory->Store(store.MakeResourceName("entry"), "user", bytes);
  vader::CredentialResult result;
  (void)store.Retrieve("entry", "user", result, true);
  return 0;
}
