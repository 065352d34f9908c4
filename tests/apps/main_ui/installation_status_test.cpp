// Installation status and group id: the status file made with the openssl command, reported
// through the fake host and deleted; the key store's "InstallerId".
#include "apps/main_ui/utils/installation_status.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QByteArray>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/utils/paths.h"
#include "tests/support/fake_host.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_scheduler.h"

namespace vader::ui {
namespace {

namespace fs = std::filesystem;
using vader_api::List;

// Writes each byte as two lower-case digits, high half first: 0x3f gives 3 from the shift and 15
// from the mask, so "3f". The -K and -iv options of openssl take their values in this form.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The EXPECT records a failed RAND_bytes but does not stop the caller, which then still gets a
// vector of n bytes.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
  return out;
}

// Binary mode keeps every byte as stored, which ciphertext needs. A file that cannot be opened
// gives "", the same as an empty one.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// base64(IV + AES-256-CBC(plain)) as the installer writes it, made by the openssl command.
std::string EncryptWithOpenssl(const fs::path& work, const std::string& plain,
                               const BoxKey& key, bool noPadding = false) {
  // A new IV for each call, so the same plain text and key give a different result every time;
  // tests can compare only what comes out of decryption.
  const auto iv = RandomBytes(16);
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and closed
  // before openssl opens the file.
  std::ofstream(work / "plain.bin", std::ios::binary) << plain;
  // With a raw key (-K) rather than a password, openssl writes no salt header, so cipher.bin holds
  // nothing but ciphertext. With -nopad the plain text must already fill whole 16-byte blocks, or
  // the command fails.
  const std::string cmd = "openssl enc -aes-256-cbc" + std::string(noPadding ? " -nopad" : "") +
                          " -K " + Hex(key) + " -iv " + Hex(iv) + " -in '" +
                          (work / "plain.bin").string() + "' -out '" +
                          (work / "cipher.bin").string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The IV goes in front of the ciphertext. "inst-1" is padded from 6 to 16 bytes, so the whole is
  // 16 + 16 = 32 bytes, or 44 base64 characters.
  QByteArray all(reinterpret_cast<const char*>(iv.data()), 16);
  all += QByteArray::fromStdString(ReadAll(work / "cipher.bin"));
  return all.toBase64().toStdString();
}

// Runs the check against a temporary machine folder, a fake host and a virtual clock, and catches
// the log in a string. Tests write the status file, call Check, then look at the returned lines,
// the calls the host recorded and whether the file is still there.
class InstallationStatusTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    // The constants are shared by the whole process, so they are reset before and after each test;
    // otherwise an environment set by one test would reach the next.
    Constants::reset();
    Constants::initAppEnvironment("3.0.0", "prod");
    key = RandomBytes(32);
    fs::create_directories(statusFolder());
    // As the update service prepares it: sticky and writable by every user.
    fs::permissions(statusFolder(), static_cast<fs::perms>(01777));
    // Filled with push_back because an initializer list would have to copy its elements, and a
    // unique_ptr cannot be copied.
    std::vector<std::unique_ptr<LogOutput>> outputs;
    outputs.push_back(std::make_unique<ConsoleOutput>(console));
    log = std::make_unique<Logger>([this] { return loop.nowUtc(); }, std::move(outputs));
  }
  void TearDown() override { Constants::reset(); }

  fs::path statusFolder() const { return locations_.machineDataDir() / "InstallationStatus"; }
  fs::path statusFile() const { return statusFolder() / "installationStatus.json"; }
  void WriteStatus(const nlohmann::ordered_json& status) {
    std::ofstream(statusFile()) << status.dump(2);
  }
  // Runs the check to its end; the log lines without their time stamps.
  std::vector<std::string> Check(const std::optional<BoxKey>& k) {
    // Drops the lines of an earlier check, so a test that calls Check twice gets only those of the
    // latest run.
    console.str("");
    bool done = false;
    checkInstallationStatus(k, channel, *log, [&] { done = true; });
    // The check may finish through tasks queued on the virtual scheduler, so the loop is run until
    // none is left; only then must the callback have set done.
    loop.runUntilIdle();
    EXPECT_TRUE(done);
    std::vector<std::string> lines;
    std::istringstream in(console.str());
    // The first 20 characters of a line are the time stamp and its separator. A line shorter than
    // that would make substr throw std::out_of_range.
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));
    return lines;
  }
  std::string FolderLine() const {
    return "[INFO] InstallationStatus: AllUsersDirectory - " + locations_.machineDataDir().string();
  }

  BoxKey key;
  // The order of these members matters: the host and the channel are built from the loop, and the
  // logger writes to console. Members are destroyed in reverse, so each outlives those that use
  // it.
  test::VirtualScheduler loop;
  test::FakeHost host{loop};
  Channel channel{host.messenger(), loop};
  std::ostringstream console;
  std::unique_ptr<Logger> log;
};

