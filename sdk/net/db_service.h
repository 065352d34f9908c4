#pragma once
// The SDK's one SQLite connection: one process-wide instance, one lock around every use,
// and text-only results with a header row first.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/service.h"

namespace vader {

struct DbRow {
  std::vector<std::string> columns;
  std::vector<std::string> values;
};

struct DbResult {
  bool success = false;
  std::string errorMessage;
  std::vector<DbRow> rows;  // header row first, data rows from index 1
  int32_t changes = 0;
};

// Threads: any thread; the queue storage and the telemetry configuration call it from the
// retry worker, the telemetry worker, the SDK's I/O thread and the threads that create and
// release the SDK. mutex_ guards db_, path_ and inTransaction_ and is held by every call from
// prepare to finalize; a Transaction holds it for its whole life, and it is recursive so that
// the owning thread's statements run inside while other threads wait. initialized_ is
// atomic so IsInitialized answers without waiting for a statement in progress. A call may wait
// for another thread's statement or transaction (a VACUUM rewrites the whole file) and, for
// another process's write, up to the busy time-out before it fails.
class DbService : public IService {
 public:
  static std::shared_ptr<DbService> GetInstance();
  ~DbService() override;

  // Opens the file once (created owner-only when missing); later calls keep the first file.
  // A file that is not a database or fails SQLite's quick check is moved aside (kept as
  // "<file>.damaged-<UTC time>", logged) and a new, empty database is created in its place.
  bool Initialize(const std::string& path);
  bool IsInitialized() const { return initialized_.load(); }
  std::string GetDatabasePath() const;

  DbResult Execute(const std::string& sql);
  DbResult ExecuteParameterized(const std::string& sql, const std::vector<std::string>& params);
  DbResult Query(const std::string& sql);
  DbResult QueryParameterized(const std::string& sql, const std::vector<std::string>& params);

  // Per-call transaction statements. Prefer Transaction below: these hold the lock only for
  // their own call, so other threads' statements join an open transaction.
  bool BeginTransaction();
  bool CommitTransaction();
  bool RollbackTransaction();

  // A transaction that holds the connection's lock from BEGIN to COMMIT or ROLLBACK, so no
  // other thread's statement lands inside it. Statements of the owning thread run normally.
  // Rolled back on destruction unless committed.
  class Transaction {
   public:
    explicit Transaction(DbService& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool Ok() const { return began_; }
    bool Commit();

   private:
    DbService& db_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool began_ = false;
    bool done_ = false;
  };

  static DbResult MakeResult(int code);

 private:
  DbService() = default;
  std::string GetErrorMessage() const;
  bool Ready() const { return initialized_ && db_ != nullptr; }
  // The caller holds mutex_.
  int OpenLocked(const std::string& path);
  void CloseLocked();
  // Why the open file cannot be used ("" when it can, or when that cannot be told): the
  // open's result, then SQLite's quick check.
  std::string DamageLocked(int openResult);
  static bool SetDamagedFileAside(const std::string& path, const std::string& damage);
  bool RunBare(const char* sql);
  // A statement with its parameters bound, or null with `failure` filled in and logged.
  sqlite3_stmt* PrepareBound(const std::string& sql, const std::vector<std::string>& params, const char* label,
                             DbResult& failure);

  mutable std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string path_;
  std::atomic<bool> initialized_{false};
  bool inTransaction_ = false;
};

}  // namespace vader
