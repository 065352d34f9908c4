// Reading many clients at once: a full table gives up its longest idle client, deadlines are
// per client, and finished messages keep their order.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "platform/local_socket.h"

namespace vader::platform {
namespace {

using namespace std::chrono_literals;

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = LocalSocketAddress::Abstract("vader-test-receive-" + std::to_string(::getpid()) +
                                            "-" + std::to_string(std::random_device{}()));
    server_ = LocalSocketServer::Listen(address_);
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    for (int fd : clients_) ::close(fd);
  }
  // Connects and keeps the connection open; `text` is written (without closing) when given.
  int Connect(const std::string& text = {}) {
    sockaddr_un sa{};
    socklen_t len = 0;
    EXPECT_TRUE(MakeSockaddr(address_, sa, len));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    if (!text.empty()) {
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    clients_.push_back(fd);
    return fd;
  }
  std::optional<Received> Next(const ReceiveLimits& limits) { return server_->Receive(limits, {}); }

  LocalSocketAddress address_;
  std::unique_ptr<LocalSocketServer> server_;
  std::vector<int> clients_;
};

TEST_F(ReceiveTest, FullTableDropsTheLongestIdleClientAndKeepsTheOthers) {
  const ReceiveLimits limits{100, 30s, 2};
  Connect();                      // silent: the longest idle
  const int dripping = Connect("par");
  const int writer = Connect("whole message");
  ::shutdown(writer, SHUT_WR);
  auto first = Next(limits);
  ASSERT_TRUE(first);
  // The finished writer is read before anyone is dropped for it; the silent one goes.
  std::vector<ReceiveStatus> seen = {first->status};
  auto second = Next(limits);
  ASSERT_TRUE(second);
  seen.push_back(second->status);
  EXPECT_NE(std::find(seen.begin(), seen.end(), ReceiveStatus::kDropped), seen.end());
  const auto& message = first->status == ReceiveStatus::kMessage ? *first : *second;
  EXPECT_EQ(message.status, ReceiveStatus::kMessage);
  EXPECT_EQ(message.data, "whole message");
  // The dripping client was kept and finishes later.
  ASSERT_EQ(::write(dripping, "t", 1), 1);
  ::shutdown(dripping, SHUT_WR);
  auto third = Next(limits);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, ReceiveStatus::kMessage);
  EXPECT_EQ(third->data, "part");
}

TEST_F(ReceiveTest, EachClientHasItsOwnDeadlineAndOrderIsKept) {
  const ReceiveLimits limits{5, 200ms, 8};
  Connect();  // never finishes
  for (const char* text : {"one", "two", "three"}) ::shutdown(Connect(text), SHUT_WR);
  const int tooLong = Connect("123456");
  ::shutdown(tooLong, SHUT_WR);
  std::vector<std::string> messages;
  for (int i = 0; i < 3; ++i) {
    auto r = Next(limits);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, ReceiveStatus::kMessage);
    messages.push_back(r->data);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"one", "two", "three"}));
  auto large = Next(limits);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, ReceiveStatus::kTooLarge);
  auto late = Next(limits);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, ReceiveStatus::kTimedOut);
  server_->Interrupt();
  EXPECT_FALSE(Next(limits));
}

}  // namespace
}  // namespace vader::platform
