#include "update/service/ipc_pipe_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/code_signing.h"
#include "platform/key_store.h"
#include "platform/user_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"
#include "tests/update/service/service_test_util.h"
#include "update/common/machine_folders.h"
#include "update/common/staged_installer.h"
#include "update/common/windows_helpers.h"
#include "update/updater/auto_update_task_scheduler.h"

namespace vader {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::SignedInstallers;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The service endpoint in this process, serving on a thread of its own.
class IpcPipeServiceTest : public test::UpdateServiceFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the update service runs as root";
  }
  // Root's own main app (this process): the replies to requests sent as root.
  test::ReplyListener& RootReplies() {
    if (!rootAppStarted_) {
      EXPECT_TRUE(replies_.Start());
      rootAppStarted_ = true;
    }
    return replies_;
  }
  void StartService() {
    std::string error;
    ASSERT_TRUE(PrepareMachineDataFolder(&error)) << error;
    server_ = std::thread([this] { service_.Run([this] { serving_ = true; }); });
    ASSERT_TRUE(test::WaitFor([this] { return serving_.load(); }));
  }
  void TearDown() override {
    service_.Shutdown();
    if (server_.joinable()) server_.join();
  }
  // Sends as nobody and returns the reply nobody's own app gets: (success, errorText).
  std::pair<bool, std::string> Ask(const std::string& message) {
    test::RecordedMessages& replies = NobodyReplies();
    EXPECT_EQ(Send(message), 0);
    return Parse(replies.Next(60s));
  }
  static std::pair<bool, std::string> Parse(const std::optional<std::string>& reply) {
    if (!reply) return {false, "<no reply>"};
    const auto j = nlohmann::json::parse(*reply);
    EXPECT_EQ(j.at("msgType"), 8);
    return {j.at("body").at("success").get<bool>(), j.at("body").at("errorText").get<std::string>()};
  }
  // A value of the service's settings in the machine key.
  static void SetMachineValue(const std::string& name, uint32_t value) {
    platform::KeyStore key(platform::KeyRoot::kLocalMachine, windows::kSuiteRegistryKey,
                           platform::kKeyReadWrite);
    ASSERT_TRUE(key.SetIntValue(name, value));
  }
  // A file of nobody's that declares `size` bytes and holds none (a sparse file).
  fs::path Sparse(const std::string& name, uint64_t size) {
    const fs::path path = UserDir() / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
    ::close(fd);
    ::chown(path.c_str(), test::kNobody, test::kNobody);
    return path;
  }

  test::ReplyListener replies_;
  bool rootAppStarted_ = false;
  IpcPipeService service_;
  std::thread server_;
  std::atomic<bool> serving_{false};
};

// The signed bytes of a file made by SignedInstallers: everything before the signature.
std::string Payload(const std::string& signedBytes) {
  const size_t n = signedBytes.size();
  uint64_t cms = 0;
  for (int i = 7; i >= 0; --i) cms = (cms << 8) | static_cast<unsigned char>(signedBytes[n - 16 + static_cast<size_t>(i)]);
  return signedBytes.substr(0, n - 16 - cms);
}

// The same signed file with `extra` inside its signature region, after the signature: the
// length in the trailer grows to cover it.
std::string WithBytesAfterTheSignature(const std::string& signedBytes, const std::string& extra) {
  const size_t n = signedBytes.size();
  uint64_t cms = 0;
  for (int i = 7; i >= 0; --i) cms = (cms << 8) | static_cast<unsigned char>(signedBytes[n - 16 + static_cast<size_t>(i)]);
  std::string out = signedBytes.substr(0, n - 16) + extra;
  uint64_t grown = cms + extra.size();
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(grown & 0xff));
    grown >>= 8;
  }
  return out + std::string(platform::kSignatureMagic);
}

