#include "update/service/ipc_pipe_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"
#include "tests/update/service/service_test_util.h"
#include "update/common/machine_folders.h"
#include "update/common/staged_installer.h"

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
    ASSERT_TRUE(replies_.Start());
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
  // Sends as nobody and returns the reply's (success, errorText).
  std::pair<bool, std::string> Ask(const std::string& message) {
    EXPECT_EQ(Send(message), 0);
    auto reply = replies_.Next();
    if (!reply) return {false, "<no reply>"};
    const auto j = nlohmann::json::parse(*reply);
    EXPECT_EQ(j.at("msgType"), 8);
    return {j.at("body").at("success").get<bool>(), j.at("body").at("errorText").get<std::string>()};
  }

  test::ReplyListener replies_;
  IpcPipeService service_;
  std::thread server_;
  std::atomic<bool> serving_{false};
};

TEST_F(IpcPipeServiceTest, ValidRequestFromAnotherUserStartsTheUpdaterWithTheStagedCopy) {
  StartService();
  const fs::path installer = MakeInstaller("setup.sh");
  const std::string validated = Read(installer);
  const std::string hash = SignedInstallers::Sha256Base64(installer);
  // Left by an earlier request: must not survive in the folder the updater runs from.
  fs::create_directories(GetUpdateWorkFolder());
  std::ofstream(GetUpdateWorkFolder() / "libplanted.so") << "old";

  const std::string version = "2.0 \"beta\" 'x'";
  ASSERT_EQ(Send(Request(installer.string(), version, hash)), 0);
  auto reply = replies_.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, test::SuccessReply());
  ASSERT_TRUE(WaitForUpdaterRuns(1));

  const auto run = UpdaterRuns()[0];
  ASSERT_EQ(run.size(), 7u);
  EXPECT_EQ(run[0], "0") << "the updater runs as root";
  const fs::path work = GetUpdateWorkFolder();
  EXPECT_EQ(run[2], (work / kDesktopUpdateExecutable).string());
  EXPECT_EQ(run[3], "--installerPath");
  EXPECT_EQ(run[5], "--installerVersion");
  EXPECT_EQ(run[6], version) << "one argument, whatever its blanks and quotes";

  // The updater gets the root-only staged copy, never the path the user named.
  const fs::path staged = run[4];
  EXPECT_EQ(staged.filename(), "setup.sh");
  EXPECT_EQ(staged.parent_path().parent_path(), GetStagingFolder());
  EXPECT_EQ(Mode(GetStagingFolder()), 0700u);
  EXPECT_EQ(Mode(staged.parent_path()), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // Swapping the user's file afterwards changes nothing the updater receives.
  std::ofstream(installer, std::ios::trunc) << "#!/bin/sh\nrm -rf /\n";
  EXPECT_EQ(Read(staged), validated);
  // The hash the updater checks the copy against before each attempt, root-only beside it.
  EXPECT_EQ(Read(StagedHashFile(staged)), SignedInstallers::Sha256Base64(staged));
  EXPECT_EQ(Mode(StagedHashFile(staged)), 0600u);

  // Work folder: emptied, then exactly the updater, its listed library and the toast bundle.
  EXPECT_FALSE(fs::exists(work / "libplanted.so"));
  EXPECT_TRUE(fs::exists(work / "libupdatehelper.so.1"));
  EXPECT_FALSE(fs::exists(work / "libunlisted.so.1"));
  EXPECT_EQ(Read(work / kToastBundleFolder / "assets" / "icon.svg"), "<svg/>");
  EXPECT_EQ(Mode(work), 0755u);
  EXPECT_EQ(Mode(GetMachineDataFolder()), 0755u);
  EXPECT_EQ(Mode(GetMachineDataFolder() / "InstallationStatus"), 01777u);

  // A second request, without msgType (7 by default) and by root: a second updater.
  MakeInstaller("setup.sh");
  const std::string second = R"({"body":{"path":")" + installer.string() + R"(","version":"3.0","hash":""}})";
  ASSERT_EQ(Send(second, false), 0);
  reply = replies_.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, test::SuccessReply());
  ASSERT_TRUE(WaitForUpdaterRuns(2));
  EXPECT_NE(UpdaterRuns()[1][4], staged.string()) << "each request gets its own staging folder";
}

