#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "sdk/core/time_utils.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

using vader::test::ScopedEnv;
using namespace std::chrono;

TEST(TimeUtils, ParseIsoTimeInUtc) {
  ScopedEnv tz("TZ", "UTC0");
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {
      {"2024-02-29T12:34:56", 1709210096},
      {"2024-02-29T12:34:56Z", 1709210096},
      {"2024-02-29T12:34:56.999Z", 1709210096},
      {"2024-02-29T12:34:56+05:00", 1709210096},  // offsets are ignored
      {"1970-01-01T00:00:00", 0},
      {"1970-01-01T00:00:01Z", 1},
      {"1969-12-31T23:59:59", -1},
      {"1969-12-31T23:59:58Z", -1},  // every result before 1970 is -1
      {"1900-01-01T00:00:00", -1},
      {"x2024-01-01T00:00:00", -1},  // no year read
      {"", -1},
      {"2024", 1703980800},                     // only the year: day 0 of January
      {"2024-03", 1709164800},                  // day 0 of March = leap day
      {"2024-03-01X10:00:00", 1709251200},      // fields after the mismatch stay zero
      {"2024-02-30T00:00:00", 1709251200},      // normalised like the C library does
      {"2024-02-29T24:00:00", 1709164800},      // an out-of-range hour ends the read
  };
  for (const auto& c : cases) EXPECT_EQ(TimeUtils::ParseIsoTime(c.text), c.value) << c.text;
}

TEST(TimeUtils, ParseIsoTimeReadsLocalStandardTime) {
  // Central European time, summer time ignored: 12:00 is read as 11:00 UTC even in July.
  ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(TimeUtils::ParseIsoTime("2024-07-01T12:00:00Z"), 1719835200 - 3600);
  EXPECT_EQ(TimeUtils::ParseIsoTime("1970-01-01T00:30:00"), -1);
  EXPECT_EQ(TimeUtils::ParseIsoTime("1970-01-01T01:00:00"), 0);
  // A UTC text and Now(0) share the scale, so their difference is exact.
  const int64_t diff = TimeUtils::Now(0) - TimeUtils::ParseIsoTime(TimeUtils::NowIsoUtc());
  EXPECT_GE(diff, 0);
  EXPECT_LE(diff, 1);
  // Five hours west: local fields from 1969 may still be after 1970 UTC.
  ScopedEnv west("TZ", "EST5");
  EXPECT_EQ(TimeUtils::ParseIsoTime("1969-12-31T19:00:00"), 0);
  EXPECT_EQ(TimeUtils::ParseIsoTime("1969-12-31T18:59:59"), -1);
}

TEST(TimeUtils, NowKindsAndSeconds) {
  ScopedEnv tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
  const int64_t seconds = TimeUtils::NowSeconds();
  const int64_t local = TimeUtils::NowLocal();
  EXPECT_LE(local - seconds, 1);
  EXPECT_GE(local - seconds, 0);
  EXPECT_LE(TimeUtils::Now(1) - seconds, 1);
  // Other kinds: UTC fields read as standard local time (5 hours west).
  const int64_t shifted = TimeUtils::Now(0) - seconds;
  EXPECT_GE(shifted, 5 * 3600);
  EXPECT_LE(shifted, 5 * 3600 + 1);
  // The two kinds are compared within one second: a pair read across a second boundary is read again.
  int64_t otherKind = 0;
  int64_t kindZero = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int64_t before = TimeUtils::NowSeconds();
    otherKind = TimeUtils::Now(7);
    kindZero = TimeUtils::Now(0);
    if (TimeUtils::NowSeconds() == before) break;
  }
  EXPECT_EQ(otherKind - kindZero, 0);
  const int32_t since = TimeUtils::SecondsSince(static_cast<int32_t>(seconds) - 10);
  EXPECT_GE(since, 10);
  EXPECT_LE(since, 11);
  EXPECT_TRUE(TimeUtils::IsAfter(5, 4));
  EXPECT_FALSE(TimeUtils::IsAfter(4, 4));
  EXPECT_FALSE(TimeUtils::IsAfter(-1, 0));
  EXPECT_TRUE(TimeUtils::IsAfter(INT64_MAX, INT64_MIN));
  EXPECT_FALSE(TimeUtils::IsAfter(INT64_MIN, INT64_MAX));
}

TEST(TimeUtils, IsoUtcFormatOfFixedInstants) {
  struct Case {
    int64_t millis;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-86400000LL * 365, "1969-01-01T00:00:00.000Z"},
      {1709251199006, "2024-02-29T23:59:59.006Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {-2203891200000, "1900-03-01T00:00:00.000Z"},
      {1704164645678, "2024-01-02T03:04:05.678Z"},
  };
  for (const auto& c : cases) {
    const auto tp = system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(c.millis)));
    EXPECT_EQ(TimeUtils::FormatIsoUtc(tp), c.text);
  }
  // Truncated, not rounded.
  const auto almost = system_clock::time_point(duration_cast<system_clock::duration>(microseconds(6999)));
  EXPECT_EQ(TimeUtils::FormatIsoUtc(almost), "1970-01-01T00:00:00.006Z");
  const std::string now = TimeUtils::NowIsoUtc();
  ASSERT_EQ(now.size(), 24u);
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

TEST(TimeUtils, ToIsoTime) {
  struct Case {
    const char* text;
    const char* format;
    const char* out;
  };
  const Case cases[] = {
      {"3/7/2024 1:05:09 PM", "%m/%d/%Y %I:%M:%S %p", "2024-03-07T13:05:09Z"},
      {"29.02.2024 23:59:59", "%d.%m.%Y %H:%M:%S", "2024-02-29T23:59:59Z"},
      {"12/31/1969 11:00:00 PM", "%m/%d/%Y %I:%M:%S %p", "1969-12-31T23:00:00Z"},
      {"not a date", "%m/%d/%Y %I:%M:%S %p", "not a date"},
      {"2024-13-01", "%Y-%m-%d", "2024-13-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeUtils::ToIsoTime(c.text, c.format), c.out) << c.text;
}

TEST(TimeUtils, LocaleFormatToStrftime) {
  struct Case {
    const char* picture;
    const char* out;
  };
  const Case cases[] = {
      {"M/d/yyyy h:mm:ss tt", "%m/%d/%Y %I:%M:%S %p"},
      {"dd.MM.yyyy HH:mm:ss", "%d.%m.%Y %H:%M:%S"},
      {"dddd, MMMM d, yyyy", "%A, %B %d, %Y"},
      {"ddd MMM yy", "%a %b %y"},
      {"yyyyy", "%Y%y"},
      {"HH:mm", "%H:%M"},
      {"t h", "t %I"},
      {"'de' d", "'%de' %d"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeUtils::LocaleFormatToStrftime(c.picture), c.out) << c.picture;
  for (const char* picture : {"dddddd", "MMMMMMM", "yyyyyyyyy", "hhhHHHmmmsss"})
    EXPECT_EQ(TimeUtils::LocaleFormatToStrftime(picture).find("%%"), std::string::npos) << picture;
}

TEST(TimeUtils, LocaleDateTimeFormatOfTheCLocale) {
  ScopedEnv all("LC_ALL", "C");
  EXPECT_EQ(TimeUtils::GetLocaleDateTimeFormat(), "%m/%d/%y %H:%M:%S");
}

}  // namespace
}  // namespace vader
