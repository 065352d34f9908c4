// The messenger core on a plain event-loop thread: one reply per message, handlers on the
// owner thread, sends that never block, and nothing after destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "apps/ui_engine/event_loop_thread.h"
#include "apps/ui_engine/messenger.h"
#include "tests/support/wait_for.h"

namespace vader::ui_engine {
namespace {

using vader::test::WaitFor;

// Counts the replies of each message and keeps the last one.
struct Replies {
  std::mutex mu;
  std::vector<Bytes> got;
  std::atomic<int> count{0};
  BinaryReply Make() {
    return [this](Bytes b) {
      {
        std::lock_guard lock(mu);
        got.push_back(std::move(b));
      }
      ++count;
    };
  }
  Bytes Last() {
    std::lock_guard lock(mu);
    return got.back();
  }
};

TEST(Messenger, HandlersRunOnTheOwnerThreadAndEveryMessageGetsExactlyOneReply) {
  EventLoopThread loop;
  Messenger m(loop);
  std::atomic<bool> onLoop{true};
  std::shared_ptr<BinaryReply> kept = std::make_shared<BinaryReply>();
  m.SetMessageHandler("echo", [&](const Bytes& msg, BinaryReply reply) {
    if (!loop.IsLoopThread()) onLoop = false;
    reply(msg);
    reply(Bytes{9});  // a second answer is ignored
  });
  m.SetMessageHandler("throws", [](const Bytes&, BinaryReply) { throw std::runtime_error("x"); });
  m.SetMessageHandler("throws-int", [](const Bytes&, BinaryReply) { throw 7; });
  m.SetMessageHandler("drops", [](const Bytes&, BinaryReply) {});
  m.SetMessageHandler("answers-then-throws", [](const Bytes&, BinaryReply reply) {
    reply(Bytes{1});
    throw std::runtime_error("late");
  });
  m.SetMessageHandler("later", [kept](const Bytes&, BinaryReply reply) { *kept = reply; });
  m.SetMessageHandler("removed", [](const Bytes&, BinaryReply reply) { reply(Bytes{5}); });
  m.SetMessageHandler("removed", nullptr);

  struct Case {
    const char* channel;
    Bytes expected;
  };
  const Case cases[] = {{"echo", Bytes{1, 2, 3}}, {"throws", {}},   {"throws-int", {}},
                        {"drops", {}},            {"answers-then-throws", Bytes{1}},
                        {"removed", {}},          {"nobody", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    Replies r;
    m.Send(c.channel, Bytes{1, 2, 3}, r.Make());
    ASSERT_TRUE(WaitFor([&] { return r.count.load() >= 1; }));
    // Let anything late arrive: a round trip through the loop after the reply.
    Replies fence;
    m.Send("nobody", {}, fence.Make());
    ASSERT_TRUE(WaitFor([&] { return fence.count.load() == 1; }));
    EXPECT_EQ(r.count.load(), 1);
    EXPECT_EQ(r.Last(), c.expected);
  }
  EXPECT_TRUE(onLoop);

  // A reply kept by the handler answers when it is called, from any thread.
  Replies later;
  m.Send("later", {}, later.Make());
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(*kept); }));
  EXPECT_EQ(later.count.load(), 0);
  std::thread([&] { (*kept)(Bytes{4}); }).join();
  EXPECT_EQ(later.count.load(), 1);
  EXPECT_EQ(later.Last(), Bytes{4});
  // A send without a reply callback is fine too.
  m.Send("echo", Bytes{1});
}

TEST(Messenger, SendFromManyThreadsNeverBlocksOnABusyOwnerThread) {
  EventLoopThread loop;
  Messenger m(loop);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> handled{0};
  m.SetMessageHandler("slow", [&](const Bytes& msg, BinaryReply reply) {
    released.wait();  // the owner thread is held until every sender is done
    ++handled;
    reply(msg);
  });
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::atomic<int> replies{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Bytes msg{static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        m.Send("slow", msg, [&, msg](Bytes reply) {
          if (reply != msg) ++wrong;
          ++replies;
        });
      }
    });
  }
  // Every sender returns while the owner thread is still held.
  for (auto& s : senders) s.join();
  EXPECT_EQ(handled.load(), 0);
  release.set_value();
  EXPECT_TRUE(WaitFor([&] { return replies.load() == kThreads * kPerThread; }));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(handled.load(), kThreads * kPerThread);
}

TEST(Messenger, NothingRunsAfterTheMessengerIsDestroyed) {
  EventLoopThread loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> handlerRuns{0};
  std::atomic<int> replies{0};
  BinaryReply kept;
  // Hold the loop so that messages queue up behind a task that is not the messenger's.
  std::promise<void> holding;
  loop.Post([&] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  {
    Messenger m(loop);
    m.SetMessageHandler("c", [&](const Bytes&, BinaryReply reply) {
      ++handlerRuns;
      kept = reply;
    });
    for (int i = 0; i < 10; ++i) m.Send("c", {}, [&](Bytes) { ++replies; });
  }  // destroyed with ten messages queued
  release.set_value();
  std::promise<void> drained;
  loop.Post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(handlerRuns.load(), 0);
  EXPECT_EQ(replies.load(), 0);

  // A reply kept past the messenger's end does nothing when called or dropped.
  {
    auto m = std::make_unique<Messenger>(loop);
    m->SetMessageHandler("c", [&](const Bytes&, BinaryReply reply) { kept = reply; });
    m->Send("c", {}, [&](Bytes) { ++replies; });
    ASSERT_TRUE(WaitFor([&] {
      std::promise<bool> p;
      loop.Post([&] { p.set_value(static_cast<bool>(kept)); });
      return p.get_future().get();
    }));
    m.reset();
  }
  kept(Bytes{1});
  kept = nullptr;
  EXPECT_EQ(replies.load(), 0);
}

TEST(Messenger, AStoppedDispatcherStillAnswersEveryMessageOnce) {
  auto loop = std::make_unique<EventLoopThread>();
  Messenger m(*loop);
  m.SetMessageHandler("c", [](const Bytes& msg, BinaryReply reply) { reply(msg); });
  loop->Stop();
  Replies r;
  m.Send("c", Bytes{1}, r.Make());
  EXPECT_EQ(r.count.load(), 1);
  EXPECT_TRUE(r.Last().empty());
}

TEST(Messenger, AHandlerMayDestroyItsMessenger) {
  EventLoopThread loop;
  auto m = std::make_shared<std::unique_ptr<Messenger>>(std::make_unique<Messenger>(loop));
  std::promise<void> done;
  (*m)->SetMessageHandler("close", [m, &done](const Bytes&, BinaryReply reply) {
    reply({});
    m->reset();
    done.set_value();
  });
  (*m)->Send("close", {});
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace vader::ui_engine
