/*
 * Checks that CredentialStore behaves the same over interchangeable vaults and reports failures
 * through CredentialResult. Writes go through the store and are then often read straight from the
 * vault, so the tests see both the caller's value and the stored text. A protected value is sealed
 * and base64-encoded before it reaches the vault, and reading it back needs the same vault key.
 * The codes checked are 0 for success, 1 for a failed protection or write and 2 for a credential
 * that does not exist.
 */
#include <gtest/gtest.h>

#include "platform/credential_file_store.h"
#include "platform/credential_memory.h"
#include "platform/credential_secret_service.h"
#include "sdk/agent/credential_store.h"
#include "sdk/core/base64.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_credential_vault.h"

namespace vader {
namespace {
using platform::MemoryCredentialVault;

// A vault whose data protection cannot get a key (a locked keyring, a broken key file).
class KeylessVault : public MemoryCredentialVault {
 protected:
  // Only sealing fails here; plain Store and Lookup keep working, so a test can seed an entry and
  // read it back.
  std::optional<std::string> LoadMasterKey(bool, std::string* error) override {
    if (error != nullptr) *error = "Cannot create an item in a locked collection";
    return std::nullopt;
  }
};

TEST(CredentialStore, ResourceNames) {
  EXPECT_EQ(CredentialStore("vader.app").MakeResourceName("LoginId"), "vader.app.LoginId");
  EXPECT_EQ(CredentialStore("").MakeResourceName("LoginId"), "LoginId");
}

// The same store behaviour on every backend: in memory, the encrypted file store and the
// real Secret Service (private bus and keyring).
class CredentialStoreBackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      vault_ = std::make_shared<MemoryCredentialVault>();
    } else if (GetParam() == "file") {
      vault_ = std::make_shared<platform::FileCredentialVault>(dir_.path() / "vault");
    } else {
      session_.emplace();
      // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
      // vault_.
      ASSERT_TRUE(session_->started()) << session_->error();
      vault_ = std::make_shared<platform::SecretServiceCredentialVault>("tester");
    }
  }
  // Members are destroyed in reverse order, so vault_ releases its reference before the session
  // and the directory it relies on go away.
  test::TempDir dir_{"vader-store"};
  std::optional<test::SecretServiceSession> session_;
  std::shared_ptr<platform::CredentialVault> vault_;
};

TEST_P(CredentialStoreBackendTest, AddRetrieveRemovePlainAndProtected) {
  auto vault = vault_;
  CredentialStore store("vader.app", vault);
  CredentialResult r;
  store.Add("LoginId", "alice", "first", r, false);
  // Same name and user again: the second Add replaces the first value and is not an error.
  store.Add("LoginId", "alice", "second", r, false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(store.Retrieve("LoginId", "alice", r, false), "second");
  std::string raw;
  // The vault knows the entry by its full resource name, prefix plus dot plus name.
  ASSERT_TRUE(vault->Lookup("vader.app.LoginId", "alice", raw).ok());
  EXPECT_EQ(raw, "second");

  // A plain entry read as protected is empty, and the caller's code stays 0.
  EXPECT_EQ(store.Retrieve("LoginId", "alice", r, true), "");
  EXPECT_EQ(r.code, 0);

  store.Add("Token", "alice", "secret-token", r, true);
  ASSERT_EQ(r.code, 0);
  ASSERT_TRUE(vault->Lookup("vader.app.Token", "alice", raw).ok());
  EXPECT_EQ(raw.find("secret-token"), std::string::npos);
  EXPECT_EQ(Base64Encode(Base64Decode(raw)), raw);  // standard base64 text
  EXPECT_EQ(store.Retrieve("Token", "alice", r, true), "secret-token");
  // Without the protected flag the store hands back the stored base64 text as is, with no attempt
  // to unseal it.
  EXPECT_EQ(store.Retrieve("Token", "alice", r, false), raw);
  EXPECT_EQ(r.code, 0);

  store.Remove("Token", "alice", r);
  EXPECT_EQ(r.code, 0);
  // Removing an entry that is already gone reports 2 with a message.
  store.Remove("Token", "alice", r);
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(r.message.empty());
  // The other credential is untouched.
  EXPECT_EQ(store.Retrieve("LoginId", "alice", r, false), "second");

  CredentialResult missing;
  EXPECT_EQ(store.Retrieve("Nothing", "alice", missing, true), "");
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.detail, 0);
}