TEST_F(InstallationStatusTest, ReportsTheInstallationOnceAndDeletesTheFile) {
  WriteStatus({{"installationTime", "2025-03-07T09:15:02Z"},
               {"installationId", EncryptWithOpenssl(tmp(), "inst-7f3a-2291", key)},
               {"installerVersion", "3.0.0"}});
  // Compared as text, so the order of the keys counts. It is fixed by the event and not by the
  // file, where the time comes first here; "prod" becomes "Prod", and installerVersion is not
  // passed on.
  const std::string attributes =
      R"({"EventType":"InstallerEvent","AppEnvironment":"Prod","InstallationId":"inst-7f3a-2291","InstallationTime":"2025-03-07T09:15:02Z"})";
  EXPECT_EQ(Check(key),
            (std::vector<std::string>{
                FolderLine(),
                "[INFO] InstallationStatus: Installation status file has been found - "
                "installationStatus.json",
                "[INFO] InstallationStatus: InstallSuccessEvent has been sent. Event body: " +
                    attributes,
                "[INFO] InstallationStatus: Installation status file successfully deleted."}));
  const auto calls = host.api.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "sendTelemetryEvent");
  EXPECT_EQ(calls[0].args, (List{std::string("InstallSuccessEvent"), attributes}));
  EXPECT_FALSE(fs::exists(statusFile()));

  // The next start finds nothing: only the folder line.
  EXPECT_EQ(Check(key), (std::vector<std::string>{FolderLine()}));
  // The fake host keeps the call of the first check, so a count still at 1 means the second check
  // sent nothing.
  EXPECT_EQ(host.api.calls().size(), 1u);
}

TEST_F(InstallationStatusTest, InstallationTimeTravelsAsReadAndTheEnvironmentAsSet) {
  // Replaces the "prod" that SetUp chose.
  Constants::initAppEnvironment("3.0.0", "uat");
  WriteStatus({{"installationId", EncryptWithOpenssl(tmp(), "Ünïcode-id", key)},
               {"installationTime", 1741338902}});
  Check(key);
  ASSERT_EQ(host.api.calls().size(), 1u);
  EXPECT_EQ(host.api.calls()[0].args.at(1),
            vader_api::Value(std::string(
                R"({"EventType":"InstallerEvent","AppEnvironment":"Uat","InstallationId":"Ünïcode-id","InstallationTime":1741338902})")));
}

