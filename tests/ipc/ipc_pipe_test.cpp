#include "ipc/ipc_pipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipc/install_dir.h"
#include "platform/local_socket.h"
#include "platform/locations.h"
#include "tests/ipc/ipc_test_util.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordingPipe;
using test::RunPeer;
using test::WaitFor;

class IpcPipeTest : public test::TempDirTest {};

TEST_F(IpcPipeTest, NamesIdsAndProgramPaths) {
  const std::string ns = locations_.socketNamespace() + ".u" + std::to_string(::geteuid());
  EXPECT_EQ(IpcPipe::GetServerId(0), "fc94132a6b434d798b113963ea82f9a2");
  EXPECT_EQ(IpcPipe::GetServerId(1), "b570b7442b014ba8ae136e33eaabfd5d");
  EXPECT_EQ(IpcPipe::GetServerId(2), "363207dca2fa44e7817d0fe5d2d09152");
  EXPECT_EQ(IpcPipe::GetServerId(3), "a3ed33d9f88b4d6aa0d49f720a6c975e");
  EXPECT_EQ(IpcPipe::GetServerId(4), "bb3d4370f06345dda000617da4c9ef76");
  EXPECT_EQ(IpcPipe::GetServerId(5), "InvalidServer");
  EXPECT_EQ(IpcPipe::GetServerId(-1), "InvalidServer");
  EXPECT_EQ(IpcPipe::GetPipeName(0), "@" + ns + ".pipe.fc94132a6b434d798b113963ea82f9a2");
  EXPECT_EQ(IpcPipe::GetPipeName(7), "@" + ns + ".pipe.InvalidServer");
  EXPECT_EQ(IpcPipe::GetPipeName(0, 4242),
            "@" + locations_.socketNamespace() + ".u4242.pipe.fc94132a6b434d798b113963ea82f9a2");
  EXPECT_EQ(IpcPipe::GetMutexName(3), "@" + ns + ".mutex.a3ed33d9f88b4d6aa0d49f720a6c975e");
  EXPECT_EQ(IpcPipe::GetPipeName(2),
            (platform::ServiceSocketDir() / "363207dca2fa44e7817d0fe5d2d09152.sock").string());

  test::ScopedEnv install("VADER_INSTALL_DIR", "/opt/vader");
  struct Case {
    int role;
    std::string path;
  };
  const Case cases[] = {{1, "/opt/vader/ToastWindow/VaderToastWindow"},
                        {3, "/opt/vader/Widget/VaderWidget"},
                        {4, "/opt/vader/Personalisation/VaderPersonalisation"},
                        {0, ""},
                        {2, ""},
                        {5, ""},
                        {7, ""}};
  for (const Case& c : cases) {
    std::string wd = "untouched";
    EXPECT_EQ(IpcPipe::GetServerAppPath(c.role, wd), c.path) << c.role;
    EXPECT_EQ(wd, c.path.empty() ? "untouched" : "/opt/vader") << c.role;
  }
  {
    // A relative folder is made absolute: the companion starts in that folder, where a
    // relative program path would no longer lead to it.
    test::ScopedEnv relative("VADER_INSTALL_DIR", "rel/vader");
    std::string wd;
    EXPECT_EQ(IpcPipe::GetServerAppPath(kIpcServerWidget, wd),
              (fs::current_path() / "rel/vader/Widget/VaderWidget").string());
    EXPECT_EQ(wd, (fs::current_path() / "rel/vader").string());
  }
  test::ScopedEnv noInstall("VADER_INSTALL_DIR", std::nullopt);
  // Without the override: the folder of the running program, where the build put this test.
  EXPECT_EQ(GetInstallDir(), fs::canonical(fs::path(IPC_TEST_PEER).parent_path()));
}

