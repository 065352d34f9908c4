// The process-wide SQLite connection. Every test runs in its own process, so each opens its
// own file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/net/db_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

class NetDbServiceTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    db = DbService::GetInstance();
    path = (tmp() / "test.db").string();
    ASSERT_TRUE(db->Initialize(path));
    ASSERT_TRUE(db->Execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER)").success);
  }
  std::shared_ptr<DbService> db;
  std::string path;
};

TEST(NetDbServiceBare, StatementsBeforeInitializeFail) {
  auto db = DbService::GetInstance();
  EXPECT_EQ(db.get(), DbService::GetInstance().get());
  EXPECT_EQ(db->Execute("SELECT 1").errorMessage, "Database not initialized");
  EXPECT_FALSE(db->QueryParameterized("SELECT ?", {"a"}).success);
  EXPECT_FALSE(db->BeginTransaction());
}

TEST_F(NetDbServiceTest, FileIsOwnerOnlyAndSecondInitializeKeepsIt) {
  EXPECT_EQ(test::FileMode(path), 0600);
  EXPECT_TRUE(db->Initialize((tmp() / "other.db").string()));
  EXPECT_EQ(db->GetDatabasePath(), path);
  EXPECT_FALSE(std::filesystem::exists(tmp() / "other.db"));
}

TEST_F(NetDbServiceTest, QueriesGiveHeaderRowAndTextValues) {
  auto r = db->Query("SELECT id, name, n FROM t");
  ASSERT_TRUE(r.success);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].columns, (std::vector<std::string>{"id", "name", "n"}));
  EXPECT_TRUE(r.rows[0].values.empty());

  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO t (name, n) VALUES (?, ?)", {"a"}).success);  // n stays NULL
  ASSERT_TRUE(db->Execute("INSERT INTO t (name, n) VALUES ('b', 42); INSERT INTO t (name, n) VALUES ('c', 7)").success);
  r = db->QueryParameterized("SELECT name, n FROM t WHERE id >= ? ORDER BY id", {"1"});
  ASSERT_EQ(r.rows.size(), 4u);
  EXPECT_EQ(r.rows[1].values, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r.rows[2].values, (std::vector<std::string>{"b", "42"}));
  EXPECT_EQ(r.rows[2].columns, r.rows[0].columns);
}

TEST_F(NetDbServiceTest, ErrorsCarryTheirTexts) {
  auto r = db->ExecuteParameterized("SELECT 1", {});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorMessage, "Unknown SQLite error code: 100");

  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {"x"}).success);
  r = db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {"x"});
  EXPECT_EQ(r.errorMessage, "Abort due to constraint violation");
  r = db->Execute("INSERT INTO t (name) VALUES ('x')");
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.errorMessage.find("UNIQUE"), std::string::npos);

  r = db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {"y", "extra"});
  EXPECT_FALSE(r.success);

  EXPECT_TRUE(DbService::MakeResult(27).success);
  EXPECT_EQ(DbService::MakeResult(28).errorMessage, "Warnings from sqlite3_log()");
  EXPECT_EQ(DbService::MakeResult(-1).errorMessage, "Unknown SQLite error code: -1");
}

TEST_F(NetDbServiceTest, ParametersKeepZeroBytesAndAreNeverSql) {
  const std::string withNul("a\0b", 3);
  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {withNul}).success);
  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {"x'); DROP TABLE t; --"}).success);
  const auto r = db->Query("SELECT name FROM t ORDER BY id");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[1].values[0], withNul);
  EXPECT_EQ(r.rows[2].values[0], "x'); DROP TABLE t; --");
}

TEST_F(NetDbServiceTest, PerCallTransactionsNestAndEnd) {
  EXPECT_FALSE(db->CommitTransaction());
  EXPECT_TRUE(db->BeginTransaction());
  EXPECT_FALSE(db->BeginTransaction());
  EXPECT_TRUE(db->RollbackTransaction());
  EXPECT_FALSE(db->RollbackTransaction());
}

TEST_F(NetDbServiceTest, ScopedTransactionKeepsOtherThreadsOut) {
  std::thread other;
  std::atomic<bool> calling{false};
  std::atomic<bool> done{false};
  {
    DbService::Transaction txn(*db);
    ASSERT_TRUE(txn.Ok());
    ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {"inside"}).success);
    // Another thread's statement waits until the transaction ends; it is not rolled back
    // with it.
    other = std::thread([&] {
      calling = true;
      db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {"outside"});
      done = true;
    });
    ASSERT_TRUE(test::WaitFor([&] { return calling.load(); }));
    // A statement that did not wait would finish within this time.
    EXPECT_FALSE(test::WaitFor([&] { return done.load(); }, std::chrono::milliseconds(200)))
        << "the other thread's statement ran inside the transaction";
    // Destroyed without Commit: rolled back.
  }
  other.join();
  EXPECT_TRUE(done);
  const auto r = db->Query("SELECT name FROM t");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[1].values[0], "outside");
}

}  // namespace
}  // namespace vader
