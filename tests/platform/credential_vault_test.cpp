/*
 * Runs one set of vault tests against the memory, file and Secret Service backends, then tests
 * what is particular to each and how the default is chosen. Reopening a store through a new object
 * stands for a process restart, and threads with separate objects stand for competing processes.
 * The default vault is state shared by the whole process, so tests that choose it set it to null
 * first, to force a new choice under their own environment, and again at the end.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <spdlog/spdlog.h>

#include "platform/credential_file_store.h"
#include "platform/credential_memory.h"
#include "platform/credential_protect.h"
#include "platform/credential_secret_service.h"
#include "platform/credential_vault.h"
#include "platform/file_lock.h"
#include "platform/locations.h"
#include "platform/process.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader::platform {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// One backend under test plus what it needs to live (a folder, a private keyring).
struct Backend {
  std::string name;
  std::function<std::shared_ptr<CredentialVault>()> open;  // a new object on the same store
  // Type-erased owner of the folder or keyring session; shared_ptr<void> still runs the right
  // destructor. It must live as long as vaults from open are in use.
  std::shared_ptr<void> keepAlive;
};

Backend MakeBackend(const std::string& kind) {
  if (kind == "memory") {
    auto vault = std::make_shared<MemoryCredentialVault>();
    // Memory contents exist only inside the object, so open returns the same vault each time. For
    // this backend the restart checks therefore just repeat the lookup on one object.
    return {kind, [vault] { return vault; }, nullptr};
  }
  if (kind == "file") {
    auto dir = std::make_shared<TempDir>("vader-vault");
    return {kind, [dir] { return std::make_shared<FileCredentialVault>(dir->path() / "vault"); }, dir};
  }
  auto session = std::make_shared<test::SecretServiceSession>();
  // A keyring session that cannot start throws out of SetUp, so the test fails with the reason
  // instead of running against some other keyring.
  if (!session->started()) throw std::runtime_error("keyring session: " + session->error());
  return {kind, [] { return std::make_shared<SecretServiceCredentialVault>("tester"); }, session};
}

class VaultBackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { backend_ = MakeBackend(GetParam()); }
  Backend backend_;
};

TEST_P(VaultBackendTest, StoreLookupReplaceClear) {
  auto vault = backend_.open();
  std::string password;
  EXPECT_EQ(vault->Lookup("Vader Safe Storage", "alice", password).status, VaultStatus::kNotFound);

  ASSERT_TRUE(vault->Store("Vader Safe Storage", "alice", "first").ok());
  ASSERT_TRUE(vault->Store("Vader Safe Storage", "bob", "other user").ok());
  // Replacing must match on both resource and user: alice changes from "first" to "second" while
  // bob's entry under the same resource stays.
  ASSERT_TRUE(vault->Store("Vader Safe Storage", "alice", "second").ok());  // replaces
  ASSERT_TRUE(vault->Lookup("Vader Safe Storage", "alice", password).ok());
  EXPECT_EQ(password, "second");

  // A new object on the same store sees the same data (a restart).
  auto again = backend_.open();
  ASSERT_TRUE(again->Lookup("Vader Safe Storage", "bob", password).ok());
  EXPECT_EQ(password, "other user");

  ASSERT_TRUE(vault->Clear("Vader Safe Storage", "alice").ok());
  // A second removal reports kNotFound with a message, so callers can tell it from a removal that
  // took place.
  auto missing = vault->Clear("Vader Safe Storage", "alice");
  EXPECT_EQ(missing.status, VaultStatus::kNotFound);
  EXPECT_FALSE(missing.message.empty());
  EXPECT_EQ(vault->Lookup("Vader Safe Storage", "alice", password).status, VaultStatus::kNotFound);
  // The other user's credential is untouched by both removals.
  ASSERT_TRUE(vault->Lookup("Vader Safe Storage", "bob", password).ok());
  EXPECT_EQ(password, "other user");
}

TEST_P(VaultBackendTest, PasswordsAreKeptByteExact) {
  auto vault = backend_.open();
  // Covers an empty password, which must be found and not reported as missing, an embedded NUL
  // kept by the length of 3, non-ASCII text with quotes, a long value, and bytes that are not
  // valid UTF-8.
  const std::string values[] = {"", std::string("a\0b", 3), "Grüße {\"k\":1}", std::string(5000, 'x'),
                                "\xff\xfe binary"};
  for (const auto& value : values) {
    ASSERT_TRUE(vault->Store("r", "u", value).ok());
    std::string read;
    ASSERT_TRUE(vault->Lookup("r", "u", read).ok());
    EXPECT_EQ(read, value);
  }
}

TEST_P(VaultBackendTest, ProtectionRoundTripsAndRejectsForeignBlobs) {
  auto vault = backend_.open();
  auto sealed = vault->Protect("{\"AccessToken\":\"tok\"}");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("tok"), std::string::npos);
  EXPECT_EQ(vault->Unprotect(*sealed), "{\"AccessToken\":\"tok\"}");
  // The key outlives the object: a restarted process still opens the blob.
  EXPECT_EQ(backend_.open()->Unprotect(*sealed), "{\"AccessToken\":\"tok\"}");

  std::string tampered = *sealed;
  // Flips one bit in the middle of the blob. Unprotect must then return nothing, not slightly
  // altered text.
  tampered[tampered.size() / 2] ^= 0x01;
  EXPECT_FALSE(vault->Unprotect(tampered));
  EXPECT_FALSE(vault->Unprotect(""));
  EXPECT_FALSE(vault->Unprotect("plain text"));
  // A blob cut to its first 20 bytes must be refused as well, without reading past its end.
  EXPECT_FALSE(vault->Unprotect(sealed->substr(0, 20)));

  // Sealed under another user's key: authentic format, wrong key.
  MemoryCredentialVault stranger;
  auto foreign = stranger.Protect("secret");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(vault->Unprotect(*foreign));
}

// The parameter doubles as the test name suffix, so a failure shows its backend. Names may hold
// only letters, digits and underscores, hence "secret_service".
INSTANTIATE_TEST_SUITE_P(Backends, VaultBackendTest,
                         ::testing::Values("memory", "file", "secret_service"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(FileCredentialVault, FilesAreOwnerOnlyAndHoldNoClearText) {
  TempDir dir("vader-vault");
  FileCredentialVault vault(dir.path() / "vault");
  ASSERT_TRUE(vault.Store("Vader Safe Storage", "alice", "refresh-token-123").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "vault").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Checks the key file too: whoever can read both files could open the stored credentials.
  for (const char* name : {"credentials.vault", "master.key"}) {
    ASSERT_EQ(::stat((dir.path() / "vault" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::ifstream in(dir.path() / "vault" / "credentials.vault", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.find("refresh-token"), std::string::npos);
  // The user name must be sealed along with the password, so searching for the password alone
  // would not be enough.
  EXPECT_EQ(bytes.find("alice"), std::string::npos);
}

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the folder holds besides the store's own files: the copies set aside.
std::vector<fs::path> SetAside(const fs::path& folder) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".damaged-") != std::string::npos) kept.push_back(entry.path());
  }
  // Directory iteration has no defined order, so sorting gives callers a stable list.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// A credential file that cannot be opened (damaged bytes, or sealed under another key) would
// refuse every later write. Reads find nothing; the next write keeps the file aside, byte for
// byte, logs it and starts a new store, so that a sign-in can be stored again.
TEST(FileCredentialVault, DamagedStoreIsSetAsideAndANewOneStarted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
    // True also when the key file is gone: there is no key to set aside, so one kept copy is
    // expected, not two.
    bool keyKept;  // the key file stays as it was
  };
  const std::vector<Case> cases = {
      {"garbled bytes",
       [](const fs::path& folder) {
         std::string bytes = ReadBytes(folder / "credentials.vault");
         // Changes the last byte and keeps the size, so the damage cannot be noticed from the
         // length.
         bytes.back() ^= 0x55;
         std::ofstream(folder / "credentials.vault", std::ios::binary | std::ios::trunc) << bytes;
       },
       true},
      {"another store's key",
       [](const fs::path& folder) {
         // Takes a well-formed key from a second store. It loads without complaint and fails only
         // when the credentials are opened with it.
         TempDir other("vader-vault");
         ASSERT_TRUE(FileCredentialVault(other.path()).Store("r", "u", "p").ok());
         fs::copy_file(other.path() / "master.key", folder / "master.key", fs::copy_options::overwrite_existing);
       },
       true},
      {"key file of the wrong size",
       [](const fs::path& folder) { std::ofstream(folder / "master.key", std::ios::trunc) << "short"; }, false},
      {"key file gone", [](const fs::path& folder) { fs::remove(folder / "master.key"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vader-vault");
    const fs::path folder = dir.path() / "vault";
    ASSERT_TRUE(FileCredentialVault(folder).Store("a", "u", "old").ok());
    c.damage(folder);
    // Snapshots are taken after the damage, because the kept copies must equal the damaged files
    // and not the earlier good ones.
    const std::string damaged = ReadBytes(folder / "credentials.vault");
    const bool hadKey = fs::exists(folder / "master.key");
    const std::string damagedKey = hadKey ? ReadBytes(folder / "master.key") : "";

    test::LogCapture log;
    FileCredentialVault vault(folder);
    std::string password;
    // Reads report kFailed, not kNotFound: an entry may exist that cannot be opened. Once the
    // write below has started a new store, the same lookup gives kNotFound.
    EXPECT_EQ(vault.Lookup("a", "u", password).status, VaultStatus::kFailed);
    EXPECT_TRUE(SetAside(folder).empty()) << "a read moved the file";

    ASSERT_TRUE(vault.Store("b", "u", "new").ok());
    EXPECT_EQ(vault.Lookup("a", "u", password).status, VaultStatus::kNotFound);
    ASSERT_TRUE(vault.Lookup("b", "u", password).ok());
    EXPECT_EQ(password, "new");
    auto sealed = vault.Protect("secret");
    ASSERT_TRUE(sealed);
    // A new object must open the blob, which shows that the key now in use was written to disk and
    // not just held in memory.
    EXPECT_EQ(FileCredentialVault(folder).Unprotect(*sealed), "secret");

    const auto kept = SetAside(folder);
    // One copy for the credential file, plus one for the key file where the key itself was
    // unusable.
    ASSERT_EQ(kept.size(), c.keyKept ? 1u : 2u);
    const auto file = std::find_if(kept.begin(), kept.end(), [](const fs::path& p) {
      return p.filename().string().rfind("credentials.vault.damaged-", 0) == 0;
    });
    ASSERT_NE(file, kept.end());
    EXPECT_EQ(ReadBytes(*file), damaged);
    if (!c.keyKept) {
      // With two entries, 1 minus the index of the credential copy is the index of the other: 0
      // gives 1, and 1 gives 0.
      EXPECT_EQ(ReadBytes(kept[1 - (file - kept.begin())]), damagedKey);
    }
    EXPECT_TRUE(log.ContainsText("warning CredentialVault: ")) << log.Text();
    EXPECT_TRUE(log.ContainsText("kept as " + file->string())) << log.Text();

    // A second damage later keeps both copies: an earlier one is never replaced.
    std::ofstream(folder / "credentials.vault", std::ios::binary | std::ios::trunc) << "junk";
    ASSERT_TRUE(FileCredentialVault(folder).Store("c", "u", "x").ok());
    // The key is good by now, so this round adds a single copy: one becomes two, and two become
    // three.
    EXPECT_EQ(SetAside(folder).size(), kept.size() + 1);
  }
}

// A credential file that cannot be read at all (here: a folder in its place) is never moved
// or replaced: nothing is known about what it holds.
TEST(FileCredentialVault, UnreadableFileIsNeverReplaced) {
  TempDir dir("vader-vault");
  const fs::path folder = dir.path() / "vault";
  ASSERT_TRUE(FileCredentialVault(folder).Store("a", "u", "kept").ok());
  fs::remove(folder / "credentials.vault");
  // A folder in place of the file makes reading fail even for root, which removing permissions
  // would not.
  fs::create_directory(folder / "credentials.vault");
  FileCredentialVault vault(folder);
  EXPECT_EQ(vault.Store("b", "u", "new").status, VaultStatus::kFailed);
  EXPECT_TRUE(fs::is_directory(folder / "credentials.vault"));
  EXPECT_TRUE(SetAside(folder).empty());
}

TEST(FileCredentialVault, KeyFileFromAnotherStoreCannotOpenTheData) {
  TempDir a("vader-vault"), b("vader-vault");
  FileCredentialVault first(a.path());
  ASSERT_TRUE(first.Store("r", "u", "p").ok());
  FileCredentialVault second(b.path());
  ASSERT_TRUE(second.Store("r", "u", "p").ok());
  fs::copy_file(b.path() / "master.key", a.path() / "master.key", fs::copy_options::overwrite_existing);
  FileCredentialVault reopened(a.path());
  std::string password;
  // The key is valid but belongs to the other store. The result must be kFailed, since kNotFound
  // would claim that the entry does not exist.
  EXPECT_EQ(reopened.Lookup("r", "u", password).status, VaultStatus::kFailed);
}

TEST(FileCredentialVault, ConcurrentWritersShareOneKeyAndLoseNothing) {
  // Separate objects hold separate lock descriptions, as separate processes would; none of
  // them has a key yet, so they also race to create it.
  TempDir dir("vader-vault");
  constexpr int kWriters = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The index w is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, w] {
      FileCredentialVault vault(dir.path());
      for (int i = 0; i < kEach; ++i) {
        auto sealed = vault.Protect("v");
        ASSERT_TRUE(sealed);
        // Names run from "r0-0" to "r3-19", 80 distinct entries, so a write lost to another
        // thread's rewrite of the shared file shows up as a missing entry. The stored value is
        // itself a sealed blob, which lets the reader check the key as well.
        ASSERT_TRUE(vault.Store("r" + std::to_string(w) + "-" + std::to_string(i), "u", *sealed).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  FileCredentialVault reader(dir.path());
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      std::string sealed;
      ASSERT_TRUE(reader.Lookup("r" + std::to_string(w) + "-" + std::to_string(i), "u", sealed).ok());
      // A writer that had sealed under a key later replaced by another thread's key would fail
      // here, although its entry was stored.
      EXPECT_EQ(reader.Unprotect(sealed), "v");  // every writer sealed under the one stored key
    }
  }
}

// Requests blocked waiting for an flock on the file with inode `ino`, from /proc/locks.
int BlockedLockWaiters(ino_t ino) {
  std::ifstream in("/proc/locks");
  // The inode is the last part of the device field, as in "08:01:4567 ". The colon before it and
  // the space after it keep 4567 from matching 14567 or 45678.
  const std::string needle = ":" + std::to_string(ino) + " ";
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // The kernel marks a blocked request with "->"; the line of the lock's holder has no such mark
    // and is not counted.
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

TEST(SecretServiceCredentialVault, FirstUsersRacingForTheKeyShareOne) {
  // Two first users find no key at the same moment. Held at the key lock until both are
  // there, they must end with one stored key that opens both their values; without the lock
  // each would store a key of its own and the later would orphan the other's value.
  test::SecretServiceSession session;
  ASSERT_TRUE(session.started()) << session.error();
  // The folder must exist before the lock file can be created in it, and no vault has run yet to
  // make it.
  ASSERT_TRUE(EnsureDir(UserDataDir(), true));
  const auto lockPath = UserDataDir() / "secret-service-key.lock";
  // Held in an optional so that the lock can be released in mid-test with reset(), once both
  // threads are seen waiting.
  std::optional<FileLock> held(std::in_place, lockPath);
  ASSERT_TRUE(held->ok());
  struct stat st {};
  ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);

  // Each thread writes its own slot and the slots are read after the joins, so no mutex is needed.
  // A slot left empty means that Protect failed.
  std::string sealed[2];
  std::vector<std::thread> users;
  for (int u = 0; u < 2; ++u) {
    users.emplace_back([&, u] {
      SecretServiceCredentialVault vault("tester");
      if (auto s = vault.Protect("value " + std::to_string(u))) sealed[u] = *s;
    });
  }
  bool bothWaited = false;
  // Polls every 5 ms for at most 10 seconds. The loop ends as soon as two waiters are seen, so a
  // normal run does not use up the time.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !bothWaited && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    bothWaited = BlockedLockWaiters(st.st_ino) == 2;
  }
  // Released whether or not both threads were seen, because they could not finish otherwise and
  // the joins would hang.
  held.reset();
  for (auto& t : users) t.join();
  // Asserted only after the joins: a failed ASSERT returns at once, and destroying a joinable
  // thread ends the whole process.
  ASSERT_TRUE(bothWaited) << "both first users must wait at the key lock";
  SecretServiceCredentialVault reader("tester");
  for (int u = 0; u < 2; ++u) {
    ASSERT_FALSE(sealed[u].empty()) << u;
    EXPECT_EQ(reader.Unprotect(sealed[u]), "value " + std::to_string(u));
  }
}

TEST(SecretServiceCredentialVault, ItemsAreVisibleToOtherSecretServiceClients) {
  test::SecretServiceSession session;
  ASSERT_TRUE(session.started()) << session.error();
  SecretServiceCredentialVault vault("tester");
  ASSERT_TRUE(vault.Store("vader.app.LoginId", "alice", "agent.one").ok());
  // Another client finds the item by its "resource" and "username" attributes, so renaming either
  // attribute in the vault would break this lookup.
  auto r = RunProcess({"secret-tool", "lookup", "resource", "vader.app.LoginId", "username", "alice"},
                      std::chrono::seconds(10));
  ASSERT_TRUE(r.status.Success()) << r.output;
  EXPECT_EQ(r.output, "agent.one");
}

// A session with neither a session bus nor a forced choice of vault.
struct NoSessionBus {
  test::IsolatedLocations locations;
  TempDir runtime{"vader-run"};
  test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv noForce{"VADER_CREDENTIAL_STORE", std::nullopt};
  test::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
};

TEST(DefaultCredentialVault, WithoutSessionBusFallsBackToFileStoreWithOneWarning) {
  NoSessionBus session;
  const auto& locations = session.locations;
  // The pattern puts the level in brackets before the text, which is what the "[warning]" check
  // relies on. Capturing from info upwards also makes any additional info line fail the count of
  // one.
  test::LogCapture log("[%l] %v", spdlog::level::info);
  SetDefaultCredentialVault(nullptr);
  auto vault = DefaultCredentialVault();
  EXPECT_EQ(vault->Name(), "file store");
  EXPECT_EQ(DefaultCredentialVault(), vault);  // chosen once
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[warning]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find((locations.dataDir() / "vault").string()), std::string::npos) << lines[0];
  ASSERT_TRUE(vault->Store("r", "u", "p").ok());
  EXPECT_TRUE(fs::exists(locations.dataDir() / "vault" / "credentials.vault"));
  EXPECT_EQ(log.Lines().size(), 1u);  // said once in a log
  // Drops the vault, which points into a temporary folder about to be deleted, so that a later
  // test does not inherit it.
  SetDefaultCredentialVault(nullptr);
}

// The SDK chooses before its log is open: the first use says it again in the log then open.
TEST(DefaultCredentialVault, FallbackIsNamedAgainInALogOpenedAfterTheChoice) {
  NoSessionBus session;
  std::shared_ptr<CredentialVault> vault;
  {
    test::LogCapture before("[%l] %v", spdlog::level::info);
    SetDefaultCredentialVault(nullptr);
    vault = DefaultCredentialVault();
    EXPECT_EQ(before.Lines().size(), 1u);
  }
  test::LogCapture sdkLog("[%l] %v", spdlog::level::info);
  std::string password;
  // Two uses follow but one line is expected: the first use repeats the warning in the new log and
  // the second stays silent.
  EXPECT_EQ(vault->Lookup("r", "u", password).status, VaultStatus::kNotFound);
  ASSERT_TRUE(vault->Store("r", "u", "p").ok());
  const auto lines = sdkLog.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[warning] CredentialVault: Secret Service unavailable"), std::string::npos) << lines[0];
  SetDefaultCredentialVault(nullptr);
}

TEST(DefaultCredentialVault, PicksTheSecretServiceWhenOneAnswers) {
  test::SecretServiceSession session;
  ASSERT_TRUE(session.started()) << session.error();
  // Removes a forced choice that the test run itself may have set, since it would bypass the
  // selection being tested.
  test::ScopedEnv noForce("VADER_CREDENTIAL_STORE", std::nullopt);
  SetDefaultCredentialVault(nullptr);
  EXPECT_EQ(DefaultCredentialVault()->Name(), "Secret Service");
  SetDefaultCredentialVault(nullptr);
}

TEST(DefaultCredentialVault, KeyringThatNeedsAPromptWithoutDisplayFallsBackToFileStore) {
  test::SecretServiceSession session(/*unlockKeyring=*/false);
  ASSERT_TRUE(session.started()) << session.error();
  // The Secret Service answers, but storing would need a prompt that cannot appear.
  SecretServiceCredentialVault keyring("tester");
  // Confirms the precondition: the service is reachable but cannot store. The vault chosen below
  // must therefore depend on more than whether the service answers.
  EXPECT_EQ(keyring.Store("r", "u", "p").status, VaultStatus::kFailed);

  test::IsolatedLocations locations;
  test::ScopedEnv noForce("VADER_CREDENTIAL_STORE", std::nullopt);
  test::LogCapture log("[%l] %v", spdlog::level::info);
  SetDefaultCredentialVault(nullptr);
  auto vault = DefaultCredentialVault();
  EXPECT_EQ(vault->Name(), "file store");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no default keyring"), std::string::npos) << lines[0];
  EXPECT_TRUE(vault->Store("r", "u", "p").ok());

  // With a display to prompt on, the Secret Service stays the choice.
  test::ScopedEnv display("DISPLAY", std::string(":99"));
  // The file store was already chosen and would be kept, so the choice must be dropped before the
  // new DISPLAY value can count.
  SetDefaultCredentialVault(nullptr);
  EXPECT_EQ(DefaultCredentialVault()->Name(), "Secret Service");
  SetDefaultCredentialVault(nullptr);
}