TEST_F(IpcPipeTest, MessagesFromAnotherProcessArriveOneByOneWithTheSender) {
  RecordingPipe server(kIpcServerMainApp);
  ASSERT_TRUE(server.Start());

  const std::string first = R"({"msgType":204,"body":{"isSynthEnabled":true,"hasAudioDevices":true}})";
  const std::string second = R"({"msgType":205})";
  auto r1 = RunPeer({"send", "0", first});
  auto r2 = RunPeer({"send", "0", second});
  EXPECT_EQ(r1.status.exitCode, 0) << r1.output;
  EXPECT_EQ(r2.status.exitCode, 0) << r2.output;

  auto m1 = server.Next();
  auto m2 = server.Next();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->message, first);  // two clients: two deliveries, never joined
  EXPECT_EQ(m2->message, second);
  EXPECT_EQ(m1->peer.uid, platform::EffectiveUserId());
  EXPECT_GT(m1->peer.pid, 0);
  EXPECT_NE(m1->peer.pid, ::getpid());
  EXPECT_NE(m1->peer.pid, m2->peer.pid);

  // A second server of the same role cannot start, in this process or another.
  RecordingPipe second_server(kIpcServerMainApp);
  EXPECT_FALSE(second_server.Start());
}

TEST_F(IpcPipeTest, SendersOnManyThreadsLoseNothing) {
  // Clients that connect while the reader handles another one wait in the queue instead of
  // being turned away as busy.
  RecordingPipe server(kIpcServerMainApp);
  ASSERT_TRUE(server.Start());
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      IpcPipe client(kIpcServerNone);
      for (int i = 0; i < kEach; ++i) {
        const std::string m = R"({"msgType":802,"body":{"selectedMic":")" + std::to_string(t) +
                              "-" + std::to_string(i) + R"("}})";
        if (!client.Send(kIpcServerMainApp, m)) ++failed;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failed.load(), 0);
  std::set<std::string> seen;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = server.Next();
    ASSERT_TRUE(m) << "after " << n << " messages";
    EXPECT_EQ(RouteIpcMessage(m->message), kIpcServerMainApp) << m->message;
    EXPECT_TRUE(seen.insert(m->message).second) << "delivered twice: " << m->message;
  }
  EXPECT_EQ(server.Pending(), 0u);
}

TEST_F(IpcPipeTest, EmptyAbsentAndInvalidTargets) {
  IpcPipe client(kIpcServerNone);
  // Nobody serves role 3: refused at once, not after a wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Send(kIpcServerWidget, R"({"msgType":201,"body":{}})"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(client.Send(kIpcServerWidget, ""));  // empty: nothing to write
  EXPECT_FALSE(client.Send(7, R"({"msgType":1})"));
  EXPECT_FALSE(client.Send(-1, R"({"msgType":1})"));
  // The update service is never started, nor the main app.
  EXPECT_FALSE(client.SendOrStart(kIpcServerUpdateService, R"({"msgType":7})", true));
  EXPECT_FALSE(client.SendOrStart(kIpcServerMainApp, R"({"msgType":3})", true));
  EXPECT_FALSE(client.SendByStarting(kIpcServerUpdateService, R"({"msgType":7})"));
  EXPECT_FALSE(IpcPipe(7).Start());

  // An empty send writes nothing: the next message is the first one delivered.
  RecordingPipe server(kIpcServerWidget);
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(client.Send(kIpcServerWidget, ""));
  EXPECT_TRUE(client.Send(kIpcServerWidget, "after"));
  auto m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, "after");
}

TEST_F(IpcPipeTest, WholeMessagesUpToTheLimit) {
  test::LogCapture log;  // outlives the reader, which logs through it
  RecordingPipe server(kIpcServerPersonalisation);
  ASSERT_TRUE(server.Start());

  std::string big = R"({"msgType":600,"body":{"pad":")";
  big += std::string(5000 - big.size() - 3, 'x') + R"("}})";
  ASSERT_EQ(big.size(), 5000u);
  auto r = RunPeer({"send", "4", big});
  EXPECT_EQ(r.status.exitCode, 0) << r.output;
  auto m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, big);  // whole, in one delivery

  IpcPipe client(kIpcServerNone);
  const std::string atLimit(kMaxIpcMessageSize, 'a');
  EXPECT_TRUE(client.Send(kIpcServerPersonalisation, atLimit));
  m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message.size(), kMaxIpcMessageSize);

  // The sender refuses a longer one and says so.
  EXPECT_FALSE(client.Send(kIpcServerPersonalisation, atLimit + "b"));
  EXPECT_NE(log.Text().find("refused"), std::string::npos) << log.Text();

  // A foreign client that writes too much anyway is cut off and its message dropped.
  const auto address = platform::LocalSocketAddress::Abstract(
      IpcPipe::GetPipeName(kIpcServerPersonalisation).substr(1));
  platform::LocalSocketSend(address, atLimit + "b");
  EXPECT_TRUE(client.Send(kIpcServerPersonalisation, "next"));
  m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, "next");
  EXPECT_NE(log.Text().find("dropped a message of more than 65536 bytes"), std::string::npos)
      << log.Text();
}

