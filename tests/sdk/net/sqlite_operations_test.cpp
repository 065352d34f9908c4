// The queue database: schema, message operations, counters, promotion.
#include <gtest/gtest.h>

#include "sdk/net/db_service.h"
#include "sdk/net/net_settings.h"
#include "sdk/net/retry_request.h"
#include "sdk/net/sqlite_operations.h"
#include "sdk/telemetry/telemetry_promotion.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

using nlohmann::json;

// Gives the serialized form of a queued request whose body is itself JSON text, so the result
// holds JSON inside a JSON string and must be parsed twice to reach iKey and n. The tests compare
// stored messages with a second call for the same n, so equal arguments have to give equal text.
std::string Telemetry(int n, const std::string& ikey = "old-key") {
  RetryRequest r;
  r.method = "POST";
  // Left empty so that a URL found later can only have come from a promotion.
  r.url = "";
  r.body = json{{"iKey", ikey}, {"n", n}}.dump();
  return json(r).dump();
}

// The storage under test and the raw SQL of the helpers meet in the shared DbService instance, so
// a test can change rows without the storage noticing and then see how its counters react. Queues
// are addressed by folder path in the storage and by "queue_" plus the last path component in SQL.
class NetStorageTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    // Only the name is set here; the folder does not exist until a test or the first queue creates
    // it.
    dir = (tmp() / "requests_cache").string();
    ops = std::make_unique<SQLiteOperations>(std::make_unique<XorEncryption>("test-host", DefaultQueueScrambleSalt()));
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  // Row 0 of a result is not a data row: the first match is rows[1], and rows.size() is one more
  // than the number of matches.
  DbResult Q(const std::string& sql, const std::vector<std::string>& p = {}) {
    return DbService::GetInstance()->QueryParameterized(sql, p);
  }
  QueueMetadataRecord Meta(const std::string& name) {
    auto m = ops->QueueMetadata(Path(name));
    // A missing record is noted as a failure without ending the test, as ASSERT cannot be used in
    // a function that returns a value; the caller then goes on with a default record.
    EXPECT_TRUE(m);
    return m.value_or(QueueMetadataRecord{});
  }
  std::vector<std::string> Statuses(const std::string& name) {
    std::vector<std::string> out;
    // Ordering by id gives insertion order, so the expected lists can be written in the order of
    // the appends.
    const auto r = Q("SELECT status FROM messages WHERE queue_id = ? ORDER BY id", {"queue_" + name});
    for (size_t i = 1; i < r.rows.size(); ++i) out.push_back(r.rows[i].values[0]);
    return out;
  }
  std::string dir;
  std::unique_ptr<SQLiteOperations> ops;
};

TEST_F(NetStorageTest, FreshFolderGetsDatabaseTablesAndIndexes) {
  ASSERT_TRUE(ops->CreateQueue(Path("agent_service")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("agent_service")));
  // The storage folder the queue made is the owner's only, like the database in it.
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(test::FileMode(dir + "/queue.db"), 0600);
  // Two tables plus the leading row make 3; likewise one index makes 2 below.
  EXPECT_EQ(Q("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('queues', 'messages')").rows.size(), 3u);
  for (const char* index : {"idx_messages_queue_id", "idx_messages_status", "idx_messages_created_at",
                            "idx_messages_queue_status", "idx_messages_queue_order"}) {
    EXPECT_EQ(Q("SELECT name FROM sqlite_master WHERE type = 'index' AND name = ?", {index}).rows.size(), 2u) << index;
  }
  EXPECT_EQ(SerializeMetadata(Meta("agent_service")), SerializeMetadata(QueueMetadataRecord{}));

  ASSERT_TRUE(ops->AppendToQueue(Path("agent_service"), Telemetry(1)));
  ASSERT_TRUE(ops->CreateQueue(Path("agent_service")));  // existing: counters kept
  EXPECT_EQ(Meta("agent_service").pending_messages, 1u);
  // With a trailing slash the last path component is empty, which leaves the bare prefix.
  EXPECT_EQ(ops->QueueIdForPath(dir + "/"), "queue_");
}

TEST_F(NetStorageTest, TablesRefusedByAReadOnlyDatabaseAreMadeOnTheNextCall) {
  std::filesystem::create_directories(dir);
  auto db = DbService::GetInstance();
  // The database is opened before the storage touches it, because query_only belongs to a
  // connection and has to be set on the one the storage will use.
  ASSERT_TRUE(db->Initialize(dir + "/queue.db"));
  // Writes are refused the way a read-only file refuses them (even to root).
  ASSERT_TRUE(db->Execute("PRAGMA query_only = 1").success);
  EXPECT_FALSE(ops->CreateQueue(Path("agent_service")));
  EXPECT_FALSE(ops->AppendToQueue(Path("agent_service"), Telemetry(1)));
  ASSERT_TRUE(db->Execute("PRAGMA query_only = 0").success);
  // No queue was created successfully before this, so the append has to make the tables and the
  // queue itself. It would fail if the refused attempt had been remembered as done.
  ASSERT_TRUE(ops->AppendToQueue(Path("agent_service"), Telemetry(1)));
  EXPECT_EQ(Meta("agent_service").pending_messages, 1u);
}

