/*
 * Tests a store of typed values, strings and unsigned 32-bit numbers, in which a key is a JSON
 * file with a lock file beside it. Values are often written through one object and read through
 * another, so the file and not an object's memory is what gets checked. The tests also damage the
 * file, loosen its permissions, open it as another user and write to it from several threads.
 * Failed reads have to return false and leave the caller's variable as it was. Steps that take on
 * another user's id or give files away run only as root.
 */
#include "platform/key_store.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "platform/locations.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader::platform {
namespace {
namespace fs = std::filesystem;

// The backslashes part the path: the last piece names the JSON file and the ones before it the
// folders above.
constexpr const char* kKey = "SOFTWARE\\VaderCorp\\Vader";

class KeyStoreTest : public test::TempDirTest {};

TEST_F(KeyStoreTest, TypedValuesRoundTripAndMissingOnesLeaveTheOutputAlone) {
  KeyStore key(KeyRoot::kLocalMachine, kKey, kKeyReadWrite);
  ASSERT_TRUE(key.IsOpen());
  EXPECT_EQ(key.FilePath(), MachineConfigDir() / "registry/SOFTWARE/VaderCorp/Vader.json");
  ASSERT_TRUE(key.SetStringValue("AppExecPath", "/opt/vadercorp/vader_app"));
  ASSERT_TRUE(key.SetIntValue("ReinstallAttemptCount", 2));
  // The largest value, which would come back changed if the number went through a signed 32-bit
  // type on its way.
  ASSERT_TRUE(key.SetIntValue("Max", UINT32_MAX));

  // Another object (as another program would) reads them back.
  KeyStore reader(KeyRoot::kLocalMachine, kKey, kKeyRead);
  std::string text;
  uint32_t number = 0;
  ASSERT_TRUE(reader.GetStringValue("AppExecPath", text));
  // Text is appended because a stray terminator stored at the end of the string would then sit in
  // the middle and spoil the comparison.
  EXPECT_EQ(text + " --installer", "/opt/vadercorp/vader_app --installer");
  ASSERT_TRUE(reader.GetIntValue("ReinstallAttemptCount", number));
  EXPECT_EQ(number, 2u);
  ASSERT_TRUE(reader.GetIntValue("Max", number));
  EXPECT_EQ(number, UINT32_MAX);

  struct Miss {
    const char* name;
    bool asInt;
  };
  // Missing values and values of the other type: false, output unchanged.
  for (const Miss& m : {Miss{"Missing", true}, Miss{"Missing", false},
                        Miss{"AppExecPath", true}, Miss{"ReinstallAttemptCount", false}}) {
    // Both variables start with values the store does not hold, so any write to them on a failed
    // read is noticed.
    uint32_t n = 77;
    std::string s = "unchanged";
    EXPECT_FALSE(m.asInt ? reader.GetIntValue(m.name, n) : reader.GetStringValue(m.name, s))
        << m.name;
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(s, "unchanged");
  }

  // A key opened for reading cannot change anything.
  EXPECT_FALSE(reader.SetIntValue("ReinstallAttemptCount", 9));
  EXPECT_FALSE(reader.DeleteValue("ReinstallAttemptCount"));
  ASSERT_TRUE(reader.GetIntValue("ReinstallAttemptCount", number));
  EXPECT_EQ(number, 2u);

  EXPECT_TRUE(key.DeleteValue("ReinstallAttemptCount"));
  EXPECT_FALSE(key.DeleteValue("ReinstallAttemptCount"));
  // The reader fetched this value a moment ago and must now miss it, so a deletion through another
  // object may not be hidden by an older copy.
  EXPECT_FALSE(reader.GetIntValue("ReinstallAttemptCount", number));
}

TEST_F(KeyStoreTest, FilesAreReadableByAllAndWritableByTheOwnerOnly) {
  KeyStore key(KeyRoot::kLocalMachine, kKey, kKeyReadWrite);
  ASSERT_TRUE(key.SetStringValue("InstallerId", "group-1"));
  struct stat st {};
  ASSERT_EQ(::stat(key.FilePath().c_str(), &st), 0);
  // The mask 07777 keeps the permission and special bits and drops the file type that st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(key.FilePath().parent_path().c_str(), &st), 0);
  // 022 is the write bit of the group and of others; neither may be set on the folder, or files in
  // it could be replaced.
  EXPECT_EQ(st.st_mode & 022, 0u);
  // The lock is a separate file, named by adding ".lock" to the whole name of the data file.
  ASSERT_EQ(::stat((key.FilePath().string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "readers must be able to take a shared lock";
}

TEST_F(KeyStoreTest, UsersReadMachineKeysButCannotWriteThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(tmp().c_str(), 0755);
  KeyStore key(KeyRoot::kLocalMachine, kKey, kKeyReadWrite);
  ASSERT_TRUE(key.SetStringValue("InstallerId", "group-1"));
  // Giving up root cannot be undone, so it happens in a child process. The child leaves through
  // _exit, which skips the exit handlers and buffered output inherited from the parent.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Groups go before the user id, because without root the process could no longer change them.
  // Status 10 marks a failed switch; it cannot be confused with the results below, which reach 7
  // at most.
  if (pid == 0) {
    // As "nobody", the way the UI reads the installer id.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    // An existing key opens for this user even when writing is asked for; the refusal comes later,
    // at the set or delete.
    KeyStore user(KeyRoot::kLocalMachine, kKey, kKeyReadWrite);
    std::string id;
    // A failed check in the child would not reach the parent's test, so the findings travel as
    // bits of the exit status: 3, for example, means that reading failed and that a write
    // succeeded.
    int result = 0;
    if (!user.IsOpen() || !user.GetStringValue("InstallerId", id) || id != "group-1") result |= 1;
    if (user.SetStringValue("InstallerId", "mine") || user.DeleteValue("InstallerId")) result |= 2;
    KeyStore other(KeyRoot::kLocalMachine, "SOFTWARE\\VaderCorp\\Other", kKeyReadWrite);
    if (other.IsOpen()) result |= 4;  // users cannot create machine keys
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: cannot read, 2: could write, 4: could create";
  std::string id;
  // Read again by the owner, so that a change made in spite of a reported refusal would still be
  // found.
  EXPECT_TRUE(key.GetStringValue("InstallerId", id));
  EXPECT_EQ(id, "group-1");
}

TEST_F(KeyStoreTest, ClosedKeyRefusesEveryOperationWithALogLine) {
  // A sub-key that would leave the root, and a root that cannot be created.
  std::ofstream(tmp() / "not-a-folder") << "x";
  struct Case {
    fs::path root;
    std::string subKey;
  };
  // Seen from reg, the first sub-key goes one folder down and two up, ending at an etc beside reg.
  // The empty one names no key at all. The third case has a valid sub-key, but its root is a plain
  // file and can hold no folders.
  for (const Case& c : {Case{tmp() / "reg", "SOFTWARE\\..\\..\\etc"}, Case{tmp() / "reg", ""},
                        Case{tmp() / "not-a-folder", kKey}}) {
    // Must exist before the key, whose constructor already logs. A new capture for each case keeps
    // lines of an earlier case from satisfying the checks.
    test::LogCapture log;
    KeyStore key(c.root, c.subKey, kKeyReadWrite);
    EXPECT_FALSE(key.IsOpen()) << c.subKey;
    EXPECT_TRUE(log.ContainsText("vader::windows::Registry::Registry: Unable to open/create registry key: " + c.subKey + ". Error: "))
        << log.Text();
    uint32_t n = 5;
    std::string s = "kept";
    EXPECT_FALSE(key.GetIntValue("a", n));
    EXPECT_FALSE(key.GetStringValue("a", s));
    EXPECT_FALSE(key.SetIntValue("a", 1));
    EXPECT_FALSE(key.SetStringValue("a", "b"));
    EXPECT_FALSE(key.DeleteValue("a"));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(s, "kept");
    for (const char* op : {"GetIntValue", "GetStringValue", "SetIntValue", "SetStringValue", "DeleteValue"}) {
      EXPECT_TRUE(log.Contains(std::string("error vader::windows::Registry::") + op + ": Registry key is closed"))
          << op << "\n" << log.Text();
    }
  }
}

TEST_F(KeyStoreTest, DamagedFileIsNeitherReadNorOverwritten) {
  KeyStore key(KeyRoot::kLocalMachine, kKey, kKeyReadWrite);
  ASSERT_TRUE(key.IsOpen());
  // The text breaks off inside an object, so it does not parse. Opening the key has already made
  // the folders, which is why the file can be written directly.
  std::ofstream(key.FilePath(), std::ios::trunc) << "{\"AppExecPath\": {\"type\": \"REG_SZ\"";
  std::string s;
  EXPECT_FALSE(key.GetStringValue("AppExecPath", s));
  test::LogCapture log;
  // A set that took the unreadable file for an empty one would wipe whatever else it held, so it
  // has to fail and leave the bytes alone.
  EXPECT_FALSE(key.SetIntValue("ReinstallAttemptCount", 1));
  EXPECT_TRUE(log.ContainsText("is damaged")) << log.Text();
  std::ifstream in(key.FilePath());
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "{\"AppExecPath\": {\"type\": \"REG_SZ\"");
}

// Entries that parse but are not values of ours are no value: none of the getters may throw
// (the updater would then end without starting the app again).
TEST_F(KeyStoreTest, MalformedEntriesAreNoValueAndNeverThrow) {
  KeyStore key(KeyRoot::kLocalMachine, kKey, kKeyReadWrite);
  ASSERT_TRUE(key.IsOpen());
  // All of this is valid JSON, so the file as a whole parses and the fault lies in the single
  // entries: a type that is missing or not a string, data that is missing or of the wrong kind, or
  // an entry that is no object.
  std::ofstream(key.FilePath(), std::ios::trunc) << R"({
    "NumberType": {"type": 5, "data": 1},
    "NullType": {"type": null, "data": "x"},
    "ArrayType": {"type": ["REG_SZ"], "data": "x"},
    "NoType": {"data": "x"},
    "NoData": {"type": "REG_SZ"},
    "WrongData": {"type": "REG_DWORD", "data": "7"},
    "NotAnObject": "REG_SZ"
  })";
  for (const char* name : {"NumberType", "NullType", "ArrayType", "NoType", "NoData", "WrongData", "NotAnObject"}) {
    std::string text = "untouched";
    uint32_t number = 42;
    // Starts as true, so a getter that never assigns a result cannot pass the next check by a
    // leftover false. It is set again before the second getter for the same reason.
    bool found = true;
    EXPECT_NO_THROW(found = key.GetStringValue(name, text)) << name;
    EXPECT_FALSE(found) << name;
    found = true;
    EXPECT_NO_THROW(found = key.GetIntValue(name, number)) << name;
    EXPECT_FALSE(found) << name;
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(number, 42u);
  }
}

// What a root program runs from a key must come from a key only root could have written.
TEST_F(KeyStoreTest, ProtectedOnlyWhenNobodyElseCouldHaveWrittenIt) {
  KeyStore key(KeyRoot::kLocalMachine, kKey, kKeyReadWrite);
  ASSERT_TRUE(key.SetStringValue("InstallerRunner", "/usr/bin/true"));
  std::string why;
  EXPECT_TRUE(key.IsProtected(&why)) << why;
  const fs::path file = key.FilePath();
  const fs::path folder = file.parent_path();
  struct Case {
    const char* name;
    fs::path path;
    mode_t mode;
    bool chownToOther;
  };
  // The mode cases each add one write bit to a normal mode: 0664 is 0644 plus 020, 0646 is 0644
  // plus 002, 0757 is 0755 plus 002 and 0775 is 0755 plus 020. One case sits a level above the
  // file's own folder, since whoever can write there could swap that folder for another.
  const Case cases[] = {
      {"group-writable file", file, 0664, false},
      {"world-writable file", file, 0646, false},
      {"world-writable folder", folder, 0757, false},
      {"group-writable folder above", folder.parent_path(), 0775, false},
      {"file of another user", file, 0644, true},
      {"folder of another user", folder, 0755, true},
  };
  for (const Case& c : cases) {
    if (c.chownToOther && ::geteuid() != 0) continue;  // only root can give a file away
    // Keeps the owner and mode from before the change, to be put back at the end of the round.
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    if (c.chownToOther) {
      ASSERT_EQ(::chown(c.path.c_str(), 65534, 65534), 0);
    }
    EXPECT_FALSE(key.IsProtected(&why)) << c.name;
    // The reason must name the path at fault, so a refusal for some other cause does not count.
    EXPECT_NE(why.find(c.path.string()), std::string::npos) << c.name << ": " << why;
    // The owner goes back first, because a change of owner can clear special mode bits; setting
    // the mode last restores it exactly.
    ASSERT_EQ(::chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
    // Protected again, so the next case starts from a good state and its refusal can only come
    // from its own change.
    EXPECT_TRUE(key.IsProtected(&why)) << c.name << ": " << why;
  }
}

TEST_F(KeyStoreTest, ConcurrentWritersLoseNoValue) {
  constexpr int kWriters = 8;
  constexpr int kValuesEach = 25;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The number is captured by value, as the loop changes its own variable while the threads run.
    writers.emplace_back([w] {
      // Own object per writer: own lock descriptions, as separate programs have.
      KeyStore key(KeyRoot::kLocalMachine, kKey, kKeyReadWrite);
      // All writers add to the same file. If one read it before another's save and saved its own
      // version afterwards, the other's value would vanish; 8 writers with 25 values make 200 that
      // have to survive.
      for (int i = 0; i < kValuesEach; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        // Even numbers are stored as integers and odd ones as strings, 13 and 12 per writer. A
        // failed ASSERT only leaves this thread's function, so the other writers and the reading
        // below still run.
        ASSERT_TRUE(i % 2 == 0 ? key.SetIntValue(name, static_cast<uint32_t>(i))
                               : key.SetStringValue(name, name));
      }
    });
  }
  // Every writer has to be finished before the count of values can be judged.
  for (auto& t : writers) t.join();
  KeyStore reader(KeyRoot::kLocalMachine, kKey, kKeyRead);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValuesEach; ++i) {
      const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
      uint32_t n = 0;
      std::string s;
      if (i % 2 == 0) {
        // The value is compared only after a successful read, so the starting 0 cannot stand in
        // for a lost entry whose value is 0.
        EXPECT_TRUE(reader.GetIntValue(name, n) && n == static_cast<uint32_t>(i)) << name;
      } else {
        EXPECT_TRUE(reader.GetStringValue(name, s) && s == name) << name;
      }
    }
  }
}

}  // namespace
}  // namespace vader::platform
