#include "sdk/core/time_utils.h"

#include <langinfo.h>
#include <locale.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace vader::TimeUtils {
namespace {

// Local standard time (daylight saving ignored, as a calendar record with its flag cleared)
// to seconds since 1970. Built on timegm so that dates before 1970 behave the same with every
// C library: the result is -1 for any instant before 1970.
int64_t LocalStandardToEpoch(std::tm fields) {
  tzset();
  const time_t utc = timegm(&fields);
  const int64_t seconds = static_cast<int64_t>(utc) + static_cast<int64_t>(timezone);
  return seconds < 0 ? -1 : seconds;
}

// Reads at most maxDigits decimal digits in [lo, hi]; false on no digit or out of range.
bool ReadNumber(std::string_view text, size_t& pos, int maxDigits, int lo, int hi, int& value) {
  int digits = 0;
  int result = 0;
  while (digits < maxDigits && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    result = result * 10 + (text[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits == 0 || result < lo || result > hi) return false;
  value = result;
  return true;
}

bool ReadLiteral(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "%Y-%m-%dT%H:%M:%S" into a zeroed record, keeping the fields read before a mismatch.
std::tm ParseIsoFields(std::string_view text) {
  std::tm tm{};
  size_t pos = 0;
  int v = 0;
  if (!ReadNumber(text, pos, 4, 0, 9999, v)) return tm;
  tm.tm_year = v - 1900;
  if (!ReadLiteral(text, pos, '-') || !ReadNumber(text, pos, 2, 1, 12, v)) return tm;
  tm.tm_mon = v - 1;
  if (!ReadLiteral(text, pos, '-') || !ReadNumber(text, pos, 2, 1, 31, v)) return tm;
  tm.tm_mday = v;
  if (!ReadLiteral(text, pos, 'T') || !ReadNumber(text, pos, 2, 0, 23, v)) return tm;
  tm.tm_hour = v;
  if (!ReadLiteral(text, pos, ':') || !ReadNumber(text, pos, 2, 0, 59, v)) return tm;
  tm.tm_min = v;
  if (!ReadLiteral(text, pos, ':') || !ReadNumber(text, pos, 2, 0, 60, v)) return tm;
  tm.tm_sec = v;
  return tm;
}

std::string FormatFields(const std::tm& tm, const char* format) {
  std::array<char, 128> buffer{};
  const size_t n = std::strftime(buffer.data(), buffer.size(), format, &tm);
  return std::string(buffer.data(), n);
}

}  // namespace

int64_t ParseIsoTime(const std::string& text) {
  // With no year read the record is 1899-12-31, so the result is -1.
  return LocalStandardToEpoch(ParseIsoFields(text));
}

int64_t Now(int32_t kind) {
  // The same clock as NowSeconds: time() reads a coarser clock that can still show the
  // previous second after NowSeconds has moved on.
  const auto now = static_cast<time_t>(NowSeconds());
  if (kind == 1) return static_cast<int64_t>(now);
  std::tm utc{};
  gmtime_r(&now, &utc);
  utc.tm_isdst = 0;
  return LocalStandardToEpoch(utc);
}

int64_t NowLocal() { return Now(1); }

// Compared directly: the difference of two extreme times would overflow.
bool IsAfter(const int64_t& a, const int64_t& b) { return a > b; }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int32_t SecondsSince(int32_t start) {
  const auto now32 = static_cast<uint32_t>(static_cast<uint64_t>(NowSeconds()));
  return static_cast<int32_t>(now32 - static_cast<uint32_t>(start));
}

std::string ToIsoTime(const std::string& text, const std::string& format) {
  std::tm tm{};
  if (strptime(text.c_str(), format.c_str(), &tm) == nullptr) return text;
  return FormatFields(tm, "%FT%T") + "Z";
}

std::string FormatIsoUtc(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(instant);
  const auto millis = duration_cast<milliseconds>(instant - whole).count();
  const time_t t = static_cast<time_t>(whole.time_since_epoch().count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{}.{:03d}Z", FormatFields(utc, "%FT%T"), millis);
}

std::string NowIsoUtc() { return FormatIsoUtc(std::chrono::system_clock::now()); }

std::string GetLocaleDateTimeFormat() {
  // The user's locale already speaks strftime. Only its time category is loaded, so a broken
  // setting of another category does not hide it; the C locale when it is not installed.
  locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return "%m/%d/%y %H:%M:%S";
  std::string result = std::string(nl_langinfo_l(D_FMT, locale)) + " " + nl_langinfo_l(T_FMT, locale);
  freelocale(locale);
  return result;
}

std::string LocaleFormatToStrftime(const std::string& picture) {
  struct Key {
    std::string_view key;
    std::string_view spec;
  };
  // Longer keys of a letter first; matched case-sensitively.
  static constexpr Key kTable[] = {
      {"yyyy", "%Y"}, {"yy", "%y"},   {"y", "%y"},  {"MMMM", "%B"}, {"MMM", "%b"},
      {"MM", "%m"},   {"M", "%m"},    {"dddd", "%A"}, {"ddd", "%a"}, {"dd", "%d"},
      {"d", "%d"},    {"hh", "%I"},   {"h", "%I"},  {"HH", "%H"},   {"H", "%H"},
      {"mm", "%M"},   {"m", "%M"},    {"ss", "%S"}, {"s", "%S"},    {"tt", "%p"},
  };
  // Output goes to a separate text, so produced specifiers are never matched again.
  std::string out;
  const std::string_view in(picture);
  size_t pos = 0;
  while (pos < in.size()) {
    bool matched = false;
    for (const Key& k : kTable) {
      if (in.substr(pos, k.key.size()) == k.key) {
        out.append(k.spec);
        pos += k.key.size();
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(in[pos++]);
  }
  return out;
}

}  // namespace vader::TimeUtils
