/*
 * Runs the local socket server and the one-shot sender against each other inside one process, then
 * checks the instance lock. A send can finish before the matching Accept because the kernel queues
 * the connection and its bytes, so only the interrupt step starts a second thread. Steps within a
 * test share one server and one output string, so their order matters. Failures are told apart by
 * status values or by the errno that Listen stores.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/instance_lock.h"
#include "tests/support/temp_dir.h"

namespace vader::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalSocketTest : public test::TempDirTest {
 protected:
  // Abstract names are not files, so the temporary folder cannot keep them apart; the namespace
  // from locations_ goes in front of the leaf instead.
  LocalSocketAddress Abstract(const std::string& leaf) {
    return LocalSocketAddress::Abstract(locations_.socketNamespace() + "." + leaf);
  }
};

TEST_F(LocalSocketTest, OneServerPerNameAndClientsSeeItGo) {
  const auto address = Abstract("one");
  EXPECT_EQ(LocalSocketSend(address, "x"), SendStatus::kAbsent);
  int err = 0;
  auto server = LocalSocketServer::Listen(address, &err);
  ASSERT_TRUE(server) << std::strerror(err);
  // The first server still holds the name, so a second Listen yields nothing even within the same
  // process.
  EXPECT_FALSE(LocalSocketServer::Listen(address, &err));
  EXPECT_EQ(err, EADDRINUSE);

  PeerCredentials seen;
  // The callback runs on the sending side and judges the server's credentials. Both ends live in
  // this process, so its own pid and uid are expected.
  EXPECT_EQ(LocalSocketSend(address, "hello",
                            [&](const PeerCredentials& p) {
                              seen = p;
                              return true;
                            }),
            SendStatus::kSent);
  EXPECT_EQ(seen.pid, ::getpid());
  EXPECT_EQ(seen.uid, ::geteuid());
  auto c = server->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Peer().pid, ::getpid());
  std::string out;
  EXPECT_EQ(server->ReadAll(*c, 100, 5s, out), ReadStatus::kComplete);
  EXPECT_EQ(out, "hello");

  // A server the client does not trust gets nothing: the connection closes empty.
  EXPECT_EQ(LocalSocketSend(address, "secret", [](const PeerCredentials&) { return false; }),
            SendStatus::kPeerRefused);
  c = server->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(server->ReadAll(*c, 100, 5s, out), ReadStatus::kComplete);
  // The string still held "hello" from the earlier read, so this also shows that ReadAll replaces
  // old content.
  EXPECT_EQ(out, "");

  server.reset();
  EXPECT_EQ(LocalSocketSend(address, "x"), SendStatus::kAbsent);
  EXPECT_TRUE(LocalSocketServer::Listen(address)) << "the name is free again";
}

TEST_F(LocalSocketTest, ReadLimitsIdleClientsAndInterrupt) {
  const auto address = Abstract("read");
  auto server = LocalSocketServer::Listen(address);
  ASSERT_TRUE(server);
  std::string out;

  EXPECT_EQ(LocalSocketSend(address, "0123456789"), SendStatus::kSent);
  auto c = server->Accept();
  ASSERT_TRUE(c);
  // The limit is inclusive: ten bytes against a limit of 10 complete, while the eleven sent next
  // are too large.
  EXPECT_EQ(server->ReadAll(*c, 10, 5s, out), ReadStatus::kComplete);
  EXPECT_EQ(LocalSocketSend(address, "0123456789A"), SendStatus::kSent);
  c = server->Accept();
  EXPECT_EQ(server->ReadAll(*c, 10, 5s, out), ReadStatus::kTooLarge);

  // A client that connects and stays silent.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A raw socket is used because it stays open without writing, whereas a finished LocalSocketSend
  // lets ReadAll reach the end of the stream.
  sockaddr_un sa{};
  socklen_t len = 0;
  ASSERT_TRUE(MakeSockaddr(address, sa, len));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  c = server->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(server->ReadAll(*c, 10, 20ms, out), ReadStatus::kTimedOut);

  // Interrupt from another thread wakes a blocked read, and every later wait.
  std::thread stopper([&] { server->Interrupt(); });
  // The interrupt may land before or during this read; it stays set, so either order ends in
  // kInterrupted long before the 60 seconds.
  EXPECT_EQ(server->ReadAll(*c, 10, 60s, out), ReadStatus::kInterrupted);
  stopper.join();
  EXPECT_TRUE(server->Interrupted());
  EXPECT_FALSE(server->Accept());
  ::close(fd);
}

TEST_F(LocalSocketTest, FileSocketsNeedAPrivateFolder) {
  const fs::path dir = tmp() / "svc";
  fs::create_directories(dir);
  // Sets mode 0755 exactly, whatever the umask: others may list and enter the folder but not write
  // to it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const auto address = LocalSocketAddress::File(dir / "s.sock");
  int err = 0;
  {
    // The inner scope ends this server's life, which is why the send after it finds nobody.
    auto server = LocalSocketServer::Listen(address, &err);
    ASSERT_TRUE(server) << std::strerror(err);
    EXPECT_EQ(LocalSocketSend(address, "x"), SendStatus::kSent);
    EXPECT_FALSE(LocalSocketServer::Listen(address, &err));
    EXPECT_EQ(err, EADDRINUSE);
  }
  EXPECT_EQ(LocalSocketSend(address, "x"), SendStatus::kAbsent);

  // Adds write permission for others, giving 0757, and the same address that worked before is now
  // refused.
  fs::permissions(dir, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(LocalSocketServer::Listen(address, &err));
  EXPECT_EQ(err, EPERM);

  EXPECT_FALSE(LocalSocketServer::Listen(LocalSocketAddress::File(tmp() / "missing" / "s"), &err));
  // An abstract name has to fit in sun_path, 108 bytes on Linux, so 120 letters plus the prefix
  // cannot.
  EXPECT_FALSE(LocalSocketServer::Listen(Abstract(std::string(120, 'n')), &err));
  EXPECT_EQ(err, ENAMETOOLONG);
  EXPECT_EQ(LocalSocketAddress::File("/run/x.sock").ToString(), "/run/x.sock");
  EXPECT_EQ(LocalSocketAddress::Abstract("n").ToString(), "@n");
}

TEST_F(LocalSocketTest, InstanceLockIsHeldUntilReleased) {
  const std::string name = locations_.socketNamespace() + ".lock";
  InstanceLock::Status status;
  auto lock = InstanceLock::TryAcquire(name, &status);
  ASSERT_TRUE(lock);
  EXPECT_EQ(status, InstanceLock::Status::kAcquired);
  EXPECT_FALSE(InstanceLock::TryAcquire(name, &status));
  EXPECT_EQ(status, InstanceLock::Status::kHeld);

  // Moving passes the lock on without a gap: the source reports it as not held, yet a new attempt
  // still fails until the new owner releases it.
  InstanceLock moved = std::move(*lock);
  EXPECT_FALSE(lock->Held());
  EXPECT_TRUE(moved.Held());
  EXPECT_FALSE(InstanceLock::TryAcquire(name, &status));
  moved.Release();
  EXPECT_TRUE(InstanceLock::TryAcquire(name, &status));
  EXPECT_EQ(status, InstanceLock::Status::kAcquired);

  // An empty name is an error of its own, kept distinct from a lock that somebody else holds.
  EXPECT_FALSE(InstanceLock::TryAcquire("", &status));
  EXPECT_EQ(status, InstanceLock::Status::kFailed);
}

}  // namespace
}  // namespace vader::platform