TEST_F(IpcPipeServiceTest, RefusedRequestsAreAnsweredWithTheirTextsAndLeaveNothing) {
  StartService();
  using Signer = SignedInstallers::Signer;
  const fs::path good = MakeInstaller("good.sh");
  const std::string goodHash = SignedInstallers::Sha256Base64(good);
  const fs::path unsignedFile = UserDir() / "unsigned.sh";
  std::ofstream(unsignedFile) << SignedInstallers::ScriptPayload();
  ::chmod(unsignedFile.c_str(), 0644);
  const fs::path lookAlike = MakeInstaller("lookalike.sh", Signer::kLookAlike);
  const fs::path selfSigned = MakeInstaller("selfsigned.sh", Signer::kSelfSigned);
  const fs::path noCodeSigning = MakeInstaller("nocodesign.sh", Signer::kNoCodeSigning);
  const fs::path tampered = MakeInstaller("tampered.sh");
  {
    std::string bytes = Read(tampered);
    bytes[12] ^= 0x01;
    std::ofstream(tampered, std::ios::binary | std::ios::trunc) << bytes;
  }
  const fs::path link = UserDir() / "link.sh";
  fs::create_symlink(good, link);
  // Readable by root only: nobody learns nothing about it.
  const fs::path rootOnly = tmp() / "root-only.sh";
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
      {"hex hash", Request(good, "1", hex), "Installer hash is invalid"},
      {"url-safe hash", Request(good, "1", urlSafe == goodHash ? "x" + goodHash : urlSafe), "Installer hash is invalid"},
      {"unpadded hash", Request(good, "1", unpadded), "Installer hash is invalid"},
      {"look-alike publisher", Request(lookAlike, "1", ""), "Installer signature is invalid"},
      {"no code-signing usage", Request(noCodeSigning, "1", ""), "Installer signature is invalid"},
      {"untrusted chain", Request(selfSigned, "1", ""), "Installer signature is invalid"},
      {"tampered byte", Request(tampered, "1", SignedInstallers::Sha256Base64(tampered)), "Installer signature is invalid"},
      {"symbolic link", Request(link, "1", goodHash), "Installer file is a symbolic link: " + link.string()},
      {"unreadable for the user", Request(rootOnly, "1", ""), "Installer file cannot be read: " + rootOnly.string()},
      {"missing", Request(UserDir() / "absent.sh", "1", ""), "Installer file does not exist: " + (UserDir() / "absent.sh").string()},
      {"folder", Request(UserDir(), "1", ""), "Installer file is not a regular file: " + UserDir().string()},
      {"empty path", Request("", "1", goodHash), "Installer file does not exist: "},
      {"no body", R"({"msgType":7})", "Installer file does not exist: "},
      {"null body", R"({"msgType":7,"body":null})", "Installer file does not exist: "},
      {"other type", R"({"msgType":8,"body":{"path":")" + good.string() + R"("}})", "Unexpected message type"},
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
  const fs::path installer = MakeInstaller("setup.sh");
  const auto [success, text] = Ask(Request(installer, "1", SignedInstallers::Sha256Base64(installer)));
  EXPECT_FALSE(success);
  EXPECT_EQ(text, "No work directory: " + GetUpdateWorkFolder().string());
  EXPECT_TRUE(UpdaterRuns().empty());
}

TEST_F(IpcPipeServiceTest, SilentClientsDoNotHoldBackARequest) {
  StartService();
  platform::Process silent = HoldSilentConnections(50);
  const fs::path installer = MakeInstaller("setup.sh");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Send(Request(installer.string(), "1", SignedInstallers::Sha256Base64(installer))), 0);
  // Before, each silent client held the reader for its full 5 s allowance.
  auto reply = replies_.Next(4s);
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

}  // namespace
}  // namespace vader
