#pragma once
// Times of day as the update window gives them: "H", "H:M" or "H:M:S" (decimal integers, no
// range check, so an hour of 25 reaches into the next day).
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QDateTime>
#include <QTimeZone>

namespace vader::ui {

class DurationParser {
 public:
  // The longest time a text may give (either sign): far beyond any update window, yet a date
  // plus or minus it stays inside the range of a date-time's milliseconds.
  static constexpr std::chrono::milliseconds kMaxDuration{std::numeric_limits<int64_t>::max() / 4};

  // std::invalid_argument "Invalid timespan format: <text>" for another count of parts, a
  // part that is not a decimal integer, or a time longer than kMaxDuration.
  static std::chrono::milliseconds parse(std::string_view text);
  static bool tryParse(std::string_view text);
  // Today's local midnight (of nowLocal's date) + parse(text).
  static QDateTime today(std::string_view text, const QDateTime& nowLocal);
};

class DateTimeToday {
 public:
  // Local midnight of nowLocal's date.
  static QDateTime get(const QDateTime& nowLocal);
  // Midnight + elapsed time (so over a clock change the wall time shifts, as elapsed time does).
  static QDateTime add(std::chrono::milliseconds duration, const QDateTime& nowLocal);
};

}  // namespace vader::ui
