// The graceful-shutdown socket: one name per user, and only root or the app's own user is
// heard; another user's request is ignored (logged once).
#include "platform/graceful_shutdown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "platform/locations.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader::platform {
namespace {

using namespace std::chrono_literals;

class GracefulShutdownTest : public test::TempDirTest {};

TEST_F(GracefulShutdownTest, EachUserHasANameOfItsOwn) {
  EXPECT_EQ(GracefulShutdownSocketName(1000),
            locations_.socketNamespace() + ".u1000.GracefulShutdownEvent_fc94132a6b434d598b113963ea82f977");
  EXPECT_NE(GracefulShutdownSocketName(1000), GracefulShutdownSocketName(1001));
  EXPECT_FALSE(SignalGracefulShutdown(::geteuid())) << "nothing listens yet";

  GracefulShutdownWatcher watcher;
  std::atomic<int> fired{0};
  ASSERT_TRUE(watcher.Start([&] { ++fired; }, false));
  ASSERT_TRUE(watcher.socketBound());
  EXPECT_FALSE(SignalGracefulShutdown(::geteuid() + 1)) << "another user's name is not ours";
  ASSERT_TRUE(SignalGracefulShutdown(::geteuid()));
  EXPECT_TRUE(test::WaitFor([&] { return fired == 1; }));
}

TEST_F(GracefulShutdownTest, AnotherUsersRequestIsIgnoredAndLoggedOnce) {
  if (!test::CanActAsOtherUser()) GTEST_SKIP() << test::kOtherUserSkipReason;
  test::LogCapture log;
  GracefulShutdownWatcher watcher;
  std::atomic<int> fired{0};
  ASSERT_TRUE(watcher.Start([&] { ++fired; }, false));
  const uid_t self = ::geteuid();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(test::RunAsOtherUser([self] { return SignalGracefulShutdown(self) ? 0 : 1; }), 0)
        << "the datagram reaches the socket";
  }
  // Datagrams are read in order: once the app's own request has been acted on, both of the
  // other user's have been read.
  ASSERT_TRUE(SignalGracefulShutdown(self));
  ASSERT_TRUE(test::WaitFor([&] { return fired > 0; }));
  EXPECT_EQ(fired, 1);
  const std::string ignored = "ignored a request from uid " + std::to_string(test::kOtherUid);
  const std::string text = log.Text();
  EXPECT_NE(text.find(ignored), std::string::npos) << text;
  EXPECT_EQ(text.find(ignored), text.rfind(ignored)) << "logged once\n" << text;
}

}  // namespace
}  // namespace vader::platform