TEST_F(NetStorageTest, AppendScramblesAndReadsInOrderWithoutChanging) {
  const std::string q = Path("telemetry_service");
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ops->AppendToQueue(q, Telemetry(i)));  // same second
  const auto meta = Meta("telemetry_service");
  EXPECT_EQ(meta.total_messages, 3u);
  EXPECT_EQ(meta.pending_messages, 3u);
  const auto raw = Q("SELECT message_data FROM messages");
  // rfind with position 0 can match only at the start, so this checks for the prefix of scrambled
  // text.
  EXPECT_EQ(raw.rows[1].values[0].rfind("VADER:", 0), 0u);

  const auto two = ops->ReadFromQueue(q, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], Telemetry(1));
  EXPECT_EQ(two[1], Telemetry(2));
  // Reading neither removes messages nor changes their status, so the same call gives the same two
  // again.
  EXPECT_EQ(ops->ReadFromQueue(q, 2), two);
  EXPECT_TRUE(ops->ReadFromQueue(q, 0).empty());
}

TEST_F(NetStorageTest, ClearTextIsReadBackAndUndecodableMessagesAreMarkedFailed) {
  const std::string q = Path("telemetry_service");
  ASSERT_TRUE(ops->AppendToQueue(q, Telemetry(1)));
  auto db = DbService::GetInstance();
  // Same host and salt as the fixture's storage, so what this encrypts can be decrypted there.
  XorEncryption x("test-host", DefaultQueueScrambleSalt());
  // Decrypts properly but is not valid JSON afterwards.
  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO messages (queue_id, message_data) VALUES (?, ?)",
                                       {"queue_telemetry_service", x.EncryptMessage("{garbage")})
                  .success);
  // Carries the scramble prefix, but what follows it cannot be decoded.
  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO messages (queue_id, message_data) VALUES (?, ?)",
                                       {"queue_telemetry_service", "VADER:***"})
                  .success);
  // Clear text without the prefix, which a read has to accept as it stands.
  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO messages (queue_id, message_data) VALUES (?, ?)",
                                       {"queue_telemetry_service", Telemetry(4)})
                  .success);
  // The two inserted behind the storage's back are counted by a refresh.
  ASSERT_TRUE(ops->RefreshMetadata(q));
  // The refresh counts rows by status without judging their content, so the two bad ones are still
  // pending: 1 appended + 3 inserted = 4. Only the read below finds them out and brings the count
  // to 2.
  EXPECT_EQ(Meta("telemetry_service").pending_messages, 4u);

  const auto read = ops->ReadFromQueue(q, 10);
  EXPECT_EQ(read, (std::vector<std::string>{Telemetry(1), Telemetry(4)}));
  EXPECT_EQ(Statuses("telemetry_service"), (std::vector<std::string>{"pending", "failed", "failed", "pending"}));
  EXPECT_EQ(Meta("telemetry_service").pending_messages, 2u);
}

TEST_F(NetStorageTest, StatusUpdatesKeepCountersAndEmptyTheQueueAtTheEnd) {
  const std::string q = Path("telemetry_service");
  ASSERT_TRUE(ops->AppendToQueue(q, Telemetry(1)));
  ASSERT_TRUE(ops->AppendToQueue(q, Telemetry(2)));
  // The number says how many of the oldest pending messages to mark, and the flag whether they
  // succeeded or failed.
  ASSERT_TRUE(ops->UpdateMessageStatus(q, 1, false));
  EXPECT_EQ(Statuses("telemetry_service"), (std::vector<std::string>{"failed", "pending"}));
  // More than pending: counters follow the rows changed; the finished queue is emptied.
  ASSERT_TRUE(ops->UpdateMessageStatus(q, 5, true));
  const auto meta = Meta("telemetry_service");
  EXPECT_EQ(meta.pending_messages, 0u);
  EXPECT_EQ(meta.successful_messages, 1u);
  // The total outlives the rows: 1 failed + 1 successful = 2, although the table holds none of
  // them any more.
  EXPECT_EQ(meta.total_messages, 2u);
  EXPECT_TRUE(Statuses("telemetry_service").empty());
  EXPECT_TRUE(ops->IsQueueEmpty(q));
}

