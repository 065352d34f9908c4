// Queue manager over the real SQLite storage in a private folder.
#include <gtest/gtest.h>

#include "sdk/net/db_service.h"
#include "sdk/net/net_settings.h"
#include "sdk/net/queue_manager.h"
#include "sdk/net/sqlite_operations.h"
#include "sdk/telemetry/telemetry_promotion.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

// The number ends up in the body, so a test can tell which request came back: Req(2) carries
// {"n":2}. The tests here only store and read requests, so nothing has to listen at the URL.
RetryRequest Req(int n) {
  RetryRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:1/v2/track";
  r.body = "{\"n\":" + std::to_string(n) + "}";
  return r;
}

class NetQueueManagerTest : public test::TempDirTest {
 protected:
  // A failed fatal assertion in SetUp keeps the test body from running, so the tests use qm
  // without checking it first.
  void SetUp() override {
    dir = (tmp() / "requests_cache").string();
    qm = std::make_unique<QueueManager>(dir, nullptr);
    ASSERT_TRUE(qm->Initialize(dir));
  }
  std::string dir;
  std::unique_ptr<QueueManager> qm;
};

// The match is on the ending with its leading underscore. A name that is nothing but the suffix
// counts, while "dead_queue" lacks the underscore and does not.
TEST(NetQueueNames, DeadQueueTest) {
  EXPECT_TRUE(QueueManager::IsDeadQueueName("telemetry_service_dead_queue"));
  EXPECT_TRUE(QueueManager::IsDeadQueueName("_dead_queue"));
  EXPECT_FALSE(QueueManager::IsDeadQueueName("dead_queue"));
  EXPECT_FALSE(QueueManager::IsDeadQueueName("agent_service"));
}

TEST_F(NetQueueManagerTest, StorageFolderIsOwnerOnly) {
  // The comparison is for equality: the owner has read, write and execute, and a single group or
  // other bit fails the test.
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(NetQueueManagerTest, PeekPeekDequeuePeekWalksInOrder) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(qm->Enqueue("telemetry_service", Req(i)));
  EXPECT_EQ(qm->PendingCount(), 3);
  EXPECT_EQ(qm->ClientPendingCount("telemetry_service"), 3);
  RetryRequest r;
  // Peeking twice must give request 1 both times, because a peek leaves the message pending. The
  // dequeue then returns that same head and takes it out, so request 2 is next and the count drops
  // from 3 to 2.
  ASSERT_TRUE(qm->PeekRequest("telemetry_service", r));
  EXPECT_EQ(r.body, "{\"n\":1}");
  ASSERT_TRUE(qm->PeekRequest("telemetry_service", r));
  EXPECT_EQ(r.body, "{\"n\":1}");
  ASSERT_TRUE(qm->DequeueRequest("telemetry_service", r));
  EXPECT_EQ(r.body, "{\"n\":1}");
  ASSERT_TRUE(qm->PeekRequest("telemetry_service", r));
  EXPECT_EQ(r.body, "{\"n\":2}");
  EXPECT_EQ(qm->ClientPendingCount("telemetry_service"), 2);
  EXPECT_EQ(qm->PendingRequests("telemetry_service").size(), 2u);
  // The client is listed once although two of its messages wait.
  EXPECT_EQ(qm->ClientsWithPending(), (std::vector<std::string>{"telemetry_service"}));
  EXPECT_FALSE(qm->IsQueueEmpty("telemetry_service"));
}

TEST_F(NetQueueManagerTest, CompleteMarksThePeekedMessage) {
  ASSERT_TRUE(qm->Enqueue("telemetry_service", Req(1)));
  RetryRequest r;
  int64_t id = 0;
  ASSERT_TRUE(qm->PeekMessage("telemetry_service", r, id));
  // Request 2 arrives between the peek and the completion, so this shows that completion goes by
  // the id handed out, not by what was queued last.
  ASSERT_TRUE(qm->Enqueue("telemetry_service", Req(2)));
  ASSERT_TRUE(qm->CompleteMessage("telemetry_service", id, true));
  // An id can be completed once. The refused repeat must not touch request 2, which the count of 1
  // below confirms.
  EXPECT_FALSE(qm->CompleteMessage("telemetry_service", id, true));
  ASSERT_TRUE(qm->PeekRequest("telemetry_service", r));
  EXPECT_EQ(r.body, "{\"n\":2}");
  EXPECT_EQ(qm->ClientPendingCount("telemetry_service"), 1);
}