TEST_F(IpcPipeTest, StopEndsTheReaderPromptlyInEveryState) {
  {  // waiting for a client
    RecordingPipe server(kIpcServerToastWindow);
    ASSERT_TRUE(server.Start());
    const auto start = std::chrono::steady_clock::now();
    server.Stop();
    server.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  {  // reading from a client that connected and says nothing
    RecordingPipe server(kIpcServerToastWindow);
    ASSERT_TRUE(server.Start());
    const fs::path ready = tmp() / "connected";
    auto silent = platform::Process::Start({IPC_TEST_PEER, "silent", "1", ready.string()});
    ASSERT_TRUE(silent);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }));
    // Give the reader a moment to accept the connection and sit in its read; a stop in
    // either state must end it.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    server.Stop();
    server.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    silent->Kill(SIGKILL);
    silent->Wait();
  }
  {  // stopped before it started: the reader ends at once
    RecordingPipe server(kIpcServerToastWindow);
    server.Stop();
    ASSERT_TRUE(server.Start());
    server.Join();
  }
  // After the endpoint is gone the role can be served again.
  RecordingPipe again(kIpcServerToastWindow);
  EXPECT_TRUE(again.Start());
}

TEST_F(IpcPipeTest, SendOrStartStartsTheCompanionWithTheMessage) {
  const fs::path install = tmp() / "install";
  fs::create_directories(install / "Widget");
  fs::create_symlink(IPC_FAKE_COMPANION, install / "Widget" / "VaderWidget");
  const fs::path record = tmp() / "record.json";
  test::ScopedEnv installEnv("VADER_INSTALL_DIR", install.string());
  test::ScopedEnv recordEnv("VADER_TEST_COMPANION_RECORD", record.string());
  test::ScopedEnv roleEnv("VADER_TEST_COMPANION_ROLE", "3");

  // Quotes, backslashes and a trailing backslash reach the program unchanged.
  const std::string message =
      R"({"msgType":200,"body":{"dx":240.0,"name":"Mic \"One\" C:\\","isSynthEnabled":true}})" +
      std::string(" \\");
  IpcPipe client(kIpcServerMainApp);
  ASSERT_TRUE(client.SendOrStart(kIpcServerWidget, message, true));

  auto readRecord = [&]() -> nlohmann::json {
    std::ifstream in(record);
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
  };
  nlohmann::json rec;
  ASSERT_TRUE(WaitFor([&] {
    rec = readRecord();
    return rec.is_object() && rec.value("serving", false);
  })) << rec.dump();
  ASSERT_EQ(rec["argv"].size(), 2u);
  EXPECT_EQ(rec["argv"][0], (install / "Widget" / "VaderWidget").string());
  EXPECT_EQ(rec["argv"][1], message);
  EXPECT_EQ(rec["cwd"], fs::canonical(install).string());
  EXPECT_EQ(rec["ppid"], ::getpid());
  EXPECT_EQ(rec["sid"], rec["pid"]) << "a session of its own";
  const pid_t companion = rec["pid"].get<pid_t>();

  // Now it serves its role: the next message goes to it, nothing new is started.
  ASSERT_TRUE(client.SendOrStart(kIpcServerWidget, R"({"msgType":201,"body":{}})", true));
  ASSERT_TRUE(WaitFor([&] {
    rec = readRecord();
    return rec.is_object() && rec["messages"].size() == 1;
  })) << rec.dump();
  EXPECT_EQ(rec["messages"][0], R"({"msgType":201,"body":{}})");
  EXPECT_EQ(rec["pid"], companion);

  ::kill(companion, SIGKILL);
  // Reaped in the background: the pid disappears instead of staying a zombie.
  EXPECT_TRUE(WaitFor([&] { return ::kill(companion, 0) != 0; }));

  // A message far over one pipe read still reaches the started program whole.
  {
    test::ScopedEnv noRole("VADER_TEST_COMPANION_ROLE", std::nullopt);
    const std::string longMessage =
        R"({"msgType":600,"body":{"pad":")" + std::string(5000, 'y') + R"("}})";
    ASSERT_TRUE(client.SendByStarting(kIpcServerWidget, longMessage));
    ASSERT_TRUE(WaitFor([&] {
      rec = readRecord();
      return rec.is_object() && rec["pid"] != companion;
    })) << rec.dump();
    ASSERT_EQ(rec["argv"].size(), 2u);
    EXPECT_EQ(rec["argv"][1], longMessage);
  }

  // A missing program cannot be started.
  fs::remove(install / "Widget" / "VaderWidget");
  EXPECT_FALSE(client.SendByStarting(kIpcServerWidget, "{}"));
  EXPECT_FALSE(client.SendOrStart(kIpcServerToastWindow, R"({"msgType":400,"body":{}})", true));
}