TEST_F(IpcPipeServiceTest, ValidRequestFromAnotherUserStartsTheUpdaterWithTheSignedPayload) {
  test::LogCapture log;
  StartService();
  const fs::path installer = MakeInstaller("setup.exe");
  const std::string validated = Read(installer);
  const std::string hash = SignedInstallers::Sha256Base64(installer);
  // Left by an earlier request: must not survive in the folder the updater runs from.
  fs::create_directories(GetUpdateWorkFolder());
  std::ofstream(GetUpdateWorkFolder() / "libplanted.so") << "old";

  const std::string version = "2.0.0-beta+7";
  test::RecordedMessages& replies = NobodyReplies();
  ASSERT_EQ(Send(Request(installer.string(), version, hash)), 0);
  auto reply = replies.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, test::SuccessReply());
  ASSERT_TRUE(WaitForUpdaterRuns(1));
  EXPECT_NE(log.Text().find("info OnPipeDataReceived: Install requested by uid 65534 pid "),
            std::string::npos)
      << "who asked for a root install is on record";

  const auto run = UpdaterRuns()[0];
  ASSERT_EQ(run.size(), 7u);
  EXPECT_EQ(run[0], "0") << "the updater runs as root";
  const fs::path work = GetUpdateWorkFolder();
  EXPECT_EQ(run[2], (work / kDesktopUpdateExecutable).string());
  EXPECT_EQ(run[3], "--installerPath");
  EXPECT_EQ(run[5], "--installerVersion");
  EXPECT_EQ(run[6], version);

  // The updater gets the root-only staged copy, never the path the user named.
  const fs::path staged = run[4];
  EXPECT_EQ(staged.filename(), "setup.exe");
  EXPECT_EQ(staged.parent_path().parent_path(), GetStagingFolder());
  EXPECT_EQ(Mode(GetStagingFolder()), 0700u);
  EXPECT_EQ(Mode(staged.parent_path()), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // Swapping the user's file afterwards changes nothing the updater receives. What is staged is
  // exactly the signed payload, the signature kept apart: nothing unsigned is run as root.
  std::ofstream(installer, std::ios::trunc) << "#!/bin/sh\nrm -rf /\n";
  EXPECT_EQ(Read(staged), Payload(validated));
  EXPECT_EQ(Read(StagedSignatureFile(staged)),
            validated.substr(Payload(validated).size(), validated.size() - Payload(validated).size() - 16));
  // The hash the updater checks the copy against before each attempt, root-only beside it.
  EXPECT_EQ(Read(StagedHashFile(staged)), SignedInstallers::Sha256Base64(staged));
  EXPECT_EQ(Mode(StagedHashFile(staged)), 0600u);
  EXPECT_EQ(Mode(StagedSignatureFile(staged)), 0600u);
  EXPECT_NO_THROW(VerifyStagedInstaller(staged));

  // Work folder: emptied, then exactly the updater, its listed library and the toast bundle.
  EXPECT_FALSE(fs::exists(work / "libplanted.so"));
  EXPECT_TRUE(fs::exists(work / "libupdatehelper.so.1"));
  EXPECT_FALSE(fs::exists(work / "libunlisted.so.1"));
  EXPECT_EQ(Read(work / kToastBundleFolder / "assets" / "icon.svg"), "<svg/>");
  EXPECT_EQ(Mode(work), 0755u);
  EXPECT_EQ(Mode(GetMachineDataFolder()), 0755u);
  EXPECT_EQ(Mode(GetMachineDataFolder() / "InstallationStatus"), 01777u);

  // A second request, without msgType (7 by default) and by root: a second updater, and the
  // reply goes to root's own app, not to nobody's.
  MakeInstaller("setup.exe");
  const std::string second = R"({"body":{"path":")" + installer.string() + R"(","version":"3.0","hash":""}})";
  test::ReplyListener& rootApp = RootReplies();
  ASSERT_EQ(Send(second, false), 0);
  reply = rootApp.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, test::SuccessReply());
  ASSERT_TRUE(WaitForUpdaterRuns(2));
  EXPECT_NE(UpdaterRuns()[1][4], staged.string()) << "each request gets its own staging folder";
  EXPECT_EQ(replies.All().size(), 1u) << "nobody's app saw only its own reply";
}

