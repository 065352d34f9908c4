// The process-wide SQLite connection. Every test runs in its own process, so each opens its
// own file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "sdk/net/db_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

namespace fs = std::filesystem;

// Drives the process-wide DbService singleton through opening, statements, transactions and the
// replacement of an unusable file. The fixture opens test.db in the test's temp folder and creates
// table t, so its tests start with an open connection and an empty table, while the bare test
// skips the fixture to meet the connection unopened. The damage cases write a file first, with
// plain SQLite or raw bytes, and then let Initialize find it. That order matters, because the
// first successful Initialize fixes the path for the rest of the process.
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

// A plain TEST, because the fixture's SetUp would already have opened the connection that this
// test needs closed.
TEST(NetDbServiceBare, StatementsBeforeInitializeFail) {
  auto db = DbService::GetInstance();
  EXPECT_EQ(db.get(), DbService::GetInstance().get());
  EXPECT_EQ(db->Execute("SELECT 1").errorMessage, "Database not initialized");
  EXPECT_FALSE(db->QueryParameterized("SELECT ?", {"a"}).success);
  EXPECT_FALSE(db->BeginTransaction());
}

TEST_F(NetDbServiceTest, FileIsOwnerOnlyAndSecondInitializeKeepsIt) {
  EXPECT_EQ(test::FileMode(path), 0600);
  // The second call returns true although its path is ignored, so success does not tell a caller
  // that its own file is in use; GetDatabasePath does.
  EXPECT_TRUE(db->Initialize((tmp() / "other.db").string()));
  EXPECT_EQ(db->GetDatabasePath(), path);
  EXPECT_FALSE(std::filesystem::exists(tmp() / "other.db"));
}

TEST_F(NetDbServiceTest, QueriesGiveHeaderRowAndTextValues) {
  auto r = db->Query("SELECT id, name, n FROM t");
  ASSERT_TRUE(r.success);
  // The first row of a result holds the column names and no values, so an empty table still gives
  // one row and data starts at rows[1].
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].columns, (std::vector<std::string>{"id", "name", "n"}));
  EXPECT_TRUE(r.rows[0].values.empty());

  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO t (name, n) VALUES (?, ?)", {"a"}).success);  // n stays NULL
  // Execute runs several statements from one string, here two inserts separated by a semicolon.
  ASSERT_TRUE(db->Execute("INSERT INTO t (name, n) VALUES ('b', 42); INSERT INTO t (name, n) VALUES ('c', 7)").success);
  // The number is passed as text; the integer affinity of id makes SQLite compare it as a number.
  // Ids 1 to 3 match, which with the header row gives the 4 rows expected below.
  r = db->QueryParameterized("SELECT name, n FROM t WHERE id >= ? ORDER BY id", {"1"});
  ASSERT_EQ(r.rows.size(), 4u);
  // NULL comes back as an empty string, so a result does not tell it apart from a stored ''.
  EXPECT_EQ(r.rows[1].values, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r.rows[2].values, (std::vector<std::string>{"b", "42"}));
  EXPECT_EQ(r.rows[2].columns, r.rows[0].columns);
}

TEST_F(NetDbServiceTest, ErrorsCarryTheirTexts) {
  // A statement that yields a row stops with SQLITE_ROW, code 100, which counts as a failure here.
  // Statements that return rows belong in Query or QueryParameterized.
  auto r = db->ExecuteParameterized("SELECT 1", {});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorMessage, "Unknown SQLite error code: 100");

  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {"x"}).success);
  // The same violation has two texts: the parameterized call gives the general text of the result
  // code, while Execute below passes on SQLite's own message, which names the UNIQUE constraint.
  r = db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {"x"});
  EXPECT_EQ(r.errorMessage, "Abort due to constraint violation");
  r = db->Execute("INSERT INTO t (name) VALUES ('x')");
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.errorMessage.find("UNIQUE"), std::string::npos);

  // The name "y" is not in the table yet, so the failure comes from the second value, for which
  // the statement has no placeholder.
  r = db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {"y", "extra"});
  EXPECT_FALSE(r.success);

  // Code 27 still counts as success and 28 as an error, so the line between them runs inside
  // SQLite's range of log codes. A code outside the known ones, such as -1, gets the generic text
  // with its number.
  EXPECT_TRUE(DbService::MakeResult(27).success);
  EXPECT_EQ(DbService::MakeResult(28).errorMessage, "Warnings from sqlite3_log()");
  EXPECT_EQ(DbService::MakeResult(-1).errorMessage, "Unknown SQLite error code: -1");
}

