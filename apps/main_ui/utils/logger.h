#pragma once
// The UI's shared log writer: every event becomes one line
//   "yyyy-mm-dd HH:MM:SS [LEVEL] message" (+ " data: " + data (+ " Stack: " + stack))
// with the UTC time, printed to standard output and appended to the daily file
// "VaderApp_<local start date>.log" in the log folder. The file is emptied when it has reached
// 20 MiB (checked against the file system at every event). Log files of the UI older than 15
// days are deleted at start-up. UI thread only.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QDateTime>

#include "apps/main_ui/utils/log_text.h"

namespace vader::ui {

class IScheduler;

enum class LogLevel { kTrace, kDebug, kInfo, kWarning, kError };
const char* levelName(LogLevel level);  // "TRACE", "DEBUG", "INFO", "WARNING", "ERROR"

struct LogEvent {
  LogLevel level = LogLevel::kInfo;
  std::string message;
  std::optional<std::string> data;
  std::optional<std::string> stack;
  QDateTime time;  // UTC
};

// One event -> its line (always exactly one).
class CustomPrinter {
 public:
  std::vector<std::string> log(const LogEvent& event) const;
};

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void init() {}
  // Writes the lines of one event; a failure comes back as its text.
  virtual std::optional<std::string> output(const std::vector<std::string>& lines) = 0;
};

class ConsoleOutput : public LogOutput {
 public:
  explicit ConsoleOutput(std::ostream& out) : out_(out) {}
  std::optional<std::string> output(const std::vector<std::string>& lines) override;

 private:
  std::ostream& out_;
};

class AppFileOutput : public LogOutput {
 public:
  static constexpr uintmax_t kMaxFileSize = 20971520;  // 20 MiB
  explicit AppFileOutput(std::filesystem::path file, uintmax_t maxFileSize = kMaxFileSize)
      : file_(std::move(file)), maxFileSize_(maxFileSize) {}
  ~AppFileOutput() override;
  // Opens the file for appending, creating it when missing.
  void init() override;
  std::optional<std::string> output(const std::vector<std::string>& lines) override;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  uintmax_t maxFileSize_;
  std::FILE* sink_ = nullptr;
};

class Logger {
 public:
  // now: the UTC clock of the time stamps. Outputs in order (console first).
  Logger(std::function<QDateTime()> nowUtc, std::vector<std::unique_ptr<LogOutput>> outputs);

  void log(LogLevel level, std::string message, std::optional<std::string> data = std::nullopt,
           std::optional<std::string> stack = std::nullopt);
  void trace(std::string m, std::optional<std::string> d = {}, std::optional<std::string> s = {}) {
    log(LogLevel::kTrace, std::move(m), std::move(d), std::move(s));
  }
  void debug(std::string m, std::optional<std::string> d = {}, std::optional<std::string> s = {}) {
    log(LogLevel::kDebug, std::move(m), std::move(d), std::move(s));
  }
  void info(std::string m, std::optional<std::string> d = {}, std::optional<std::string> s = {}) {
    log(LogLevel::kInfo, std::move(m), std::move(d), std::move(s));
  }
  void warning(std::string m, std::optional<std::string> d = {},
               std::optional<std::string> s = {}) {
    log(LogLevel::kWarning, std::move(m), std::move(d), std::move(s));
  }
  void error(std::string m, std::optional<std::string> d = {}, std::optional<std::string> s = {}) {
    log(LogLevel::kError, std::move(m), std::move(d), std::move(s));
  }
  // A map as data prints as {key: value, ...}.
  void info(std::string m, const LogMap& d) { info(std::move(m), logText(d)); }
  void warning(std::string m, const LogMap& d) { warning(std::move(m), logText(d)); }
  void error(std::string m, const LogMap& d) { error(std::move(m), logText(d)); }

 private:
  std::function<QDateTime()> nowUtc_;
  std::vector<std::unique_ptr<LogOutput>> outputs_;
  CustomPrinter printer_;
  bool reporting_ = false;  // a write failure is being reported
};

struct LoggerOptions {
  IScheduler* clock = nullptr;        // none: the system clock
  std::ostream* console = nullptr;    // none: standard output
  std::optional<std::string> folder;  // none: getLogsDirectory()
};

// Sets up the shared writer: creates the log folder, opens today's file, logs the time-zone
// line and deletes old log files. Fails (PathError, filesystem_error) when the folder cannot
// be made; a second call throws std::logic_error.
void setupLogger(const LoggerOptions& options = {});
// The shared writer; std::logic_error before setupLogger.
Logger& logger();
bool hasLogger();
// Tests only: drops the shared writer.
void resetLogger();

// "VaderApp_" + yyyy-mm-dd + ".log"
std::string logFileName(const QDate& localDate);
// Deletes files in folder (not below it) whose name holds "VaderApp_yyyy-mm-dd" with a date
// whose local midnight is before nowLocal - 15 days; logs each deletion to log.
void cleanupOldLogs(const std::filesystem::path& folder, const QDateTime& nowLocal, Logger& log);
// "1:00:00.000000", "-5:30:00.000000"
std::string timeZoneOffsetText(int offsetSeconds);

}  // namespace vader::ui