TEST_F(NetStorageTest, MarkingByIdHitsExactlyThatMessage) {
  const std::string retry = Path("telemetry_service");
  const std::string dead = Path("telemetry_service_dead_queue");
  // Appended before the retry message, so it is the older of the two and moves ahead of it when
  // promoted.
  ASSERT_TRUE(ops->AppendToQueue(dead, Telemetry(0)));
  ASSERT_TRUE(ops->AppendToQueue(retry, Telemetry(1)));
  const auto head = ops->ReadMessages(retry, 1);
  ASSERT_EQ(head.size(), 1u);
  // A promotion lands between reading and marking: its older message now heads the queue.
  ASSERT_EQ(ops->PromoteDeadQueue(dead, retry, TelemetryPromotion("https://c", "k")), 1u);
  // Marking one message by count would hit the promoted one, now the oldest pending; the id taken
  // before the promotion still names the message that was read.
  ASSERT_TRUE(ops->UpdateMessageStatusById(retry, head[0].id, true));
  const auto left = ops->ReadFromQueue(retry, 10);
  ASSERT_EQ(left.size(), 1u);
  // Only the promoted message has a URL, so this shows which of the two is left.
  EXPECT_EQ(json::parse(left[0])["url"], "https://c/v2/track");
  EXPECT_FALSE(ops->UpdateMessageStatusById(retry, head[0].id, true));  // not pending any more
  EXPECT_EQ(Meta("telemetry_service").pending_messages, 1u);
}

TEST_F(NetStorageTest, PendingRowsAreNeverDeleted) {
  const std::string q = Path("agent_service");
  ASSERT_TRUE(ops->AppendToQueue(q, Telemetry(1)));
  ASSERT_TRUE(ops->AppendToQueue(q, Telemetry(2)));
  EXPECT_FALSE(ops->DeleteQueue(q));  // refused: pending
  ASSERT_TRUE(ops->UpdateMessageStatus(q, 1, true));
  // Counters that drifted to 0 (as after a crash) do not make pending rows deletable.
  QueueMetadataRecord zero;
  ASSERT_TRUE(ops->UpdateMetadata("queue_agent_service", zero));
  // With the counters at 0 the call is no longer refused, yet it removes only the finished row.
  // The pending row stays, and so does its entry in queues.
  ASSERT_TRUE(ops->DeleteQueue(q));
  EXPECT_EQ(Statuses("agent_service"), (std::vector<std::string>{"pending"}));
  EXPECT_EQ(Q("SELECT COUNT(*) FROM queues WHERE queue_id = 'queue_agent_service'").rows[1].values[0], "1");
  // A read still finds the message the counters forgot, and the next status change repairs
  // them: one more message counts 1 pending of 2, and marking one leaves 1, not 0.
  ASSERT_EQ(ops->ReadFromQueue(q, 1).size(), 1u);
  ASSERT_TRUE(ops->AppendToQueue(q, Telemetry(3)));
  ASSERT_TRUE(ops->UpdateMessageStatus(q, 1, true));
  EXPECT_EQ(Meta("agent_service").pending_messages, 1u);
}

TEST_F(NetStorageTest, TruncateKeepsPendingAndTrimDropsOldest) {
  const std::string q = Path("agent_service");
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(ops->AppendToQueue(q, Telemetry(i)));
  // Marks messages 0 and 1 as failed, so the truncation has two finished rows to remove and 12 - 2
  // = 10 remain.
  ASSERT_TRUE(ops->UpdateMessageStatus(q, 2, false));
  ASSERT_TRUE(ops->TruncateQueue(q));
  auto meta = Meta("agent_service");
  EXPECT_EQ(meta.total_messages, 10u);
  EXPECT_EQ(meta.pending_messages, 10u);
  EXPECT_EQ(meta.successful_messages, 0u);
  // Exactly at the limit, so nothing is dropped. The limit of 8 then drops the two oldest, 2 and
  // 3, which leaves 4 at the head.
  ASSERT_TRUE(ops->ManageQueueSize(q, 10));
  ASSERT_TRUE(ops->ManageQueueSize(q, 8));
  meta = Meta("agent_service");
  EXPECT_EQ(meta.total_messages, 8u);
  EXPECT_EQ(meta.pending_messages, 8u);
  EXPECT_EQ(ops->ReadFromQueue(q, 1)[0], Telemetry(4));
}

TEST_F(NetStorageTest, EmptyOrBrokenQueuesCountAsEmpty) {
  EXPECT_TRUE(ops->IsQueueEmpty(Path("never_created")));
  ASSERT_TRUE(ops->AppendToQueue(Path("agent_service"), Telemetry(1)));
  ASSERT_TRUE(DbService::GetInstance()
                  ->ExecuteParameterized("UPDATE queues SET metadata = ? WHERE queue_id = ?", {"{", "queue_agent_service"})
                  .success);
  // Emptiness is judged by the stored counters, not the rows: with unreadable metadata the queue
  // counts as empty although a message is pending. The refresh below rebuilds the record from the
  // rows.
  EXPECT_TRUE(ops->IsQueueEmpty(Path("agent_service")));
  EXPECT_FALSE(ops->QueueMetadata(Path("agent_service")));
  ASSERT_TRUE(ops->RefreshMetadata(Path("agent_service")));
  EXPECT_EQ(Meta("agent_service").pending_messages, 1u);
}