TEST_F(NetDbServiceTest, ParametersKeepZeroBytesAndAreNeverSql) {
  // The length is given because a string built from the literal alone would end at the zero byte
  // and hold just "a".
  const std::string withNul("a\0b", 3);
  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {withNul}).success);
  // Pasted into the SQL text, this value would close the literal and drop the table. Bound as a
  // parameter it is plain data, and the later count of header plus two rows shows that t is still
  // there.
  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO t (name) VALUES (?)", {"x'); DROP TABLE t; --"}).success);
  const auto r = db->Query("SELECT name FROM t ORDER BY id");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[1].values[0], withNul);
  EXPECT_EQ(r.rows[2].values[0], "x'); DROP TABLE t; --");
}

TEST_F(NetDbServiceTest, PerCallTransactionsNestAndEnd) {
  EXPECT_FALSE(db->CommitTransaction());
  EXPECT_TRUE(db->BeginTransaction());
  // A second Begin is refused and does not open an inner transaction. The first one stays open, so
  // a single rollback succeeds and the next one fails.
  EXPECT_FALSE(db->BeginTransaction());
  EXPECT_TRUE(db->RollbackTransaction());
  EXPECT_FALSE(db->RollbackTransaction());
}

TEST_F(NetDbServiceTest, ScopedTransactionKeepsOtherThreadsOut) {
  // Declared outside the block because the thread can finish only once txn is gone; joining it
  // inside the block would wait forever.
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
    // The flag is set right before the statement, so the 200 ms below are measured from a thread
    // that has reached its call, not from one still starting.
    ASSERT_TRUE(test::WaitFor([&] { return calling.load(); }));
    // A statement that did not wait would finish within this time.
    EXPECT_FALSE(test::WaitFor([&] { return done.load(); }, std::chrono::milliseconds(200)))
        << "the other thread's statement ran inside the transaction";
    // Destroyed without Commit: rolled back.
  }
  other.join();
  EXPECT_TRUE(done);
  const auto r = db->Query("SELECT name FROM t");
  // Header plus one row: "inside" went with the rollback, and "outside" was written afterwards.
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[1].values[0], "outside");
}

// A queue database that SQLite cannot use is kept aside and a new one takes its place; a
// sound one with its rows is left as it is. One case per process: the connection is opened
// once.
struct DamageCase {
  // Becomes the last part of the test's name, so it must be unique in the list and keep to
  // letters, digits and underscores.
  const char* name;
  // Leaves the file at `path` as the case wants it.
  std::function<void(const std::string& path)> make;
  // Whether Initialize has to move the file aside; if false, the file must stay in place.
  bool damaged;
  int rows = 0;  // of table q in a sound file; -1 without the table
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

// A database with table q of `rows` rows of 1000 bytes each, written with SQLite directly.
void WriteDatabase(const std::string& path, int rows) {
  // Opened without DbService, since using the singleton here would fix its connection before the
  // test has prepared the file.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE q (v TEXT); BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < rows; ++i) {
    // The letters run from a to z and start over, so no value holds a quote that would need
    // escaping.
    const std::string sql = "INSERT INTO q VALUES ('" + std::string(1000, static_cast<char>('a' + i % 26)) + "')";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

void Overwrite(const std::string& path, long offset, const std::string& bytes) {
  // Opening for both reading and writing keeps the existing content; output mode alone would
  // truncate the file. The file must already exist.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Garbage(size_t n) {
  std::string out(n, '\0');
  // A fixed formula gives the same bytes on each run: 13, 180, 91 and so on (347 & 0xFF is 91).
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 167 + 13) & 0xFF);
  return out;
}