TEST_F(IpcPipeServiceTest, RefusedRequestsAreAnsweredWithTheirTextsAndLeaveNothing) {
  StartService();
  using Signer = SignedInstallers::Signer;
  const fs::path good = MakeInstaller("good.exe");
  const std::string goodHash = SignedInstallers::Sha256Base64(good);
  const fs::path unsignedFile = UserDir() / "unsigned.exe";
  std::ofstream(unsignedFile) << SignedInstallers::ScriptPayload();
  ::chmod(unsignedFile.c_str(), 0644);
  const fs::path lookAlike = MakeInstaller("lookalike.exe", Signer::kLookAlike);
  const fs::path selfSigned = MakeInstaller("selfsigned.exe", Signer::kSelfSigned);
  const fs::path noCodeSigning = MakeInstaller("nocodesign.exe", Signer::kNoCodeSigning);
  const fs::path tampered = MakeInstaller("tampered.exe");
  {
    std::string bytes = Read(tampered);
    bytes[12] ^= 0x01;
    std::ofstream(tampered, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Signed, then bytes slipped in after the signature inside its region: unsigned bytes that
  // would travel along with the installer.
  const fs::path smuggled = MakeInstaller("smuggled.exe");
  {
    const std::string withExtra = WithBytesAfterTheSignature(Read(smuggled), "\nrm -rf /\n");
    std::ofstream(smuggled, std::ios::binary | std::ios::trunc) << withExtra;
  }
  const fs::path script = MakeInstaller("setup.sh");
  const fs::path link = UserDir() / "link.exe";
  fs::create_symlink(good, link);
  const fs::path folder = UserDir() / "folder.exe";
  fs::create_directories(folder);
  // Readable by root only: nobody learns nothing about it.
  const fs::path rootOnly = tmp() / "root-only.exe";
  pki_.Sign(rootOnly, SignedInstallers::ScriptPayload(), Signer::kPublisher);
  ::chmod(rootOnly.c_str(), 0600);

  std::string hex;
  {
    // The digest as hexadecimal digits instead of base64.
    const auto r = platform::RunProcess({"sha256sum", good.string()}, 10s);
    hex = r.output.substr(0, 64);
  }
  std::string urlSafe = goodHash;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  const std::string unpadded = goodHash.substr(0, goodHash.size() - 1);
  const std::string goodPath = good.string();

  const std::string kNoSignature = "vader::windows::InstallerValidator::IsSignatureValid: CryptQueryObject failed. Error: ";
  struct Case {
    const char* name;
    std::string message;
    std::string text;     // the reply's text, or its beginning when prefix is set
    bool prefix = false;
  };
  const Case cases[] = {
      {"unsigned", Request(unsignedFile, "1", SignedInstallers::Sha256Base64(unsignedFile)), kNoSignature, true},
      {"unsigned, empty hash", Request(unsignedFile, "1", ""), kNoSignature, true},
      {"bytes after the signature", Request(smuggled, "1", SignedInstallers::Sha256Base64(smuggled)), kNoSignature, true},
      {"hex hash", Request(good, "1", hex), "Installer hash is invalid"},
      {"url-safe hash", Request(good, "1", urlSafe == goodHash ? "x" + goodHash : urlSafe), "Installer hash is invalid"},
      {"unpadded hash", Request(good, "1", unpadded), "Installer hash is invalid"},
      {"look-alike publisher", Request(lookAlike, "1", ""), "Installer signature is invalid"},
      {"no code-signing usage", Request(noCodeSigning, "1", ""), "Installer signature is invalid"},
      {"untrusted chain", Request(selfSigned, "1", ""), "Installer signature is invalid"},
      {"tampered byte", Request(tampered, "1", SignedInstallers::Sha256Base64(tampered)), "Installer signature is invalid"},
      // What the updater would refuse never gets "Success", and nothing is copied for it.
      {"version with a blank", Request(good, "1 2", goodHash), "Invalid installer version: 1 2"},
      {"version like an option", Request(good, "-rc1", goodHash), "Invalid installer version: -rc1"},
      {"no version", Request(good, "", goodHash), "Invalid installer version: "},
      {"version with quotes", Request(good, "2.0 \"beta\"", goodHash), "Invalid installer version: 2.0 \"beta\""},
      {"script extension", Request(script, "1", ""), "Invalid File Extension for path: " + script.string()},
      {"capital extension", Request(UserDir() / "setup.EXE", "1", ""), "Invalid File Extension for path: " + (UserDir() / "setup.EXE").string()},
      {"symbolic link", Request(link, "1", goodHash), "Installer file is a symbolic link: " + link.string()},
      {"unreadable for the user", Request(rootOnly, "1", ""), "Installer file cannot be read: " + rootOnly.string()},
      {"missing", Request(UserDir() / "absent.exe", "1", ""), "Installer file does not exist: " + (UserDir() / "absent.exe").string()},
      {"folder", Request(folder, "1", ""), "Installer file is not a regular file: " + folder.string()},
      {"empty path", Request("", "1", goodHash), "Installer file does not exist: "},
      {"no body", R"({"msgType":7})", "Installer file does not exist: "},
      {"null body", R"({"msgType":7,"body":null})", "Installer file does not exist: "},
      {"other type", R"({"msgType":8,"body":{"path":")" + goodPath + R"("}})", "Unexpected message type"},
      // A message type is an integer: a float is not taken for the nearest one.
      {"type 7.5", R"({"msgType":7.5,"body":{"path":")" + goodPath + R"(","version":"1"}})", "[json.exception.type_error.302]", true},
      {"type 7.0", R"({"msgType":7.0,"body":{"path":")" + goodPath + R"(","version":"1"}})", "[json.exception.type_error.302]", true},
      {"type 1e300", R"({"msgType":1e300,"body":{"path":")" + goodPath + R"(","version":"1"}})", "[json.exception.type_error.302]", true},
      {"type past int", R"({"msgType":4294967303,"body":{"path":")" + goodPath + R"(","version":"1"}})", "[json.exception.out_of_range.406]", true},
      {"type as text", R"({"msgType":"7","body":{"path":")" + goodPath + R"(","version":"1"}})", "[json.exception.type_error.302]", true},
      {"not JSON", "install please", "[json.exception.parse_error.101]", true},
      {"comment", R"({"msgType":7 /* x */})", "[json.exception.parse_error.101]", true},
      {"path of the wrong type", R"({"msgType":7,"body":{"path":5}})", "[json.exception.type_error.302]", true},
      {"array", "[1,2]", "[json.exception.type_error.", true},
      {"body of the wrong type", R"({"msgType":7,"body":"setup.exe"})", "[json.exception.type_error.", true},
      // Not UTF-8: the reply still goes out, with the bad byte replaced.
      {"invalid UTF-8 path", "{\"msgType\":7,\"body\":{\"path\":\"/absent/\xff\"}}", "[json.exception.parse_error.101]", true},
  };
  for (const Case& c : cases) {
    const auto [success, text] = Ask(c.message);
    EXPECT_FALSE(success) << c.name;
    if (c.prefix) {
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.name;
    }
  }
  EXPECT_TRUE(UpdaterRuns().empty());
  EXPECT_TRUE(fs::is_empty(GetStagingFolder())) << "a refused installer's staged copy is removed";
}

TEST_F(IpcPipeServiceTest, ReplyWithInvalidUtf8IsStillValidJson) {
  UpdateInstallResponse response;
  response.body.errorText = "Installer file does not exist: /tmp/\xff\xfe";
  const std::string text = SerializeResponse(response);
  EXPECT_EQ(text, "{\"body\":{\"errorText\":\"Installer file does not exist: /tmp/\xEF\xBF\xBD\xEF\xBF\xBD\",\"success\":false},\"msgType\":8}");
  EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST_F(IpcPipeServiceTest, WorkFolderThatIsAFileEndsTheRequest) {
  StartService();
  std::ofstream(GetUpdateWorkFolder()) << "not a folder";
  const fs::path installer = MakeInstaller("setup.exe");
  const auto [success, text] = Ask(Request(installer, "1", SignedInstallers::Sha256Base64(installer)));
  EXPECT_FALSE(success);
  EXPECT_EQ(text, "No work directory: " + GetUpdateWorkFolder().string());
  EXPECT_TRUE(UpdaterRuns().empty());
  EXPECT_TRUE(fs::is_empty(GetStagingFolder()));
}

TEST_F(IpcPipeServiceTest, SilentClientsDoNotHoldBackARequest) {
  StartService();
  test::RecordedMessages& replies = NobodyReplies();
  platform::Process silent = HoldSilentConnections(50);
  const fs::path installer = MakeInstaller("setup.exe");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Send(Request(installer.string(), "1", SignedInstallers::Sha256Base64(installer))), 0);
  // Before, each silent client held the reader for its full 5 s allowance.
  auto reply = replies.Next(4s);
  ASSERT_TRUE(reply) << "the request waited behind the silent clients";
  EXPECT_EQ(*reply, test::SuccessReply());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  silent.Kill(SIGKILL);
  silent.Wait();
}

TEST_F(IpcPipeServiceTest, LegacyDownloadFolderIsRemovedAtStart) {
  const fs::path legacy = GetMachineDataFolder() / "downloads";
  fs::create_directories(legacy / "old");
  std::ofstream(legacy / "old" / "setup.exe") << "x";
  test::LogCapture log;
  StartService();
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(log.Contains("info CleanupLegacyDirectories: Deleted: 3, " + legacy.string())) << log.Text();
}

TEST_F(IpcPipeServiceTest, MachineFolderOfAnotherUserOrWritableByOthersIsRefused) {
  const fs::path root = GetMachineDataFolder();
  fs::create_directories(root);
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool ok;
  };
  for (const Case& c : {Case{"ours", 0, 0700, true}, Case{"group-writable", 0, 0775, false},
                        Case{"world-writable", 0, 0777, false}, Case{"another user's", test::kNobody, 0755, false}}) {
    ASSERT_EQ(::chown(root.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
    std::string error;
    EXPECT_EQ(PrepareMachineDataFolder(&error), c.ok) << c.name << ": " << error;
  }
  // A link in place of a folder is not followed.
  ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  fs::create_directories(tmp() / "elsewhere");
  fs::create_directory_symlink(tmp() / "elsewhere", root / "DesktopUpdate");
  std::string error;
  EXPECT_FALSE(EnsureOwnedFolder(root / "DesktopUpdate", 0755, &error));
}

// Attacks of another local user ("nobody") on the root service and on the console user's app
// (root's, here): replies never reach another user, and a bounded log.

TEST_F(IpcPipeServiceTest, AForeignUsersRequestNeverReachesAnotherUsersApp) {
  StartService();
  test::ReplyListener& victim = RootReplies();
  // The text the victim's app reads as "the signature could not be read": before, it threw
  // away its verified download on this reply to somebody else's request.
  const std::string forged = R"({"msgType":7,"body":{"path":"x IsSignatureValid: CryptQueryObject failed"}})";
  const auto [success, text] = Ask(forged);
  EXPECT_FALSE(success);
  EXPECT_EQ(text, "Invalid installer version: ");
  const fs::path installer = MakeInstaller("setup.exe");
  const auto [ok, okText] = Ask(Request(installer, "1", ""));
  EXPECT_TRUE(ok) << okText;
  EXPECT_FALSE(victim.Next(0s)) << "the victim's app got a reply it never asked for";
}

TEST_F(IpcPipeServiceTest, AUserHoldingAnotherUsersAppNameCatchesNoReply) {
  test::LogCapture log;
  StartService();
  // Root's app does not run; nobody takes the name root's replies go to.
  test::RecordedMessages& caught = Squat(0);
  const fs::path installer = MakeInstaller("setup.exe");
  ASSERT_EQ(Send(Request(installer.string(), "1", ""), false), 0);
  const auto refused = [&] {
    return log.Text().find("SendResponse: the reply to uid 0 was not delivered") != std::string::npos;
  };
  ASSERT_TRUE(test::WaitFor([&] { return refused() || !caught.All().empty(); }, 60s)) << log.Text();
  EXPECT_TRUE(caught.All().empty()) << "nobody read root's reply: " << caught.All().front();
  EXPECT_TRUE(refused());
}

TEST_F(IpcPipeServiceTest, StaleRequestFoldersGoAtStartUnlessHeldOrNeededByTheRecoveryTask) {
  std::string error;
  ASSERT_TRUE(PrepareMachineDataFolder(&error)) << error;
  ASSERT_TRUE(EnsureOwnedFolder(GetStagingFolder(), kStagingFolderMode, &error)) << error;
  auto request = [](const std::string& name) {
    const fs::path folder = GetStagingFolder() / name;
    fs::create_directories(folder);
    std::ofstream(folder / "setup.exe") << "copy";
    return folder / "setup.exe";
  };
  const fs::path left = request("request-left");         // a refused or finished request
  const fs::path running = request("request-running");   // an updater works on it
  const fs::path pending = request("request-pending");   // the recovery task will run it
  const platform::UniqueFd held = LockRequestFolder(running);
  ASSERT_TRUE(held);
  {
    windows::AutoUpdateTaskScheduler task("Vader.Auto.Update");
    ASSERT_TRUE(task.CreateTask("/opt/vader/VaderDesktopUpdate",
                                {"--scheduler", "--installerPath", pending.string(), "--installerVersion", "1"}));
  }
  StartService();
  EXPECT_FALSE(fs::exists(left.parent_path()));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(pending));
}

TEST_F(IpcPipeServiceTest, OversizedAndSparseFilesAreRefusedWithoutBeingCopied) {
  StartService();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(GetMachineDataFolder().c_str(), &st), 0);
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t limitMb;  // 0: the default
    std::string text;
  };
  const uint64_t fourGiB = 4ull << 30;
  const uint64_t overFree = free + (1ull << 30);
  const std::vector<Case> cases = {
      {"4 GiB of nothing", fourGiB, 0,
       "Installer file is too large: " + (UserDir() / "big.exe").string() + " (4294967296 bytes, the limit is 2147483648 bytes)"},
      {"over a lowered limit", 3ull << 20, 2,
       "Installer file is too large: " + (UserDir() / "big.exe").string() + " (3145728 bytes, the limit is 2097152 bytes)"},
      {"more than the disk holds", overFree, 0xFFFFFFFFu,
       "Not enough free space to stage the installer: " + (UserDir() / "big.exe").string() + " (" +
           std::to_string(overFree) + " bytes, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetMachineValue("InstallerSizeLimitMB", c.limitMb);
    const fs::path file = Sparse("big.exe", c.size);
    const auto [success, text] = Ask(Request(file, "1", ""));
    EXPECT_FALSE(success);
    EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    EXPECT_TRUE(fs::is_empty(GetStagingFolder()));
  }
  EXPECT_TRUE(UpdaterRuns().empty());
}

TEST_F(IpcPipeServiceTest, StalledOrGrowingFilesAreRefusedWithinTheTimeLimit) {
  if (!test::CanMountFuse()) GTEST_SKIP() << "needs /dev/fuse to mount a stalling file system";
  StartService();
  SetMachineValue("StagingTimeLimitSeconds", 2);
  struct Case {
    const char* mode;
    std::string text;
  };
  const fs::path mount = tmp() / "fuse";
  const Case cases[] = {
      {"open", "Installer file could not be read within 2 seconds: " + (mount / "setup.exe").string()},
      {"read", "Installer file could not be read within 2 seconds: " + (mount / "setup.exe").string()},
      {"grow", "Installer file changed while it was copied: " + (mount / "setup.exe").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    {
      test::StallingMount fuse(mount, c.mode);
      ASSERT_TRUE(fuse.ok());
      const auto [success, text] = Ask(Request(fuse.File(), "1", ""));
      EXPECT_FALSE(success);
      EXPECT_EQ(text, c.text);
      EXPECT_TRUE(fs::is_empty(GetStagingFolder()));
    }
    // The helper that waited on the mount ends with it.
    ASSERT_TRUE(test::WaitFor([] { return platform::UnfinishedUserHelpers(test::kNobody) == 0; }, 60s));
  }
}

// A signed installer on a mount that never lets its reader go: the helper that copied it still
// holds the staged file after its answer, so the copy is not checked and not used.
TEST_F(IpcPipeServiceTest, ACopyWhoseHelperCannotEndIsNotUsed) {
  if (!test::CanMountFuse()) GTEST_SKIP() << "needs /dev/fuse to mount a stalling file system";
  StartService();
  const fs::path installer = MakeInstaller("setup.exe");
  test::StallingMount fuse(tmp() / "fuse", "flush", installer);
  ASSERT_TRUE(fuse.ok());
  const auto [success, text] = Ask(Request(fuse.File(), "1", SignedInstallers::Sha256Base64(installer)));
  EXPECT_FALSE(success);
  EXPECT_EQ(text, "Unable to stage the installer: " + fuse.File().string() + ". Error: " +
                      std::strerror(EBUSY));
  EXPECT_TRUE(UpdaterRuns().empty());
  EXPECT_TRUE(fs::is_empty(GetStagingFolder()));
}

TEST_F(IpcPipeServiceTest, AStalledRequestHoldsOnlyItsOwnUsersSlotAndShutdownEndsIt) {
  if (!test::CanMountFuse()) GTEST_SKIP() << "needs /dev/fuse to mount a stalling file system";
  test::LogCapture log;
  StartService();
  test::StallingMount fuse(tmp() / "fuse", "open");
  ASSERT_TRUE(fuse.ok());
  test::RecordedMessages& nobody = NobodyReplies();
  ASSERT_EQ(Send(Request(fuse.File().string(), "1", "")), 0);
  ASSERT_TRUE(test::WaitFor([&] { return log.Text().find("Checking the installer file ...") != std::string::npos; }, 60s));

  // Another user's valid request is served meanwhile.
  test::ReplyListener& root = RootReplies();
  const fs::path installer = MakeInstaller("setup.exe");
  ASSERT_EQ(Send(Request(installer.string(), "1", ""), false), 0);
  const auto reply = root.Next(60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, test::SuccessReply());
  EXPECT_TRUE(nobody.All().empty()) << "the stalled request is still open";

  // The same user gets one request at a time.
  ASSERT_EQ(Send(Request(installer.string(), "1", "")), 0);
  EXPECT_EQ(Parse(nobody.Next(60s)).second, "Another request of this user is in progress");

  // Stopping does not wait for the file system that never answers.
  service_.Shutdown();
  server_.join();
  EXPECT_EQ(Parse(nobody.Next(60s)).second, "The update service is stopping");
}

TEST_F(IpcPipeServiceTest, AFloodIsRateLimitedAndTheLogStaysBoundedAndOneLinePerEntry) {
  test::LogCapture log;
  StartService();
  test::RecordedMessages& replies = NobodyReplies();
  // Each request nearly as large as a message may be, with a log line of its own inside.
  const std::string message =
      "{\"msgType\":7}\r\n[2026-01-01T 00:00:00.000Z] [info] [1] FORGED " + std::string(60 * 1024, 'a');
  constexpr int kRequests = 80;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(Send(message), 0);
  ASSERT_TRUE(test::WaitFor([&] { return replies.All().size() == kRequests; }, 120s))
      << replies.All().size();
  size_t limited = 0;
  for (const auto& reply : replies.All()) limited += Parse(reply).second == "Too many requests" ? 1 : 0;
  EXPECT_GT(limited, 0u) << "the flood stayed within the budget";
  // Before: every request was logged whole (about 5 MB here).
  RecordProperty("log_bytes", std::to_string(log.Text().size()));
  RecordProperty("refused_by_budget", std::to_string(limited));
  EXPECT_LT(log.Text().size(), 512u * 1024) << "the log grew by " << log.Text().size();
  for (const auto& line : log.Lines()) {
    EXPECT_NE(line.rfind("[2026-01-01T", 0), 0u) << "a forged line: " << line.substr(0, 80);
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

}  // namespace
}  // namespace vader
