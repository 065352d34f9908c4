/*
 * Formats log events and writes them to a list of outputs, here the console and a daily file,
 * behind one shared Logger. setupLogger must run before logger(); it makes the folder, opens the
 * outputs, installs the shared object and only then logs its first line and removes old files.
 * Each event is stamped once, turned into text by CustomPrinter and passed to the outputs in
 * order. An output returns a failure as text, which the Logger then logs as an event of its own.
 */
#include "apps/main_ui/utils/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <system_error>

#include <QTimeZone>

#include "apps/main_ui/utils/paths.h"
#include "platform/locations.h"
#include "apps/main_ui/utils/scheduler.h"

namespace vader::ui {

namespace fs = std::filesystem;

// The return after the switch serves only values outside the enumeration.
const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "TRACE";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarning: return "WARNING";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

// The stack is printed only together with data; an event with a stack but no data shows just its
// message.
std::vector<std::string> CustomPrinter::log(const LogEvent& e) const {
  std::string line = e.time.toUTC().toString("yyyy-MM-dd HH:mm:ss").toStdString();
  line += " [";
  line += levelName(e.level);
  line += "] ";
  line += e.message;
  if (e.data) {
    line += " data: " + *e.data;
    if (e.stack) line += " Stack: " + *e.stack;
  }
  return {line};
}

// Flushes at each event so that a line is visible at once, and reports no failure of its own.
std::optional<std::string> ConsoleOutput::output(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) out_ << l << '\n';
  out_.flush();
  return std::nullopt;
}

AppFileOutput::~AppFileOutput() {
  if (sink_ != nullptr) std::fclose(sink_);
}

void AppFileOutput::init() {
  // The log names the agent and the machine: the file is the owner's only, also one left
  // readable by an older run.
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    // From here the stream owns the descriptor and fclose closes both. If fdopen fails, nothing
    // owns it and it must be closed by hand.
    sink_ = ::fdopen(fd, "a");
    if (sink_ == nullptr) ::close(fd);
  }
  if (sink_ == nullptr) {
    // Leaves through the Logger constructor and setupLogger before the shared writer is assigned,
    // so hasLogger() stays false.
    throw std::system_error(errno, std::generic_category(),
                            "Cannot open log file " + file_.string());
  }
}

std::optional<std::string> AppFileOutput::output(const std::vector<std::string>& lines) {
  if (sink_ == nullptr) return std::nullopt;  // before init: console only
  std::error_code ec;
  // The size is looked up by path, so a log file deleted while the program runs comes back as a
  // failure text and is not created anew.
  const uintmax_t size = fs::file_size(file_, ec);
  if (ec) return ec.message() + ": " + file_.string();
  // Tested before writing, so the file may end up longer than the limit by the last event. "w"
  // empties it, and the second open returns to append mode, in which each write goes to the
  // current end.
  if (size >= maxFileSize_) {
    std::fflush(sink_);
    std::fclose(sink_);
    sink_ = std::fopen(file_.c_str(), "w");  // empties it
    if (sink_ != nullptr) {
      std::fclose(sink_);
      sink_ = std::fopen(file_.c_str(), "a");
    }
    if (sink_ == nullptr) return std::string(std::strerror(errno)) + ": " + file_.string();
  }
  for (const std::string& l : lines) {
    if (std::fputs(l.c_str(), sink_) < 0 || std::fputc('\n', sink_) == EOF) {
      std::clearerr(sink_);
      return std::string(std::strerror(errno)) + ": " + file_.string();
    }
  }
  // The writes above may only have filled the stream's buffer; a full disk often shows first at
  // this flush.
  if (std::fflush(sink_) != 0) {
    const int err = errno;
    std::clearerr(sink_);
    return std::string(std::strerror(err)) + ": " + file_.string();
  }
  return std::nullopt;
}

Logger::Logger(std::function<QDateTime()> nowUtc, std::vector<std::unique_ptr<LogOutput>> outputs)
    : nowUtc_(std::move(nowUtc)), outputs_(std::move(outputs)) {
  // An init that throws ends the construction, so a Logger exists only with all its outputs
  // opened.
  for (auto& o : outputs_) o->init();
}

// Failures are gathered until all outputs have had the event, then logged by a nested call. If the
// file fails, the console shows the original line followed by one error line; the nested call's
// own failures are dropped.
void Logger::log(LogLevel level, std::string message, std::optional<std::string> data,
                 std::optional<std::string> stack) {
  LogEvent event{level, std::move(message), std::move(data), std::move(stack), nowUtc_()};
  const std::vector<std::string> lines = printer_.log(event);
  std::vector<std::string> failures;
  for (auto& o : outputs_) {
    if (auto failure = o->output(lines)) failures.push_back(std::move(*failure));
  }
  // A failure while reporting a failure is not reported again: a persistent fault would
  // otherwise feed itself.
  if (reporting_) return;
  reporting_ = true;
  for (const std::string& f : failures) log(LogLevel::kError, "Error writing to log file: " + f);
  reporting_ = false;
}