class NetDbDamageTest : public test::TempDirTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(NetDbDamageTest, DamagedFileIsKeptAsideAndANewOneCreated) {
  const std::string path = (tmp() / "queue.db").string();
  GetParam().make(path);
  // The content before Initialize touches the file, for the byte-by-byte comparison with the copy
  // kept aside.
  std::string before;
  {
    std::ifstream in(path, std::ios::binary);
    before.assign(std::istreambuf_iterator<char>(in), {});
  }
  test::LogCapture log;
  auto db = DbService::GetInstance();
  ASSERT_TRUE(db->Initialize(path));
  EXPECT_EQ(db->GetDatabasePath(), path);

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(tmp()))
    if (entry.path().filename().string().find(".damaged-") != std::string::npos) kept.push_back(entry.path());
  // Directory order is unspecified. After sorting, a name comes before longer names that start
  // with it, so kept[0] is the database file even if companions with a suffix lie beside it.
  std::sort(kept.begin(), kept.end());

  if (!GetParam().damaged) {
    EXPECT_TRUE(kept.empty());
    // A count of -1 marks a file without table q, where the query would fail.
    if (GetParam().rows >= 0) {
      const auto r = db->Query("SELECT COUNT(*) FROM q");
      ASSERT_TRUE(r.success);
      EXPECT_EQ(r.rows.at(1).values.at(0), std::to_string(GetParam().rows));
    }
    return;
  }
  ASSERT_FALSE(kept.empty()) << log.Text();
  EXPECT_EQ(kept[0].filename().string().rfind("queue.db.damaged-", 0), 0u);
  std::ifstream in(kept[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  EXPECT_TRUE(log.ContainsText("warning DbService: The database " + path + " is damaged (")) << log.Text();
  // The new database is empty and works; it is owner-only like any other.
  EXPECT_EQ(test::FileMode(path), 0600);
  // This would fail for the cases made by WriteDatabase if their table q had been carried over
  // into the new file.
  ASSERT_TRUE(db->Execute("CREATE TABLE q (v TEXT)").success);
  ASSERT_TRUE(db->ExecuteParameterized("INSERT INTO q VALUES (?)", {"fresh"}).success);
  const auto r = db->Query("SELECT v FROM q");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[1].values[0], "fresh");
}

INSTANTIATE_TEST_SUITE_P(
    Files, NetDbDamageTest,
    ::testing::Values(
        DamageCase{"sound", [](const std::string& p) { WriteDatabase(p, 20); }, false, 20},
        DamageCase{"empty", [](const std::string& p) { std::ofstream(p).close(); }, false, -1},
        DamageCase{"random_bytes", [](const std::string& p) { std::ofstream(p, std::ios::binary) << Garbage(8192); },
                   true},
        // A sound header over a page of table data that is no longer a b-tree page.
        DamageCase{"damaged_page",
                   [](const std::string& p) {
                     WriteDatabase(p, 20);
                     // With SQLite's default page size of 4096 bytes, offset 12288 is the start of
                     // page 4. Twenty rows of 1000 bytes fill about five pages after the schema
                     // page, so the overwrite lands on rows.
                     Overwrite(p, 3 * 4096, Garbage(4096));
                   },
                   true},
        // The schema page itself: every statement fails with "malformed database schema".
        DamageCase{"damaged_schema",
                   [](const std::string& p) {
                     WriteDatabase(p, 20);
                     // Offset 100 is just past the file header, which therefore stays valid; the
                     // damage begins with the b-tree header of page 1.
                     Overwrite(p, 100, Garbage(400));
                   },
                   true}),
    [](const ::testing::TestParamInfo<DamageCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vader