TEST_F(InstallationStatusTest, EveryFailureLeavesTheFileForTheNextStart) {
  const std::string found =
      "[INFO] InstallationStatus: Installation status file has been found - "
      "installationStatus.json";
  const std::string prefix = "[ERROR] InstallationStatus: Error while processing installation status: ";
  // One way to fail. telemetryFalse makes the host answer false, telemetryError makes the call
  // itself fail. An empty lastLine means that only the prefix is compared, because the rest is the
  // JSON parser's own wording.
  struct Case {
    std::string name;
    std::string fileText;
    std::optional<BoxKey> key;
    std::string lastLine;
    bool telemetryFalse = false;
    bool telemetryError = false;
  };
  const std::string goodId = EncryptWithOpenssl(tmp(), "inst-1", key);
  // Takes any JSON value rather than a string, so that a case can give the id the wrong type, as
  // 12345 does.
  const auto status = [](const nlohmann::ordered_json& id) {
    return nlohmann::ordered_json{{"installationTime", "t"}, {"installationId", id}}.dump();
  };
  // Exactly one IV with no ciphertext after it, so the length of 16 is reported as invalid.
  QByteArray sixteen(16, 'a');
  // An IV and 20 more bytes: 36 leaves a remainder of 4 when divided by 16, so the last block is
  // incomplete.
  QByteArray misaligned(16 + 20, 'a');
  // In the last case 15 letters and a zero byte fill one block exactly and are encrypted without
  // padding. Decryption then takes the final 0 for the padding length, which must be 1 to 16, and
  // fails.
  const std::vector<Case> cases = {
      {"no key", status(goodId), std::nullopt,
       "[ERROR] InstallationStatus: Failed to get storage key."},
      {"telemetry refused", status(goodId), key,
       "[ERROR] InstallationStatus: Telemetry event sending failed.", true},
      {"telemetry call failed", status(goodId), key,
       prefix + "NativeApiError(sdk-error, SDK is not initialised)", false, true},
      {"not JSON", "{installationId:", key, ""},
      {"not an object", "[1,2]", key, prefix + "The status is not a JSON object"},
      {"no id", R"({"installationTime":"t"})", key, prefix + "installationId is missing or not a text"},
      {"id not a text", status(12345), key, prefix + "installationId is missing or not a text"},
      {"bad base64", status("not base64 at all!"), key, prefix + "Invalid base64 text"},
      {"only an IV", status(sixteen.toBase64().toStdString()), key,
       prefix + "Invalid ciphertext length 16"},
      {"not a multiple of 16", status(misaligned.toBase64().toStdString()), key,
       prefix + "Invalid ciphertext length 36"},
      {"bad padding", status(EncryptWithOpenssl(tmp(), std::string(15, 'x') + '\0', key, true)),
       key, prefix + "Decryption failed: bad padding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(statusFile(), std::ios::trunc) << c.fileText;
    // The host is shared by all cases, so the refusal or error set for one must be cleared before
    // the next.
    host.api.boolResults.clear();
    host.api.errors.clear();
    if (c.telemetryFalse) host.api.boolResults["sendTelemetryEvent"] = false;
    if (c.telemetryError) {
      host.api.errors["sendTelemetryEvent"] =
          vader_api::NativeApiError("sdk-error", "SDK is not initialised");
    }
    const auto lines = Check(c.key);
    // Folder line, found line, one error. ASSERT rather than EXPECT, since the lines are indexed
    // below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], FolderLine());
    EXPECT_EQ(lines[1], found);
    if (c.lastLine.empty()) {
      EXPECT_EQ(lines[2].rfind(prefix, 0), 0u) << lines[2];
    } else {
      EXPECT_EQ(lines[2], c.lastLine);
    }
    // The text must be unchanged, not merely present, so that the next start can try again with
    // the same data.
    EXPECT_EQ(ReadAll(statusFile()), c.fileText);
  }
}

// Any user may put something in the shared folder under the file's name: a FIFO (which would
// hold the UI thread in open() until someone writes), a link, another user's file or a huge
// one. None is read; the file stays (it is not ours to delete).
TEST_F(InstallationStatusTest, WhatAnotherUserPlantsIsRefusedWithoutWaiting) {
  // A status that would be accepted if it were read, so each refusal below is due to the kind,
  // owner or size of what lies there and not to its content.
  const std::string good =
      nlohmann::ordered_json{{"installationTime", "t"}, {"installationId", EncryptWithOpenssl(tmp(), "inst-1", key)}}
          .dump();
  const fs::path elsewhere = tmp() / "elsewhere.json";
  std::ofstream(elsewhere) << good;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
    bool needsRoot = false;
  };
  // The link's reason is the system's text for ELOOP, which an open that refuses to follow links
  // returns. The huge file is still valid JSON, as only spaces follow it, but 70 * 1024 = 71680 of
  // them exceed the limit of 65536 bytes.
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(statusFile().c_str(), 0666), 0); }, "is not a regular file"},
      {"a link to a good file", [&] { fs::create_symlink(elsewhere, statusFile()); },
       "Too many levels of symbolic links"},
      {"a folder", [&] { fs::create_directory(statusFile()); }, "is not a regular file"},
      {"another user's file",
       [&] {
         std::ofstream(statusFile()) << good;
         ASSERT_EQ(::chown(statusFile().c_str(), test::kOtherUid, test::kOtherGid), 0);
       },
       "belongs to another user", true},
      {"a huge file", [&] { std::ofstream(statusFile()) << good << std::string(70 * 1024, ' '); },
       "is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root. Only this case is left out; GTEST_SKIP would end
    // the whole test.
    if (c.needsRoot && !test::CanActAsOtherUser()) {
      std::cout << "skipped \"" << c.name << "\": " << test::kOtherUserSkipReason << "\n";
      continue;
    }
    // Removes a file, FIFO or folder alike, and for a link the link itself, so elsewhere.json
    // survives.
    fs::remove_all(statusFile());
    c.plant();
    // Runs on a thread of its own so that a check that hangs can be noticed. std::launch::async is
    // needed: a deferred task would not start until get() or wait().
    auto check = std::async(std::launch::async, [&] { return Check(key); });
    if (check.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let the blocked open go before failing.
      const int fd = ::open(statusFile().c_str(), O_WRONLY | O_NONBLOCK);
      // Opening the FIFO for writing releases a reader stuck in open(), and closing it gives that
      // reader end of file. Without a reader the non-blocking open fails and returns -1.
      if (fd >= 0) ::close(fd);
      check.wait();
      ADD_FAILURE() << "the check waited on what it found";
      continue;
    }
    const auto lines = check.get();
    ASSERT_EQ(lines.size(), 3u) << console.str();
    EXPECT_EQ(lines[2].rfind("[ERROR] InstallationStatus: Error while processing installation status: ", 0), 0u)
        << lines[2];
    EXPECT_NE(lines[2].find(c.reason), std::string::npos) << lines[2];
    // Calls add up over the cases, so this also covers the ones before.
    EXPECT_TRUE(host.api.calls().empty());
    std::error_code ec;
    // symlink_status looks at the link itself and not at its target, so the planted link counts as
    // present in its own right.
    EXPECT_TRUE(fs::exists(fs::symlink_status(statusFile(), ec)));
  }
}