TEST(DefaultCredentialVault, LockedKeyringWithoutDisplayFallsBackToFileStore) {
  test::SecretServiceSession session;
  ASSERT_TRUE(session.started()) << session.error();
  // Locks the login collection through the service's own D-Bus interface. A keyring exists here,
  // unlike in the test before, so the warning must say "locked" and not that the default keyring
  // is missing.
  auto locked = RunProcess({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                            "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                            "array:objpath:/org/freedesktop/secrets/collection/login"},
                           std::chrono::seconds(10));
  ASSERT_TRUE(locked.status.Success()) << locked.output;
  test::IsolatedLocations locations;
  test::ScopedEnv noForce("VADER_CREDENTIAL_STORE", std::nullopt);
  test::LogCapture log("[%l] %v", spdlog::level::info);
  SetDefaultCredentialVault(nullptr);
  EXPECT_EQ(DefaultCredentialVault()->Name(), "file store");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("locked"), std::string::npos) << lines[0];
  SetDefaultCredentialVault(nullptr);
}

TEST(DefaultCredentialVault, EnvironmentForcesABackend) {
  test::IsolatedLocations locations;
  // No keyring session is started here, so the names show that the variable alone decides.
  // Dropping the previous choice in each round makes the new value take effect.
  for (auto [value, name] : {std::pair{"file", "file store"}, std::pair{"memory", "memory"}}) {
    test::ScopedEnv force("VADER_CREDENTIAL_STORE", std::string(value));
    SetDefaultCredentialVault(nullptr);
    EXPECT_EQ(DefaultCredentialVault()->Name(), name);
  }
  SetDefaultCredentialVault(nullptr);
}

TEST(CredentialAccountName, IsTheEffectiveUsersName) {
  auto r = RunProcess({"id", "-un"}, std::chrono::seconds(5));
  ASSERT_TRUE(r.status.Success());
  // The id command ends its output with a newline, so one is added to the name before comparing.
  EXPECT_EQ(CredentialAccountName() + "\n", r.output);
}

TEST(CredentialBase64, RoundTripsAndRejectsBadText) {
  // Lengths 0 to 6 pass through each padding case: 3 and 6 bytes need none, 1 and 4 need "==", 2
  // and 5 need "=". Empty text must decode to an empty value, not to a failure.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(CredentialBase64Decode(CredentialBase64Encode(s)), s);
  }
  EXPECT_EQ(CredentialBase64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(CredentialBase64Encode("fo"), "Zm8=");
  // In order: a length that is not a multiple of 4, a stray character after a full group, padding
  // at the start, and padding followed by more data.
  for (const char* bad : {"Zm9", "Zm9v!", "=m9v", "Zm=v"}) EXPECT_FALSE(CredentialBase64Decode(bad)) << bad;
}

}  // namespace
}  // namespace vader::platform
