#include "sdk/net/db_service.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace vader {

namespace {

// Another process that opens the same file holds it for one short transaction at a time: a
// statement waits up to 5 s for it instead of failing at once. A file held longer fails the
// statement rather than hold the calling thread (the retry worker, the telemetry worker)
// without end.
constexpr int kBusyTimeoutMs = 5000;

DbResult NotInitialized() {
  DbResult r;
  r.errorMessage = "Database not initialized";
  return r;
}

// Parameters are bound with their full length, so a zero byte does not cut them short.
int BindAll(sqlite3_stmt* stmt, const std::vector<std::string>& params, size_t& failedAt) {
  for (size_t i = 0; i < params.size(); ++i) {
    const int rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                                     static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
      failedAt = i + 1;
      return rc;
    }
  }
  return SQLITE_OK;
}

DbRow HeaderRow(sqlite3_stmt* stmt) {
  DbRow header;
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    header.columns.emplace_back(name != nullptr ? name : "");
  }
  return header;
}

DbRow DataRow(sqlite3_stmt* stmt, const DbRow& header) {
  DbRow row;
  row.columns = header.columns;
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    const int bytes = sqlite3_column_bytes(stmt, i);
    row.values.emplace_back(text != nullptr ? std::string(text, static_cast<size_t>(bytes)) : std::string());
  }
  return row;
}

}  // namespace

std::shared_ptr<DbService> DbService::GetInstance() {
  // Held until the library unloads.
  static std::shared_ptr<DbService> instance(new DbService());
  return instance;
}

DbService::~DbService() {
  std::lock_guard lock(mutex_);
  CloseLocked();
  initialized_ = false;
}

std::string DbService::GetDatabasePath() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool DbService::Initialize(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (initialized_) {
    spdlog::warn("DbService: Already initialized");
    return true;
  }
  path_ = path;
  spdlog::info("DbService: Opening database at: {}", path);
  int rc = OpenLocked(path);
  if (const std::string damage = DamageLocked(rc); !damage.empty()) {
    // A damaged file would refuse every statement for as long as it stays: the queue and the
    // telemetry configuration would be off for good. It is kept for inspection and a new,
    // empty database takes its place, as on a first start.
    CloseLocked();
    if (!SetDamagedFileAside(path, damage)) return false;
    rc = OpenLocked(path);
  }
  if (rc != SQLITE_OK) {
    spdlog::error("DbService: Failed to open database: {} (Error code: {})", GetErrorMessage(), rc);
    return false;
  }
  initialized_ = true;
  spdlog::info("DbService: Initialized successfully with database: {}", path);
  return true;
}

int DbService::OpenLocked(const std::string& path) {
  CloseLocked();  // left by a failed attempt
  // The queue holds personal data: create the file owner-only before SQLite opens it
  // (its journal files take the same mode).
  platform::OpenOwnerOnlyFile(path, platform::OwnerOnlyCreate::kOpenOrCreate);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  return rc;
}

void DbService::CloseLocked() {
  if (db_ == nullptr) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::string DbService::DamageLocked(int openResult) {
  auto damaged = [](int code) {
    code &= 0xFF;  // extended codes carry the primary one in the low byte
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
  };
  if (openResult != SQLITE_OK) return damaged(openResult) ? GetErrorMessage() : std::string();
  // The opening itself reads nothing; the quick check reads every page once (the queue
  // database is small: a few hundred kilobytes at most), without the index comparison of the
  // full integrity check.
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &stmt, nullptr);
  std::string damage;
  if (rc != SQLITE_OK) {
    if (damaged(rc)) damage = GetErrorMessage();
  } else if ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const std::string verdict = text != nullptr ? text : "";
    if (verdict != "ok") damage = verdict.empty() ? "the quick check failed" : verdict;
  } else if (damaged(rc)) {
    damage = GetErrorMessage();
  }
  // Other failures (a lock held too long by another process, an I/O error) say nothing
  // about the file: it is left as it is and the statements report their own errors.
  sqlite3_finalize(stmt);
  return damage;
}

bool DbService::SetDamagedFileAside(const std::string& path, const std::string& damage) {
  // Its journal needs nothing: SQLite has played it back or discarded it while reading.
  int err = 0;
  const auto kept = platform::MoveAside(path, "damaged", &err);
  if (!kept) {
    spdlog::error("DbService: The database {} is damaged ({}) and cannot be moved aside: {}", path, damage,
                  std::strerror(err));
    return false;
  }
  spdlog::warn("DbService: The database {} is damaged ({}); kept as {}, a new one is created", path, damage,
               kept->string());
  return true;
}

std::string DbService::GetErrorMessage() const {
  if (db_ == nullptr) return "Database not available";
  const char* msg = sqlite3_errmsg(db_);
  return msg != nullptr ? msg : "Unknown error";
}

DbResult DbService::MakeResult(int code) {
  static const char* const kTexts[] = {
      "",
      "SQL error or missing database",
      "Internal logic error in SQLite",
      "Access permission denied",
      "Callback routine requested an abort",
      "Database file is locked",
      "A table in the database is locked",
      "A malloc() failed",
      "Attempt to write a readonly database",
      "Operation terminated by sqlite3_interrupt()",
      "Some kind of disk I/O error occurred",
      "The database disk image is malformed",
      "Unknown opcode in sqlite3_file_control()",
      "Insertion failed because database is full",
      "Unable to open the database file",
      "Database lock protocol error",
      "Database is empty",
      "The database schema changed",
      "String or BLOB exceeds size limit",
      "Abort due to constraint violation",
      "Data type mismatch",
      "Library used incorrectly",
      "Uses OS features not supported on host",
      "Authorization denied",
      "Auxiliary database format error",
      "2nd parameter to sqlite3_bind out of range",
      "File opened that is not a database file",
      "Notifications from sqlite3_log()",
      "Warnings from sqlite3_log()",
  };
  DbResult r;
  if (code >= 0 && code <= 28) {
    r.success = code == 0 || code == 27 || code == 28;
    r.errorMessage = kTexts[code];
  } else {
    r.errorMessage = "Unknown SQLite error code: " + std::to_string(code);
  }
  return r;
}