TEST_F(IpcPipeTest, SecondInstanceForwardsItsCommandLineToTheFirst) {
  ASSERT_FALSE(IpcPipe::CheckSingleInstance(kIpcServerMainApp, "first"));
  RecordingPipe server(kIpcServerMainApp);
  ASSERT_TRUE(server.Start());

  auto second = RunPeer({"instance", "0", R"("--installer" "{\"msgType\":3}")"});
  EXPECT_EQ(second.status.exitCode, 10) << second.output;
  auto m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, R"("--installer" "{\"msgType\":3}")");

  // An empty command line reports the running instance and writes nothing.
  auto quiet = RunPeer({"instance", "0", ""});
  EXPECT_EQ(quiet.status.exitCode, 10);
  IpcPipe(kIpcServerNone).Send(kIpcServerMainApp, "marker");
  m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, "marker");

  // The calling process counts too.
  EXPECT_TRUE(IpcPipe::CheckSingleInstance(kIpcServerMainApp, "again"));
  m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, "again");

  // Released: another process can take it (and lets it go when it ends).
  IpcPipe::ReleaseInstanceMutex(kIpcServerMainApp);
  IpcPipe::ReleaseInstanceMutex(kIpcServerMainApp);  // nothing kept: no effect
  EXPECT_EQ(RunPeer({"instance", "0", "x"}).status.exitCode, 0);
  EXPECT_FALSE(IpcPipe::CheckSingleInstance(kIpcServerMainApp, ""));
  IpcPipe::ReleaseInstanceMutex(kIpcServerMainApp);
}

TEST_F(IpcPipeTest, SendWithRetryTriesFourTimesAndReachesALateServer) {
  IpcPipe client(kIpcServerNone);
  // Nobody serves the role: four attempts, each failure followed by its pause.
  auto start = std::chrono::steady_clock::now();
  client.SendWithRetry(kIpcServerWidget, R"({"msgType":201,"body":{}})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

  // A server that appears while the attempts go on gets the message once. The sender holds
  // after its first failed attempt until the server is up, however the threads are scheduled.
  struct GatedClient : IpcPipe {
    GatedClient() : IpcPipe(kIpcServerNone) {}
    bool Send(int server, std::string message) override {
      const bool sent = IpcPipe::Send(server, std::move(message));
      if (++attempts == 1) {
        firstFailed = !sent;
        WaitFor([&] { return serverUp.load(); }, 30s);
      }
      return sent;
    }
    std::atomic<int> attempts{0};
    std::atomic<bool> firstFailed{false};
    std::atomic<bool> serverUp{false};
  } gated;
  RecordingPipe server(kIpcServerWidget);
  std::chrono::steady_clock::duration took{};
  std::thread sender([&] {
    const auto t0 = std::chrono::steady_clock::now();
    gated.SendWithRetry(kIpcServerWidget, "late");
    took = std::chrono::steady_clock::now() - t0;
  });
  ASSERT_TRUE(WaitFor([&] { return gated.attempts.load() >= 1; }, 30s));
  const bool started = server.Start();
  gated.serverUp = true;
  sender.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(gated.firstFailed);
  EXPECT_EQ(gated.attempts.load(), 2) << "delivered by the attempt after the first";
  auto m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, "late");
  EXPECT_GE(took, 100ms) << "delivered by a later attempt, after a pause";
  EXPECT_TRUE(client.Send(kIpcServerWidget, "marker"));
  m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, "marker") << "no second delivery of the retried message";
}

