/*
 * Keeps the path and download time of a fetched installer in a keyed store, with a copy in memory.
 * InstallerState goes through AutoUpdateDb for all storage; load fills the copy, store and reset
 * change both, and isCached reads only the copy. Without a key, writes do nothing and reads come
 * back empty, while a failed write or removal throws.
 */
#include "apps/main_ui/utils/auto_update_db.h"

#include <stdexcept>

#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/utils/paths.h"

namespace vader::ui {

namespace {

void logInfo(const std::string& text) {
  if (hasLogger()) logger().info("InstallerState: " + text);
}

// The log form of a local time: "2025-03-07 10:15:02.000".
std::string timeText(const std::optional<QDateTime>& t) {
  if (!t) return "null";
  return t->toLocalTime().toString("yyyy-MM-dd HH:mm:ss.zzz").toStdString();
}

void check(bool ok, Box& box) {
  if (!ok) throw std::runtime_error("auto_update store: " + box.lastError());
}

}  // namespace

// Dereferences key_, so each caller tests it first.
Box& AutoUpdateDb::_open() { return store_.openBox(kBoxName, *key_); }

void AutoUpdateDb::setString(const std::string& key, const std::string& value) {
  if (!key_) return;
  Box& box = _open();
  check(box.put(key, value), box);
}

void AutoUpdateDb::setInt(int64_t installerTimeMs) {
  if (!key_) return;
  Box& box = _open();
  check(box.put(kInstallerTime, installerTimeMs), box);
}

std::optional<std::string> AutoUpdateDb::getString(const std::string& key) {
  if (!key_) return std::nullopt;
  const auto value = _open().get(key);
  // A value of another type reads as absent instead of throwing.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<int64_t> AutoUpdateDb::getInt() {
  if (!key_) return std::nullopt;
  const auto value = _open().get(kInstallerTime);
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<int64_t>();
}

void AutoUpdateDb::remove(const std::string& key) {
  if (!key_) return;
  Box& box = _open();
  // Removing an absent key counts as done, not as a failure.
  if (!box.containsKey(key)) return;
  check(box.remove(key), box);
}

void InstallerState::load() {
  const auto path = db_.getString(AutoUpdateDb::kInstallerPath);
  std::optional<QDateTime> time;
  // The time matters only along with a path. A path without a usable time is dated now and saved,
  // so later loads see the same moment.
  if (path) {
    if (const auto ms = db_.getInt()) {
      time = QDateTime::fromMSecsSinceEpoch(*ms, QTimeZone::utc()).toLocalTime();
    } else {
      time = clock_.nowLocal();
      db_.setInt(time->toMSecsSinceEpoch());
    }
  }
  installerPath_ = path;
  installerTime_ = time;
  logInfo("Path: " + installerPath_.value_or("null"));
  logInfo("Download time: " + timeText(installerTime_));
}

void InstallerState::store(const std::string& path) {
  // Storing the same path again keeps its first download time.
  if (installerPath_ == path) return;
  installerPath_ = path;
  installerTime_ = clock_.nowLocal();
  db_.setString(AutoUpdateDb::kInstallerPath, path);
  db_.setInt(installerTime_->toMSecsSinceEpoch());
  logInfo("store. path:" + path + " time:" + timeText(installerTime_));
}

void InstallerState::reset(const std::optional<std::string>& newInstallerPath) {
  logInfo("reset. newInstallerPath: " + newInstallerPath.value_or("null"));
  // The record survives when it already names the new installer; otherwise both keys go, and the
  // new path isn't saved here.
  if (installerPath_ == newInstallerPath) return;
  db_.remove(AutoUpdateDb::kInstallerPath);
  db_.remove(AutoUpdateDb::kInstallerTime);
  installerPath_.reset();
  installerTime_.reset();
}

bool InstallerState::isCached(const std::string& address) const {
  try {
    // With no stored path the update path is never computed. An address that yields no valid path
    // counts as not cached.
    return installerPath_ && getUpdatePath(address) == *installerPath_;
  } catch (const PathError&) {
    return false;
  }
}

}  // namespace vader::ui