TEST_F(NetQueueManagerTest, CorruptHeadIsMarkedFailedAndCountsGoStale) {
  ASSERT_TRUE(qm->Enqueue("agent_service", Req(1)));
  ASSERT_TRUE(qm->Enqueue("agent_service", Req(2)));
  // A stored text that is JSON but not a request.
  auto db = DbService::GetInstance();
  // The row is changed behind the manager's back, so its cached count stays at 2. An array parses
  // as JSON but cannot be converted to a RetryRequest.
  ASSERT_TRUE(db->Execute("UPDATE messages SET message_data = '[1,2]' WHERE id = (SELECT MIN(id) FROM messages)").success);
  EXPECT_EQ(qm->ClientPendingCount("agent_service"), 2);
  EXPECT_FALSE(qm->CountsStale());
  RetryRequest r;
  // The peek that meets the bad row returns false instead of moving on to request 2; the caller
  // gets that one from its next peek.
  EXPECT_FALSE(qm->PeekRequest("agent_service", r));
  // The cache is marked stale so a poller sees the true count at once.
  EXPECT_TRUE(qm->CountsStale());
  EXPECT_EQ(qm->ClientPendingCount("agent_service"), 1);
  ASSERT_TRUE(qm->PeekRequest("agent_service", r));
  EXPECT_EQ(r.body, "{\"n\":2}");
}

TEST_F(NetQueueManagerTest, DeadQueueEnqueueLeavesCacheUntilRebuild) {
  ASSERT_TRUE(qm->Enqueue("telemetry_service_dead_queue", Req(1)));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/telemetry_service_dead_queue"));
  // The row is stored, but the cached counts neither include it nor become stale, so the total
  // still reads 0. Only the explicit mark makes the next read count the stored rows and find 1.
  EXPECT_FALSE(qm->CountsStale());
  EXPECT_EQ(qm->PendingCount(), 0);
  qm->MarkCountsStale();
  EXPECT_EQ(qm->PendingCount(), 1);
  EXPECT_EQ(qm->ClientsWithPending(), (std::vector<std::string>{"telemetry_service_dead_queue"}));

  ASSERT_TRUE(qm->EnsureClientQueue("telemetry_service"));
  // The return value is the number of messages moved. One leaves the dead queue for
  // telemetry_service, and the second run finds nothing and returns 0.
  EXPECT_EQ(qm->PromoteDeadQueue("telemetry_service_dead_queue", TelemetryPromotion("https://c", "K")), 1);
  EXPECT_EQ(qm->ClientPendingCount("telemetry_service"), 1);
  EXPECT_EQ(qm->ClientPendingCount("telemetry_service_dead_queue"), 0);
  EXPECT_EQ(qm->PromoteDeadQueue("telemetry_service_dead_queue", TelemetryPromotion("https://c", "K")), 0);
}

TEST_F(NetQueueManagerTest, InvalidUtf8IsRefused) {
  RetryRequest r = Req(1);
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. The refusal must also leave no trace in
  // the pending count.
  r.body = "bad \xff\xfe utf8";
  EXPECT_FALSE(qm->Enqueue("agent_service", r));
  EXPECT_EQ(qm->PendingCount(), 0);
}

TEST_F(NetQueueManagerTest, ChangeStorageDirNeitherDuplicatesNorDeletes) {
  ASSERT_TRUE(qm->ChangeStorageDir(dir));  // same folder: nothing happens
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(qm->Enqueue("telemetry_service", Req(i)));
  const std::string moved = (tmp() / "retry_queue_new").string();
  ASSERT_TRUE(qm->ChangeStorageDir(moved));
  EXPECT_EQ(qm->StorageDir(), moved);
  // Drops the remembered counts, so the 2 expected below comes from the stored rows and not from
  // the two enqueues.
  qm->MarkCountsStale();
  qm->RefreshCounts();
  // The database stays where it was opened; every message is there once, not twice.
  EXPECT_EQ(qm->PendingCount(), 2);
  EXPECT_EQ(qm->PendingRequests("telemetry_service").size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir + "/queue.db"));
}

}  // namespace
}  // namespace vader