TEST_F(NetStorageTest, PromotionMovesRewritesAndKeepsOrder) {
  const std::string retry = Path("telemetry_service");
  const std::string dead = Path("telemetry_service_dead_queue");
  ASSERT_TRUE(ops->CreateQueue(retry));
  // The dead queue does not exist yet; that counts as nothing to promote.
  EXPECT_EQ(ops->PromoteDeadQueue(dead, retry, TelemetryPromotion("https://collector", "K")), 0u);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ops->AppendToQueue(dead, Telemetry(i)));
  RetryRequest notJson;
  // With a key given, the promotion has to rewrite iKey inside the body, which is impossible when
  // the body is not JSON, so this message stays behind.
  notJson.body = "not json";
  ASSERT_TRUE(ops->AppendToQueue(dead, json(notJson).dump()));
  ASSERT_TRUE(DbService::GetInstance()
                  ->ExecuteParameterized("INSERT INTO messages (queue_id, message_data) VALUES (?, ?)",
                                         {"queue_telemetry_service_dead_queue", "VADER:***"})
                  .success);
  ASSERT_TRUE(ops->RefreshMetadata(dead));

  // Of five messages, the three with a JSON body move; the other two do not stop them.
  EXPECT_EQ(ops->PromoteDeadQueue(dead, retry, TelemetryPromotion("https://collector", "K")), 3u);
  const auto moved = ops->ReadFromQueue(retry, 10);
  ASSERT_EQ(moved.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto r = json::parse(moved[i]).get<RetryRequest>();
    EXPECT_EQ(r.url, "https://collector/v2/track");
    const auto body = json::parse(r.body);
    EXPECT_EQ(body["iKey"], "K");
    EXPECT_EQ(body["n"], i + 1);
  }
  // Looks at the stored text itself, since a read accepts clear text too and would not show that a
  // rewritten message was stored unscrambled.
  const auto raw = Q("SELECT message_data FROM messages WHERE queue_id = 'queue_telemetry_service'");
  for (size_t i = 1; i < raw.rows.size(); ++i) EXPECT_EQ(raw.rows[i].values[0].rfind("VADER:", 0), 0u);
  EXPECT_EQ(Meta("telemetry_service").pending_messages, 3u);
  EXPECT_EQ(Meta("telemetry_service_dead_queue").pending_messages, 2u);  // the two that could not move
  // Unlike a read, a promotion leaves a message it cannot decode pending instead of marking it
  // failed.
  EXPECT_EQ(Statuses("telemetry_service_dead_queue"), (std::vector<std::string>{"pending", "pending"}));

  // Without a key only the URL changes, so the message whose body is not JSON moves too.
  ASSERT_TRUE(ops->AppendToQueue(dead, Telemetry(9, "keep")));
  // Two move: the one with the plain text body and the new one. The undecodable message stays even
  // without a key to set.
  EXPECT_EQ(ops->PromoteDeadQueue(dead, retry, TelemetryPromotion("https://other", "")), 2u);
  // Promoted messages keep their order, so the one appended last is at the back.
  const auto last = json::parse(ops->ReadFromQueue(retry, 10).back()).get<RetryRequest>();
  EXPECT_EQ(last.url, "https://other/v2/track");
  EXPECT_EQ(json::parse(last.body)["iKey"], "keep");
}

}  // namespace
}  // namespace vader

namespace vader {
namespace {

// A storage whose queue creation throws: the append's exception path.
class ThrowingCreateOps : public SQLiteOperations {
 public:
  using SQLiteOperations::SQLiteOperations;
  // An append to a queue that does not exist yet creates it through this virtual call, so the
  // exception arises inside AppendToQueue.
  bool CreateQueue(const std::string&) override { throw std::runtime_error("disk gone"); }
};

TEST_F(NetStorageTest, AppendExceptionIsLoggedWithItsOwnText) {
  ThrowingCreateOps throwing(std::make_unique<XorEncryption>("test-host", DefaultQueueScrambleSalt()));
  test::LogCapture log;
  // The path must be one no queue was made for, or the creation would not be reached. The
  // exception does not escape; the caller just gets false.
  EXPECT_FALSE(throwing.AppendToQueue(Path("fresh_queue"), Telemetry(1)));
  EXPECT_TRUE(log.Contains("error SQLiteOperations: Exception in AppendToQueue: disk gone")) << log.Text();
}

}  // namespace
}  // namespace vader