TEST_F(IpcPipeTest, NoLockAtAllCountsAsAnotherInstance) {
  // A name that cannot be bound: no lock is made, and the caller must not run as the owner.
  test::ScopedEnv longNamespace("VADER_SOCKET_NAMESPACE", std::string(120, 'n'));
  test::LogCapture log;
  EXPECT_TRUE(IpcPipe::CheckSingleInstance(kIpcServerWidget, ""));
  EXPECT_NE(log.Text().find("no lock"), std::string::npos) << log.Text();
  EXPECT_FALSE(RecordingPipe(kIpcServerWidget).Start());
}

// A handler that throws loses its own message only; the reader goes on serving.
class ThrowingPipe : public RecordingPipe {
 public:
  using RecordingPipe::RecordingPipe;
  ~ThrowingPipe() override {
    Stop();
    Join();
  }
  void OnPipeDataReceivedFrom(std::string message, const IpcPeer& peer) override {
    if (message == "throw") throw std::runtime_error("handler failed");
    RecordingPipe::OnPipeDataReceivedFrom(std::move(message), peer);
  }
};

TEST_F(IpcPipeTest, AFailingHandlerDoesNotEndTheReader) {
  test::LogCapture log;
  ThrowingPipe server(kIpcServerPersonalisation);
  ASSERT_TRUE(server.Start());
  IpcPipe client(kIpcServerNone);
  EXPECT_TRUE(client.Send(kIpcServerPersonalisation, "throw"));
  EXPECT_TRUE(client.Send(kIpcServerPersonalisation, "after"));
  auto m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, "after");
  EXPECT_NE(log.Text().find("handler failed"), std::string::npos) << log.Text();
}

TEST_F(IpcPipeTest, InstanceLockDiesWithItsOwner) {
  const fs::path ready = tmp() / "ready";
  auto holder = platform::Process::Start({IPC_TEST_PEER, "hold", "3", ready.string()});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(ready); }));
  EXPECT_TRUE(IpcPipe::CheckSingleInstance(kIpcServerWidget, ""));
  // Other roles are independent locks.
  EXPECT_FALSE(IpcPipe::CheckSingleInstance(kIpcServerToastWindow, ""));
  holder->Kill(SIGKILL);
  ASSERT_TRUE(holder->Wait(10s));
  EXPECT_FALSE(IpcPipe::CheckSingleInstance(kIpcServerWidget, ""));
  IpcPipe::ReleaseInstanceMutex(kIpcServerWidget);
  IpcPipe::ReleaseInstanceMutex(kIpcServerToastWindow);
}

// The whole sender rule for an ordinary user's endpoints, including the cases a test run as
// root cannot produce with real processes.
TEST(IpcSenderRule, EachRoleTakesItsSenders) {
  constexpr uid_t kUser = 1000, kOther = 1001, kRoot = 0, kUnknown = static_cast<uid_t>(-1);
  struct Case {
    int server;
    uid_t sender;
    bool allowed;
  };
  const Case cases[] = {
      {kIpcServerMainApp, kUser, true},         {kIpcServerMainApp, kRoot, true},
      {kIpcServerMainApp, kOther, false},       {kIpcServerToastWindow, kRoot, true},
      {kIpcServerToastWindow, kOther, false},   {kIpcServerWidget, kUser, true},
      {kIpcServerWidget, kRoot, false},         {kIpcServerPersonalisation, kRoot, false},
      {kIpcServerPersonalisation, kOther, false}, {kIpcServerUpdateService, kOther, true},
      {kIpcServerUpdateService, kRoot, true},   {kIpcServerMainApp, kUnknown, false},
      {kIpcServerUpdateService, kUnknown, false},
  };
  for (const auto& c : cases) {
    IpcPeer peer;
    peer.pid = 1234;
    peer.uid = c.sender;
    EXPECT_EQ(IpcPipe::IsSenderAllowed(c.server, peer, kUser), c.allowed) << "role " << c.server << ", uid " << c.sender;
  }
}

