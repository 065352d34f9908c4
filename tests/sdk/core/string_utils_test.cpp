/*
 * Runs the string helpers over tables of inputs and expected results, with the weight on empty,
 * null and malformed text. The conversions between UTF-8 and UTF-16 are checked in both
 * directions, and the generated ids are also compared across threads.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/string_utils.h"

namespace vader {
namespace {

using Pieces = std::vector<std::string>;

// Leading and doubled separators give empty pieces, but a trailing one adds none. So "," gives one
// empty piece, and an empty text gives no piece at all.
TEST(StringUtils, Split) {
  struct Case {
    std::string text;
    Pieces pieces;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {",a,,b,", {"", "a", "", "b"}},
      {"1.2.3", {"1.2.3"}},
      {",", {""}},
      {" a , b ", {" a ", " b "}},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::Split(c.text, ','), c.pieces) << c.text;
  EXPECT_EQ(StringUtils::Split("4.3.14", '.'), (Pieces{"4", "3", "14"}));
}

TEST(StringUtils, TrimToLowerEqualsIgnoreCase) {
  struct TrimCase {
    std::string in, out;
  };
  // The last case needs its explicit length, as the text starts with a NUL, which Trim must not
  // take for white space.
  for (const auto& c : {TrimCase{" \t\r\n", ""}, TrimCase{"", ""}, TrimCase{"\v\fa b\n", "a b"},
                        TrimCase{"abc", "abc"}, TrimCase{"  x", "x"}, TrimCase{std::string("\0x", 2), std::string("\0x", 2)}}) {
    std::string t = c.in;
    StringUtils::Trim(t);
    EXPECT_EQ(t, c.out);
  }
  std::string s = "MiXeD 123 \xC3\x84";
  StringUtils::ToLower(s);
  EXPECT_EQ(s, "mixed 123 \xC3\x84");  // non-ASCII bytes are not folded
  EXPECT_TRUE(StringUtils::EqualsIgnoreCase("Headset MIC", "headset mic"));
  EXPECT_TRUE(StringUtils::EqualsIgnoreCase("", ""));
  EXPECT_FALSE(StringUtils::EqualsIgnoreCase("abc", "abcd"));
  // These are the UTF-8 forms of an upper and a lower case letter; only ASCII letters are folded.
  EXPECT_FALSE(StringUtils::EqualsIgnoreCase("\xC3\x84", "\xC3\xA4"));
}

TEST(StringUtils, ReplaceAll) {
  struct Case {
    std::string text, from, to, out;
  };
  // An empty search text changes nothing. Inserted text is not searched again, so "aa" with a->aa
  // ends as "aaaa", and matches are taken from the left: "aaa" with aa->b gives "ba".
  const Case cases[] = {
      {"abc", "", "x", "abc"},  {"aa", "a", "aa", "aaaa"}, {"a.b.c", ".", "", "abc"},
      {"xyzxyz", "xyz", "1", "11"}, {"none", "q", "r", "none"}, {"aaa", "aa", "b", "ba"},
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    StringUtils::ReplaceAll(t, c.from, c.to);
    EXPECT_EQ(t, c.out) << c.text << " " << c.from << "->" << c.to;
  }
}

// Expects groups of 8-4-4-4-12 lower case hex digits.
void ExpectUuidShape(const std::string& id) {
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
}

TEST(StringUtils, GenerateUuidShapeAndUniquenessAcrossThreads) {
  // Each thread appends to a vector of its own, so no lock is needed; 4 threads with 500 ids make
  // the 2000 expected below.
  std::vector<std::vector<std::string>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& ids : perThread)
    threads.emplace_back([&ids] {
      for (int i = 0; i < 500; ++i) ids.push_back(StringUtils::GenerateUuid());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : perThread)
    for (const auto& id : ids) {
      ExpectUuidShape(id);
      all.insert(id);
    }
  EXPECT_EQ(all.size(), 2000u);
}

TEST(StringUtils, WideEquals) {
  EXPECT_TRUE(StringUtils::WideEquals(nullptr, nullptr));
  // Null equals only null, not an empty text.
  EXPECT_FALSE(StringUtils::WideEquals(nullptr, u""));
  EXPECT_FALSE(StringUtils::WideEquals(u"", nullptr));
  EXPECT_TRUE(StringUtils::WideEquals(u"", u""));
  EXPECT_TRUE(StringUtils::WideEquals(u"proxy:8080", u"proxy:8080"));
  EXPECT_FALSE(StringUtils::WideEquals(u"Proxy", u"proxy"));
  EXPECT_FALSE(StringUtils::WideEquals(u"abc", u"abcd"));
}

TEST(StringUtils, Utf8ToWideAndBack) {
  // A converted text includes its terminator, so an empty input gives one unit. A null or invalid
  // input gives none, which tells failure from emptiness.
  EXPECT_EQ(StringUtils::Utf8ToWide(""), std::u16string(1, u'\0'));
  EXPECT_EQ(StringUtils::Utf8ToWide(nullptr), std::u16string());
  const std::u16string wide = StringUtils::Utf8ToWide("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(wide, std::u16string(u"h\u00e9llo \u20ac \U0001F600") + u'\0');
  // The length leaves out the terminator that Utf8ToWide added.
  EXPECT_EQ(StringUtils::WideToUtf8(wide.c_str(), wide.size() - 1), "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(StringUtils::WideToUtf8(std::u16string(u"plain")), "plain");
  // Texts that cannot be converted give empty results.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "a\xFFz", "\xF4\x90\x80\x80"})
    EXPECT_EQ(StringUtils::Utf8ToWide(bad), std::u16string()) << bad;
  // A surrogate without its partner has no UTF-8 form, so the whole text is refused.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(StringUtils::WideToUtf8(lone, 3), "");
  const char16_t trail[] = {0xDC00};
  EXPECT_EQ(StringUtils::WideToUtf8(trail, 1), "");
  EXPECT_EQ(StringUtils::WideToUtf8(nullptr, 4), "");
  EXPECT_EQ(StringUtils::WideToUtf8(u"x", 0), "");
}

TEST(StringUtils, ThreadNameHookNamesNothing) {
  EXPECT_FALSE(SetCurrentThreadName("VaderSdkImplTd"));
  EXPECT_FALSE(SetCurrentThreadName(""));
}

}  // namespace
}  // namespace vader