// The file lies in the machine folder that the update service keeps sticky and writable by
// all; the UI runs as the session user, who must be able to delete it, or the event would be
// sent at every start. Runs the check in a child that has become "nobody".
TEST_F(InstallationStatusTest, TheSessionUserDeletesTheFileInTheSharedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  // getpwnam returns a pointer to storage that a later call may overwrite, so the two ids are
  // copied.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // The child needs search permission on every folder above the status file; a temporary folder is
  // often open to its owner only.
  fs::permissions(tmp(), static_cast<fs::perms>(0755));
  fs::permissions(locations_.machineDataDir(), static_cast<fs::perms>(0755));
  // Encrypted while still root, since the child could not write the work files in this folder.
  const std::string id = EncryptWithOpenssl(tmp(), "inst-9", key);

  // As the child: run the check, send the log lines back through a pipe.
  const auto runAsNobody = [&]() -> std::vector<std::string> {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The child works on a copy of the fixture. What it logs or sends stays in its own memory, so
    // the parent learns of it only through the pipe and the exit code.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // Groups and gid go first: once setuid has given up root, the process may no longer change
      // them. _exit ends the child without running the rest of the test program a second time.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      console.str("");
      checkInstallationStatus(key, channel, *log, {});
      loop.runUntilIdle();
      const std::string out = console.str();
      const ssize_t n = ::write(fds[1], out.data(), out.size());
      ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads until end of file, which comes only when every write end is closed; hence the parent
    // closes its own copy first. Reading before waitpid also keeps a child with much output from
    // blocking on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child exits with 3 if it could not change user and 4 if the log was not written whole.
    // The number printed is the raw wait status, in which exit code 3 appears as 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));
    return lines;
  };

  // The installer hands the file to the session user: deleted.
  WriteStatus({{"installationTime", "t"}, {"installationId", id}});
  // In a sticky folder an entry can be deleted only by its owner, the folder's owner or root, so
  // this chown is what lets the child succeed.
  ASSERT_EQ(::chown(statusFile().c_str(), uid, gid), 0);
  auto lines = runAsNobody();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[INFO] InstallationStatus: Installation status file successfully deleted.");
  EXPECT_FALSE(fs::exists(statusFile()));

  // Left owned by root in the sticky folder: the user cannot delete it; reported, file stays.
  WriteStatus({{"installationTime", "t"}, {"installationId", id}});
  // Readable by all whatever the umask, so the child gets past reading and fails only at the
  // deletion.
  fs::permissions(statusFile(), static_cast<fs::perms>(0644));
  lines = runAsNobody();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "[ERROR] InstallationStatus: File deletion failed due to file system error: "
            "Operation not permitted");
  EXPECT_TRUE(fs::exists(statusFile()));
}

