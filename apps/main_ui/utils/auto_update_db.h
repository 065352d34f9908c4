#pragma once
// The update state kept between runs of the app: the encrypted box "auto_update" with the
// downloaded installer's path ("installerPath"), the time it was stored ("installerTime",
// milliseconds since the epoch, UTC) and the app version met at the last version check
// ("appVersion"). UI thread only. Box access is synchronous here; a failed write throws
// std::runtime_error to the caller. Without a key (the installation gave the UI none, or one
// that does not decode) nothing is kept: reads find nothing and writes are dropped, so the
// update flow still works within one run.
#include <cstdint>
#include <optional>
#include <string>

#include <QDateTime>
#include <QTimeZone>

#include "apps/main_ui/utils/box_store.h"
#include "apps/main_ui/utils/scheduler.h"

namespace vader::ui {

class AutoUpdateDb {
 public:
  static constexpr const char* kBoxName = "auto_update";
  static constexpr const char* kInstallerPath = "installerPath";
  static constexpr const char* kInstallerTime = "installerTime";
  static constexpr const char* kAppVersion = "appVersion";

  // key: the 32 key bytes, none to keep nothing; the store must have been initialised
  // (setupStorage).
  AutoUpdateDb(std::optional<BoxKey> key, BoxStore& store = BoxStore::instance())
      : key_(std::move(key)), store_(store) {}

  void setString(const std::string& key, const std::string& value);
  void setInt(int64_t installerTimeMs);  // "installerTime"
  std::optional<std::string> getString(const std::string& key);
  std::optional<int64_t> getInt();  // "installerTime"
  void remove(const std::string& key);
  const std::optional<BoxKey>& keyBytes() const { return key_; }

 private:
  Box& _open();
  std::optional<BoxKey> key_;
  BoxStore& store_;
};

class InstallerState {
 public:
  InstallerState(AutoUpdateDb& db, IScheduler& clock) : db_(db), clock_(clock) {}

  // Reads the stored path and time; a path without a time gets now (and is written).
  void load();
  // Remembers path as downloaded now; the same path again keeps the first time.
  void store(const std::string& path);
  // Forgets the stored installer unless it is newInstallerPath.
  void reset(const std::optional<std::string>& newInstallerPath = std::nullopt);
  // getUpdatePath(address) is the stored installer.
  bool isCached(const std::string& address) const;

  const std::optional<std::string>& installerPath() const { return installerPath_; }
  const std::optional<QDateTime>& installerTime() const { return installerTime_; }

 private:
  AutoUpdateDb& db_;
  IScheduler& clock_;
  std::optional<std::string> installerPath_;
  std::optional<QDateTime> installerTime_;  // local time
};

}  // namespace vader::ui
