// Persistence across processes: a restart of the SDK, and a writer killed mid-enqueue.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "platform/process.h"
#include "sdk/net/db_service.h"
#include "sdk/net/sqlite_operations.h"
#include "tests/support/http_test_server.h"
#include "tests/support/net_test_util.h"

namespace vader {
namespace {

using namespace std::chrono_literals;

// Checks that the request queue on disk outlives the process that wrote it. The fixture names a
// queue folder under the temp folder and runs a separate queue tool on it. One test lets a first
// process store requests the server turns down and a second one deliver them. The other kills a
// writer at a random moment, then opens its queue in the test process and compares the stored rows
// with the acknowledgements the writer had printed.
class NetProcessTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::WriteNetSettings({});
    dir = (tmp() / "requests_cache").string();
  }
  // Puts the tool's path in front of the arguments and waits up to 30 s for it to end, so each
  // call is a complete process lifetime.
  platform::RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), VADER_QUEUE_TOOL);
    return platform::RunProcess(args, 30s);
  }
  std::string dir;
};

TEST_F(NetProcessTest, QueuedRequestsSurviveARestartScrambled) {
  test::HttpTestServer server;
  // A 503 leaves the requests undelivered, so they are still in the queue when the first process
  // ends.
  server.SetDefault("/v2/track", test::ScriptedAnswer{503, {}, "down"});
  auto run = Run({"submit", dir, server.Url("/v2/track"), "3"});
  ASSERT_TRUE(run.status.Success()) << run.output;

  // Stored scrambled: no request text in the file.
  std::ifstream in(dir + "/queue.db", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("telemetry_service\",\"connect_timeout_ms"), std::string::npos);
  EXPECT_EQ(bytes.find("v2/track"), std::string::npos);

  // The first process may already have tried to deliver. Counting from here compares only what the
  // second process sent, and the bodies must come in the order of submission.
  const size_t before = server.Requests("/v2/track").size();
  server.SetDefault("/v2/track", test::ScriptedAnswer{200, {}, "ok"});
  run = Run({"deliver", dir, "3"});
  ASSERT_TRUE(run.status.Success()) << run.output;
  const auto seen = server.Requests("/v2/track");
  std::vector<std::string> delivered;
  for (size_t i = before; i < seen.size(); ++i) delivered.push_back(seen[i].body);
  EXPECT_EQ(delivered, (std::vector<std::string>{"r0", "r1", "r2"}));
}

class NetCrashTest : public NetProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(NetCrashTest, KilledWriterLosesNothingAndDuplicatesNothing) {
  platform::ProcessOptions options;
  options.captureOutput = true;
  auto child = platform::Process::Start({VADER_QUEUE_TOOL, "enqueue-loop", dir}, options);
  ASSERT_TRUE(child);
  // The kill lands at a random point after the first acknowledgement, however slowly the
  // writer starts; the seed is logged so that a failing point can be replayed.
  const unsigned seed = std::random_device{}() + static_cast<unsigned>(GetParam());
  std::printf("NetCrashTest seed %u\n", seed);
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto firstAckDeadline = std::chrono::steady_clock::now() + 30s;
  // The newline is part of the search, so a line that is only half written does not count as the
  // first acknowledgement.
  while (child->Output().find("ack 0\n") == std::string::npos) {
    // Wait gives an empty result while the child runs, so this both detects an early end and paces
    // the loop at 10 ms.
    ASSERT_FALSE(child->Wait(10ms)) << "the writer ended before its first acknowledgement: " << child->Output();
    ASSERT_LT(std::chrono::steady_clock::now(), firstAckDeadline) << "no acknowledgement: " << child->Output();
  }
  // Wait keeps collecting the output while the writer runs on.
  ASSERT_FALSE(child->Wait(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 450)(rng))))
      << "the writer ended before it was killed: " << child->Output();
  // SIGKILL cannot be caught, so the writer gets no chance to finish a transaction or close the
  // database.
  child->Kill(SIGKILL);
  const auto status = child->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL) << "the writer ended before it was killed: " << child->Output();

  std::set<int> acknowledged;
  // If the kill cut "ack 12" to "ack 1", the wrong number would be recorded. getline reaches the
  // end of the stream only on a line without a newline, which is how such a line is recognised.
  std::istringstream lines(child->Output());
  for (std::string line; std::getline(lines, line);) {
    // A cut last line is not an acknowledgement.
    if (!lines.eof() && line.rfind("ack ", 0) == 0) acknowledged.insert(std::stoi(line.substr(4)));
  }
  ASSERT_FALSE(acknowledged.empty());
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));

  SQLiteOperations ops;
  const std::string queue = dir + "/crash_client";
  auto db = DbService::GetInstance();
  // Also opens the process-wide connection on the killed writer's database, so the integrity query
  // has to come after it.
  ASSERT_TRUE(ops.CreateQueue(queue));
  const auto integrity = db->Query("PRAGMA integrity_check");
  ASSERT_EQ(integrity.rows.size(), 2u);
  EXPECT_EQ(integrity.rows[1].values[0], "ok");

  // A multiset, because a set would merge duplicate rows and hide them.
  std::multiset<int> stored;
  for (const auto& text : ops.ReadFromQueue(queue, 10000000)) {
    const auto body = nlohmann::json::parse(text)["body"].get<std::string>();
    stored.insert(std::stoi(body.substr(2)));
  }
  // Checked in this direction only: the last row may have been stored although the kill came
  // before its acknowledgement.
  for (int n : acknowledged) EXPECT_EQ(stored.count(n), 1u) << n;
  for (int n : stored) EXPECT_EQ(stored.count(n), 1u) << "duplicate " << n;
  // Counters and rows were written together.
  const auto meta = ops.QueueMetadata(queue);
  ASSERT_TRUE(meta);
  // A row committed without its counter update, or the reverse, would make these numbers differ.
  EXPECT_EQ(meta->pending_messages, stored.size());
  EXPECT_EQ(meta->total_messages, stored.size());
}

// Runs the test with 0, 1 and 2; the value is also added to the random seed.
INSTANTIATE_TEST_SUITE_P(Kills, NetCrashTest, ::testing::Range(0, 3));

}  // namespace
}  // namespace vader