namespace {
// A function-local static is created at first use, so it doesn't depend on the order in which
// other globals are initialised.
std::unique_ptr<Logger>& Shared() {
  static std::unique_ptr<Logger> shared;
  return shared;
}
}  // namespace

// cleanupOldLogs finds files by this same prefix and date form; a change here alone would leave
// old logs undeleted.
std::string logFileName(const QDate& localDate) {
  return "VaderApp_" + localDate.toString("yyyy-MM-dd").toStdString() + ".log";
}

std::string timeZoneOffsetText(int offsetSeconds) {
  const bool negative = offsetSeconds < 0;
  // The sign is split off first, since dividing a negative number would put a minus into each
  // field. -19800 gives 19800, so 5 hours, 30 minutes, 0 seconds: "-5:30:00.000000".
  const int abs = negative ? -offsetSeconds : offsetSeconds;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%d:%02d:%02d.000000", negative ? "-" : "", abs / 3600,
                (abs / 60) % 60, abs % 60);
  return buf;
}

void cleanupOldLogs(const fs::path& folder, const QDateTime& nowLocal, Logger& log) {
  try {
    if (!fs::exists(folder)) return;
    // 1296000 seconds are 15 days of 86400. The time of day counts: started on the 20th at 10:00,
    // the cutoff is the 5th at 10:00, so the file of the 5th (midnight) goes and that of the 6th
    // stays.
    const QDateTime cutoff = nowLocal.addSecs(-1296000);
    static const std::regex kPattern("VaderApp_(\\d{4}-\\d{2}-\\d{2})");
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      std::smatch match;
      // A search, not a full match: names with text before or after the pattern count as well.
      if (!std::regex_search(name, match, kPattern)) continue;
      const QDate date = QDate::fromString(QString::fromStdString(match[1].str()), "yyyy-MM-dd");
      if (!date.isValid()) continue;  // e.g. 2025-02-30: not a date, left alone
      // Built in the zone of nowLocal, so that file dates and the cutoff are on the same local
      // clock.
      const QDateTime midnight(date, QTime(0, 0), nowLocal.timeZone());
      if (midnight >= cutoff) continue;
      fs::remove(entry.path());
      log.info("Deleted old log file: " + entry.path().string() + ", date: " +
               midnight.toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString());
    }
  } catch (const std::exception& e) {
    // No stack traces in this code: the error's text alone.
    log.error(std::string("Error cleaning up old logs: ") + e.what());
  }
}

void setupLogger(const LoggerOptions& options) {
  if (Shared()) throw std::logic_error("The UI log writer is set up already");
  const fs::path folder = options.folder ? fs::path(*options.folder) : fs::path(getLogsDirectory());
  fs::create_directories(folder);
  // Owner-only like the files in it (best effort: a folder of another owner keeps its mode).
  platform::EnsureDir(folder, true);
  IScheduler* clock = options.clock;
  // Read once and used for the file name, the time-zone line and the cleanup. The name is not
  // renewed at midnight, so a long run stays in the file of its start date.
  const QDateTime startLocal = clock ? clock->nowLocal() : QDateTime::currentDateTime();
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::make_unique<ConsoleOutput>(options.console ? *options.console : std::cout));
  outputs.push_back(std::make_unique<AppFileOutput>(folder / logFileName(startLocal.date())));
  // Holds the bare clock pointer, so a clock passed in must outlive the shared writer; the same
  // goes for a console stream.
  auto nowUtc = [clock] { return clock ? clock->nowUtc() : QDateTime::currentDateTimeUtc(); };
  Shared() = std::make_unique<Logger>(nowUtc, std::move(outputs));
  Logger& log = *Shared();
  log.info("Current timezone: " + startLocal.timeZoneAbbreviation().toStdString() +
           " and current timezone offset: " + timeZoneOffsetText(startLocal.offsetFromUtc()));
  // Runs last because it logs through the writer just installed.
  cleanupOldLogs(folder, startLocal, log);
}

// The reference is valid until resetLogger, which destroys the object behind it.
Logger& logger() {
  if (!Shared()) throw std::logic_error("The UI log writer is not set up");
  return *Shared();
}

bool hasLogger() { return Shared() != nullptr; }

// Destroying the writer also closes the log file, and setupLogger may then be called again.
void resetLogger() { Shared().reset(); }

}  // namespace vader::ui