TEST_P(CredentialStoreBackendTest, CorruptOrForeignProtectedValuesReadAsEmpty) {
  auto vault = vault_;
  MemoryCredentialVault other;
  CredentialStore store("", vault);
  CredentialResult r;
  store.Add("seed", "u", "x", r, true);  // make sure this vault has a key
  // Well-formed sealed data, but made under another vault's key, so it passes base64 decoding and
  // must fail at unsealing.
  const std::string foreign = Base64Encode(*other.Protect("someone else's"));
  std::string sealed;
  ASSERT_TRUE(vault->Lookup("seed", "u", sealed).ok());
  // Base64 works in groups of four characters, so cutting 8 leaves valid base64 and drops the last
  // bytes of the sealed data; the failure then comes from unsealing, not decoding.
  std::string truncated = sealed.substr(0, sealed.size() - 8);
  // The values fail at different stages: the first is not base64, while "QUJD" decodes to just the
  // three bytes "ABC", which are not sealed data.
  for (const std::string& value : {std::string("!!not base64!!"), std::string("QUJD"), foreign, truncated,
                                   std::string("")}) {
    ASSERT_TRUE(vault->Store("Vader Safe Storage", "u", value).ok());
    // A fresh result per value keeps a code from one round out of the next.
    CredentialResult result;
    EXPECT_EQ(store.Retrieve("Vader Safe Storage", "u", result, true), "") << value;
    EXPECT_EQ(result.code, 0) << value;
  }
}

// Each string picks a branch in SetUp, where anything other than "memory" or "file" selects the
// Secret Service. It also becomes the test name suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, CredentialStoreBackendTest,
                         ::testing::Values("memory", "file", "secret_service"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(CredentialStore, FailedProtectionLeavesTheStoredCredentialUntouched) {
  auto vault = std::make_shared<KeylessVault>();
  ASSERT_TRUE(vault->Store("Vader Safe Storage", "u", "previous context").ok());
  CredentialStore store("", vault);
  CredentialResult r;
  // Sealing has to succeed before the vault is written; otherwise a failed Add would destroy the
  // earlier value. The key error's text reaches the caller in the message.
  store.Add("Vader Safe Storage", "u", "{\"LoginId\":\"a\"}", r, true);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.message.find("locked collection"), std::string::npos) << r.message;
  std::string raw;
  ASSERT_TRUE(vault->Lookup("Vader Safe Storage", "u", raw).ok());
  EXPECT_EQ(raw, "previous context");
}

TEST(CredentialStore, VaultRefusalIsCodeOne) {
  auto vault = std::make_shared<test::TestCredentialVault>();
  vault->SetFailStores(true);
  CredentialResult r;
  // Unprotected, so the failure can only come from the write and not from sealing.
  CredentialStore("", vault).Add("n", "u", "p", r, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "The credential store refused the write");
}

TEST(CredentialStore, StaticFormsAndProtectStringUseTheProcessVault) {
  auto vault = std::make_shared<test::TestCredentialVault>();
  // The static forms and ProtectString take no vault argument, so the test installs its own for
  // the whole process.
  platform::SetDefaultCredentialVault(vault);
  CredentialResult r;
  CredentialStore::AddCredential("Vader Safe Storage", "u", "ctx", r, true);
  EXPECT_EQ(CredentialStore::RetrieveCredential("Vader Safe Storage", "u", r, true), "ctx");
  CredentialStore::RemoveCredential("Vader Safe Storage", "u", r);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(vault->Size(), 0u);

  // The explicit length keeps the embedded NUL and the text after it; without it the string would
  // stop at "bytes".
  const std::string bytes("bytes\0here", 10);
  std::string sealed = ProtectString(bytes);
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find("here"), std::string::npos);
  EXPECT_EQ(UnprotectString(sealed), bytes);
  EXPECT_EQ(UnprotectString("garbage"), "");
  // The checks above use EXPECT, so a failed one still reaches this call. An ASSERT would return
  // early and leave this vault installed for later tests.
  platform::SetDefaultCredentialVault(nullptr);
}

}  // namespace
}  // namespace vader