// Runs the peer helper as the unprivileged user "nobody" (root only).
std::vector<std::string> AsNobody() {
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

TEST_F(IpcPipeTest, SenderOfAnotherUserIsRefusedAndLogged) {
  if (platform::EffectiveUserId() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  test::LogCapture log;
  RecordingPipe server(kIpcServerMainApp);
  ASSERT_TRUE(server.Start());

  // A foreign client writing straight to our user's socket is refused by the server.
  auto foreign = RunPeer({"raw", "0:0", R"({"msgType":3})"}, AsNobody());
  ASSERT_TRUE(foreign.started) << foreign.error;
  // Our own client, run as another user, addresses that user's name, where nothing listens.
  auto own = RunPeer({"send", "0", R"({"msgType":3})"}, AsNobody());
  EXPECT_EQ(own.status.exitCode, 1) << own.output;

  IpcPipe(kIpcServerNone).Send(kIpcServerMainApp, "marker");
  auto m = server.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, "marker") << "the other user's message must not arrive";
  EXPECT_NE(log.Text().find("refused a message to " + IpcPipe::GetPipeName(0) + " from uid 65534"),
            std::string::npos)
      << log.Text();
}

TEST_F(IpcPipeTest, UpdateServiceTakesAnyUserAndKnowsWho) {
  if (platform::EffectiveUserId() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Let the other user reach the socket folder (the test's own folder is private).
  fs::permissions(tmp(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  RecordingPipe service(kIpcServerUpdateService);
  ASSERT_TRUE(service.Start());
  EXPECT_TRUE(fs::is_socket(IpcPipe::GetPipeName(2)));

  const std::string request =
      R"({"msgType":7,"body":{"path":"/tmp/setup","version":"2.0","hash":"abc="}})";
  auto r = RunPeer({"send", "2", request}, AsNobody());
  EXPECT_EQ(r.status.exitCode, 0) << r.output;
  auto m = service.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, request);
  EXPECT_EQ(m->peer.uid, 65534u);
  EXPECT_GT(m->peer.pid, 0);
}

TEST_F(IpcPipeTest, UpdateServiceSocketFileLifecycle) {
  const fs::path dir = platform::ServiceSocketDir();
  const fs::path sock = IpcPipe::GetPipeName(2);
  {
    RecordingPipe service(kIpcServerUpdateService);
    ASSERT_TRUE(service.Start());  // makes its folder
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    RecordingPipe second(kIpcServerUpdateService);
    EXPECT_FALSE(second.Start());
    EXPECT_TRUE(fs::exists(sock)) << "a failed second server leaves the first one's socket";
    EXPECT_TRUE(IpcPipe(kIpcServerNone).Send(kIpcServerUpdateService, "hello"));
    auto m = service.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, "hello");
  }
  EXPECT_FALSE(fs::exists(sock)) << "removed when the service ends";

  // A stale file left by a service that died is replaced.
  std::ofstream(sock) << "stale";
  {
    RecordingPipe service(kIpcServerUpdateService);
    ASSERT_TRUE(service.Start());
    EXPECT_TRUE(IpcPipe(kIpcServerNone).Send(kIpcServerUpdateService, "again"));
    auto m = service.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, "again");
  }

  // A folder that belongs to another user could hold a planted socket: refused.
  if (platform::EffectiveUserId() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    RecordingPipe service(kIpcServerUpdateService);
    EXPECT_FALSE(service.Start());
  }
}

}  // namespace
}  // namespace vader
