/*
 * Turns colon-separated times into milliseconds and places them on a calendar day. parse does the
 * checking and the sum, tryParse reduces its exception to a bool, and today adds the result to the
 * local midnight found by DateTimeToday.
 */
#include "apps/main_ui/utils/duration_parser.h"

#include <charconv>
#include <vector>

namespace vader::ui {

std::chrono::milliseconds DurationParser::parse(std::string_view text) {
  const auto fail = [&] {
    throw std::invalid_argument("Invalid timespan format: " + std::string(text));
  };
  std::vector<long long> parts;
  size_t begin = 0;
  while (true) {
    const size_t colon = text.find(':', begin);
    // "8:" gives a second, empty part and is refused below.
    const std::string_view part =
        text.substr(begin, colon == std::string_view::npos ? std::string_view::npos : colon - begin);
    long long value = 0;
    const char* first = part.data();
    const char* last = part.data() + part.size();
    // from_chars takes a minus sign but not a plus.
    if (!part.empty() && *first == '+') ++first;  // an integer may carry its sign
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (part.empty() || ec != std::errc() || ptr != last || first == last) fail();
    parts.push_back(value);
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  // Also keeps the index into kUnitMs within its three entries.
  if (parts.empty() || parts.size() > 3) fail();
  // Hours, minutes and seconds in milliseconds, summed without overflow: a text whose time
  // cannot be held is no time.
  static constexpr long long kUnitMs[] = {3600000, 60000, 1000};
  long long total = 0;
  // "1:30" gives 3600000 + 1800000 = 5400000. Each part has its own sign, so "1:-30" gives
  // 1800000.
  for (size_t i = 0; i < parts.size(); ++i) {
    long long ms = 0;
    if (__builtin_mul_overflow(parts[i], kUnitMs[i], &ms) || __builtin_add_overflow(total, ms, &total)) fail();
  }
  if (total > kMaxDuration.count() || total < -kMaxDuration.count()) fail();
  return std::chrono::milliseconds(total);
}

bool DurationParser::tryParse(std::string_view text) {
  try {
    parse(text);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

QDateTime DurationParser::today(std::string_view text, const QDateTime& nowLocal) {
  return DateTimeToday::add(parse(text), nowLocal);
}

QDateTime DateTimeToday::get(const QDateTime& nowLocal) {
  // Where a clock change skips midnight, startOfDay gives the day's first valid moment.
  return nowLocal.date().startOfDay(nowLocal.timeZone());
}

QDateTime DateTimeToday::add(std::chrono::milliseconds duration, const QDateTime& nowLocal) {
  return get(nowLocal).addMSecs(duration.count());
}

}  // namespace vader::ui