TEST(DecryptGroupIdTest, MalformedUtf8IsReplacedNotAnError) {
  test::TempDir dir;
  const BoxKey key = RandomBytes(32);
  // The literal is split before "c" because c is a hex digit and would otherwise become part of
  // the \xfe escape.
  const std::string id = EncryptWithOpenssl(dir.path(), std::string("ab\xff\xfe" "c"), key);
  // Each of the two invalid bytes becomes its own U+FFFD, EF BF BD in UTF-8.
  EXPECT_EQ(decryptGroupId(id, key), "ab\xEF\xBF\xBD\xEF\xBF\xBD" "c");
  // An empty text still encrypts to one full block of padding, so the length is valid and the
  // result is an empty id rather than an error.
  EXPECT_EQ(decryptGroupId(EncryptWithOpenssl(dir.path(), "", key), key), "");
}

class HklmValueTest : public test::TempDirTest {
 protected:
  fs::path keyFile() const {
    return locations_.machineConfigDir() / "registry" / "SOFTWARE" / "VaderCorp" / "Vader.json";
  }
  // Replaces the whole file and puts a second value beside InstallerId, so the lookup has to go by
  // name.
  void WriteValue(const nlohmann::json& value) {
    fs::create_directories(keyFile().parent_path());
    std::ofstream(keyFile(), std::ios::trunc)
        << nlohmann::json{{"InstallerId", value}, {"AppExecPath", {{"type", "REG_SZ"}, {"data", "/x"}}}}
               .dump();
  }
};

TEST_F(HklmValueTest, InstallerIdWithTheRegistryLimits) {
  // A missing key, a missing value and, further down, a damaged file all give "", and reading must
  // not create the key.
  EXPECT_EQ(RegistryUtils::getHklmValue(), "");  // no key
  EXPECT_FALSE(fs::exists(keyFile()));           // and none made
  fs::create_directories(keyFile().parent_path());
  std::ofstream(keyFile()) << R"({"AppExecPath":{"type":"REG_SZ","data":"/x"}})";
  EXPECT_EQ(RegistryUtils::getHklmValue(), "");  // no value

  const auto sz = [](const std::string& text) {
    return nlohmann::json{{"type", "REG_SZ"}, {"data", text}};
  };
  std::string e999;
  // The limit counts UTF-16 bytes with the closing NUL: (999 + 1) * 2 = 2000 still fits, 1001 * 2
  // = 2002 does not. This text is 1998 bytes in UTF-8 but only 999 units, so it must pass.
  for (int i = 0; i < 999; ++i) e999 += "\xC3\xA9";  // é: one UTF-16 unit, two UTF-8 bytes
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string expected;
  } cases[] = {
      {"plain", sz("3fa85f64-5717-4562-b3fc-2c963f66afa6"), "3fa85f64-5717-4562-b3fc-2c963f66afa6"},
      {"empty", sz(""), ""},
      {"999 characters + NUL = 2000 bytes", sz(std::string(999, 'g')), std::string(999, 'g')},
      {"1000 characters + NUL = 2002 bytes", sz(std::string(1000, 'g')), ""},
      {"999 two-byte UTF-8 characters", sz(e999), e999},
      {"up to the first NUL", sz(std::string("grp\0tail", 8)), "grp"},
      {"REG_EXPAND_SZ", {{"type", "REG_EXPAND_SZ"}, {"data", "grp"}}, ""},
      {"REG_MULTI_SZ", {{"type", "REG_MULTI_SZ"}, {"data", "grp"}}, ""},
      {"REG_DWORD", {{"type", "REG_DWORD"}, {"data", 7}}, ""},
      {"data not a text", {{"type", "REG_SZ"}, {"data", 7}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteValue(c.value);
    EXPECT_EQ(RegistryUtils::getHklmValue(), c.expected);
  }
  std::ofstream(keyFile(), std::ios::trunc) << "{damaged";
  EXPECT_EQ(RegistryUtils::getHklmValue(), "");
}

}  // namespace
}  // namespace vader::ui