DbResult DbService::Execute(const std::string& sql) {
  std::lock_guard lock(mutex_);
  if (!Ready()) return NotInitialized();
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  DbResult r = MakeResult(rc);
  if (err != nullptr) {
    r.errorMessage = err;
    sqlite3_free(err);
  }
  if (!r.success) {
    spdlog::error("DbService: Execute failed - SQL: '{}', Result: {}, Error: '{}'", sql, rc, r.errorMessage);
  }
  return r;
}

sqlite3_stmt* DbService::PrepareBound(const std::string& sql, const std::vector<std::string>& params,
                                     const char* label, DbResult& failure) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    failure.errorMessage = GetErrorMessage();
    spdlog::error("DbService: {} prepare failed - SQL: '{}', Result: {}, Error: '{}'", label, sql, rc,
                  failure.errorMessage);
    sqlite3_finalize(stmt);
    return nullptr;
  }
  size_t failedAt = 0;
  rc = BindAll(stmt, params, failedAt);
  if (rc != SQLITE_OK) {
    failure.errorMessage = GetErrorMessage();
    // The value itself may be a stored message or a key: log its length only.
    spdlog::error("DbService: {} bind failed - Parameter {}: '<{} bytes>', Error: '{}'", label, failedAt,
                  params[failedAt - 1].size(), failure.errorMessage);
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

DbResult DbService::ExecuteParameterized(const std::string& sql, const std::vector<std::string>& params) {
  std::lock_guard lock(mutex_);
  if (!Ready()) return NotInitialized();
  DbResult failure;
  sqlite3_stmt* stmt = PrepareBound(sql, params, "ExecuteParameterized", failure);
  if (stmt == nullptr) return failure;
  const int rc = sqlite3_step(stmt);
  const int code = rc == SQLITE_DONE ? SQLITE_OK : rc;
  DbResult r = MakeResult(code);
  r.changes = sqlite3_changes(db_);
  sqlite3_finalize(stmt);
  if (!r.success) {
    spdlog::error("DbService: ExecuteParameterized failed - SQL: '{}', Result: {}, Error: '{}'", sql, rc, r.errorMessage);
  }
  return r;
}

DbResult DbService::Query(const std::string& sql) { return QueryParameterized(sql, {}); }

DbResult DbService::QueryParameterized(const std::string& sql, const std::vector<std::string>& params) {
  std::lock_guard lock(mutex_);
  if (!Ready()) return NotInitialized();
  const bool plain = params.empty();
  DbResult failure;
  sqlite3_stmt* stmt = PrepareBound(sql, params, plain ? "Query" : "QueryParameterized", failure);
  if (stmt == nullptr) return failure;
  int rc = SQLITE_OK;
  DbResult r;
  r.rows.push_back(HeaderRow(stmt));
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) r.rows.push_back(DataRow(stmt, r.rows.front()));
  // An error part-way through is a failure, never a short success.
  if (rc == SQLITE_DONE) {
    r.success = true;
  } else {
    r.errorMessage = GetErrorMessage();
    spdlog::error("DbService: {} step failed - SQL: '{}', Result: {}, Error: '{}'",
                  plain ? "Query" : "QueryParameterized", sql, rc, r.errorMessage);
  }
  sqlite3_finalize(stmt);
  return r;
}

bool DbService::RunBare(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool DbService::BeginTransaction() {
  std::lock_guard lock(mutex_);
  if (!Ready() || inTransaction_) return false;
  if (!RunBare("BEGIN TRANSACTION")) return false;
  inTransaction_ = true;
  return true;
}

bool DbService::CommitTransaction() {
  std::lock_guard lock(mutex_);
  if (!Ready() || !inTransaction_) return false;
  if (!RunBare("COMMIT")) return false;
  inTransaction_ = false;
  return true;
}

bool DbService::RollbackTransaction() {
  std::lock_guard lock(mutex_);
  if (!Ready() || !inTransaction_) return false;
  if (!RunBare("ROLLBACK")) return false;
  inTransaction_ = false;
  return true;
}

DbService::Transaction::Transaction(DbService& db) : db_(db), lock_(db.mutex_) {
  if (!db_.Ready() || db_.inTransaction_) return;
  // IMMEDIATE takes the write lock at once, so the transaction cannot fail half-way on a
  // lock upgrade.
  if (!db_.RunBare("BEGIN IMMEDIATE TRANSACTION")) {
    spdlog::error("DbService: Failed to begin transaction: {}", db_.GetErrorMessage());
    return;
  }
  db_.inTransaction_ = true;
  began_ = true;
}

bool DbService::Transaction::Commit() {
  if (!began_ || done_) return false;
  if (!db_.RunBare("COMMIT")) {
    spdlog::error("DbService: Failed to commit transaction: {}", db_.GetErrorMessage());
    return false;  // the destructor rolls back
  }
  done_ = true;
  db_.inTransaction_ = false;
  return true;
}

DbService::Transaction::~Transaction() {
  if (began_ && !done_) {
    db_.RunBare("ROLLBACK");
    db_.inTransaction_ = false;
  }
}

}  // namespace vader
