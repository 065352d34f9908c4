// Queued request record, queue metadata record and stored-message scrambling.
#include <gtest/gtest.h>

#include <cstdint>

#include "sdk/net/net_settings.h"
#include "sdk/net/queue_metadata.h"
#include "sdk/net/retry_request.h"
#include "sdk/net/xor_encryption.h"
#include "tests/support/net_test_util.h"

namespace vader {
namespace {

using nlohmann::json;

// A missing key keeps its field's default, and a null record is treated like an empty one. The
// numbers are spelled out because comparing with RetryRequest{} alone would still pass after a
// default was changed. The ttl of 2592000 seconds is 30 days.
TEST(NetRetryRequestJson, NullAndEmptyObjectReadAsDefaults) {
  for (const char* text : {"null", "{}"}) {
    const auto r = json::parse(text).get<RetryRequest>();
    EXPECT_EQ(r, RetryRequest{}) << text;
    EXPECT_EQ(r.timeout_ms, 30000);
    EXPECT_EQ(r.connect_timeout_ms, 5000);
    EXPECT_EQ(r.ttl_sec, 2592000);
    EXPECT_EQ(r.retry_delay_ms, 1000);
    EXPECT_TRUE(r.use_ssl);
  }
}

TEST(NetRetryRequestJson, WritesAllTwelveKeysInByteOrderAndRoundTrips) {
  RetryRequest r;
  r.method = "POST";
  r.url = "https://collector/v2/track";
  r.body = "{\"a\":1}";
  r.headers = {{"X-Retry-Count", "1"}, {"Content-Type", "application/json"}};
  r.client_id = "telemetry_service";
  r.timestamp = 1700000000;
  r.use_ssl = false;
  const std::string text = json(r).dump();
  EXPECT_EQ(text.find("{\"body\":"), 0u);
  const char* keys[] = {"body", "client_id", "connect_timeout_ms", "headers", "method", "retry_count",
                        "retry_delay_ms", "timeout_ms", "timestamp", "ttl_sec", "url", "use_ssl"};
  // Holds one more than the position of the previous key, so each key must start after the one
  // before it.
  size_t last = 0;
  for (const char* k : keys) {
    // The quotes and the colon belong to the pattern: without the opening quote, timeout_ms would
    // also be found inside connect_timeout_ms.
    const auto pos = text.find(std::string("\"") + k + "\":");
    ASSERT_NE(pos, std::string::npos) << k;
    EXPECT_GT(pos + 1, last) << k;
    last = pos + 1;
  }
  // The headers were given in the opposite order, so they too are written sorted by name.
  EXPECT_LT(text.find("Content-Type"), text.find("X-Retry-Count"));
  EXPECT_EQ(json::parse(text).get<RetryRequest>(), r);
}

TEST(NetRetryRequestJson, NumbersTruncateAndWrongTypesThrow) {
  EXPECT_EQ(json::parse(R"({"timeout_ms":1500.9})").get<RetryRequest>().timeout_ms, 1500);
  EXPECT_EQ(json::parse(R"({"unknown":true,"url":"u"})").get<RetryRequest>().url, "u");
  // A key that is present must have the right type. A null url throws although a missing one is
  // fine, 1 is not taken for true, and the string "5" is not parsed as a number.
  for (const char* bad : {R"({"use_ssl":1})", R"({"headers":{"a":1}})", R"({"url":null})", R"({"timeout_ms":"5"})",
                          R"([1,2])", R"("text")", "42"}) {
    EXPECT_THROW(json::parse(bad).get<RetryRequest>(), json::type_error) << bad;
  }
}

// Stored integers beyond a field's range make the record unreadable instead of being
// converted to some other number (a real beyond the range was undefined behaviour).
TEST(NetRetryRequestJson, IntegersOutOfRangeAreRefused) {
  struct Case {
    const char* text;
    bool readable;
  };
  // The limits themselves are readable and the next integer beyond is not: 2147483647 passes and
  // 2147483648 fails for a 32-bit field. For the 64-bit timestamp, 9.3e18 lies just above the
  // maximum of about 9.22e18, while -9.2e18 still fits. The value 18446744073709551615 would
  // become -1 in a plain cast to 32 bits. A fraction such as -0.5 is cut to 0, so it is in range.
  const Case cases[] = {
      {R"({"timeout_ms":1e20})", false},
      {R"({"timestamp":1e300})", false},
      {R"({"timestamp":-1e300})", false},
      {R"({"retry_count":2147483648})", false},
      {R"({"ttl_sec":-2147483649})", false},
      {R"({"retry_delay_ms":18446744073709551615})", false},
      {R"({"timestamp":9.3e18})", false},
      {R"({"timeout_ms":2147483647})", true},
      {R"({"ttl_sec":-2147483648})", true},
      {R"({"timestamp":9223372036854775807})", true},
      {R"({"timestamp":-9.2e18})", true},
      {R"({"connect_timeout_ms":-0.5})", true},
  };
  for (const auto& c : cases) {
    if (c.readable) {
      EXPECT_NO_THROW(json::parse(c.text).get<RetryRequest>()) << c.text;
    } else {
      // The error type differs from the type_error of a wrongly typed value, so the two kinds of
      // bad record can be told apart.
      EXPECT_THROW(json::parse(c.text).get<RetryRequest>(), json::out_of_range) << c.text;
    }
  }
  EXPECT_EQ(json::parse(R"({"ttl_sec":-2147483648})").get<RetryRequest>().ttl_sec, INT32_MIN);
}

// A negative count is converted signed to unsigned, so the queue's pending work stays
// visible instead of the whole record being refused.
TEST(NetQueueMetadataJson, SignedCountsConvertToUnsigned) {
  struct Case {
    const char* pending;
    uint64_t expected;
  };
  // A negative value wraps modulo 2^64, so -1 becomes the largest count. A real is truncated
  // first: -2.7 becomes -2 and then UINT64_MAX - 1. 1.8e19 is too big for a signed 64-bit integer
  // but fits the unsigned one.
  const Case cases[] = {
      {"-1", UINT64_MAX},
      {"-2.7", UINT64_MAX - 1},
      {"-9223372036854775808", 9223372036854775808ull},
      {"18446744073709551615", UINT64_MAX},
      {"1.8e19", 18000000000000000000ull},
      {"5", 5},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"total_messages":1,"pending_messages":)") + c.pending +
                             R"(,"successful_messages":0,"read_position":0,"locked_messages":[[-3,true]]})";
    const auto r = DeserializeMetadata(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->pending_messages, c.expected) << c.pending;
    // Lock ids wrap in the same way: -3 is stored as 2^64 - 3, which is UINT64_MAX - 2.
    EXPECT_EQ(r->locked_messages.count(UINT64_MAX - 2), 1u);
  }
  // These fit neither range: 1.9e19 is above 2^64, about 1.845e19, and -1e19 is below the signed
  // minimum, about -9.22e18. The record is refused through an empty result, not an exception.
  for (const char* pending : {"1.9e19", "-1e19", "1e300"}) {
    const std::string text = std::string(R"({"total_messages":1,"pending_messages":)") + pending +
                             R"(,"successful_messages":0,"read_position":0,"locked_messages":[]})";
    EXPECT_FALSE(DeserializeMetadata(text)) << pending;
  }
}

TEST(NetQueueMetadataJson, NewRecordTextIsExact) {
  // The text is compared byte for byte, so key order, the absence of spaces and the empty lock
  // list written as [] are all fixed.
  EXPECT_EQ(SerializeMetadata(QueueMetadataRecord{}),
            R"({"locked_messages":[],"pending_messages":0,"read_position":0,"successful_messages":0,"total_messages":0})");
}

TEST(NetQueueMetadataJson, ReadsFullRecordsAndRefusesPartialOnes) {
  // Id 7 appears twice with different flags, and the first entry wins, so the lock stays true. The
  // pending count of 2.9 is cut to 2. Writing the record back gives the cleaned values, with a
  // single lock entry.
  const auto r = DeserializeMetadata(
      R"({"total_messages":3,"pending_messages":2.9,"successful_messages":1,"read_position":0,"locked_messages":[[7,true],[7,false]]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total_messages, 3u);
  EXPECT_EQ(r->pending_messages, 2u);
  EXPECT_EQ(r->successful_messages, 1u);
  ASSERT_EQ(r->locked_messages.size(), 1u);
  EXPECT_TRUE(r->locked_messages.at(7));
  EXPECT_EQ(SerializeMetadata(*r),
            R"({"locked_messages":[[7,true]],"pending_messages":2,"read_position":0,"successful_messages":1,"total_messages":3})");

  // Unlike a queued request, this record has no defaults for missing keys, so {} is refused and so
  // is a record without read_position. The other rows have a lock list that is an object, a
  // boolean count, a count beyond 64 bits and a lock flag given as a number.
  const char* unreadable[] = {
      "{}",
      "not json",
      R"({"total_messages":3,"pending_messages":2,"successful_messages":1,"locked_messages":[]})",
      R"({"total_messages":3,"pending_messages":2,"successful_messages":1,"read_position":0,"locked_messages":{}})",
      R"({"total_messages":true,"pending_messages":2,"successful_messages":1,"read_position":0,"locked_messages":[]})",
      R"({"total_messages":1e20,"pending_messages":2,"successful_messages":1,"read_position":0,"locked_messages":[]})",
      R"({"total_messages":1,"pending_messages":2,"successful_messages":1,"read_position":0,"locked_messages":[[1,1]]})",
  };
  for (const char* text : unreadable) EXPECT_FALSE(DeserializeMetadata(text)) << text;
}

class NetScramblingTest : public ::testing::Test {
 protected:
  // Host name and salt are both given, so the key does not depend on the machine that runs the
  // test.
  XorEncryption x{"vader-host", DefaultQueueScrambleSalt()};
};

TEST_F(NetScramblingTest, RoundTripsIncludingEmptyAndBinaryTexts) {
  EXPECT_EQ(x.EncryptMessage(""), "VADER:");
  EXPECT_EQ(x.DecryptMessage("VADER:"), "");
  EXPECT_TRUE(XorEncryption::IsValidEncryptedFormat("VADER:"));
  // The length is passed because the text contains a zero byte; without it the string would end
  // after "a".
  const std::string binary("a\0b\xff\x01", 5);
  for (const std::string& t : {std::string("{\"a\":1}"), binary, std::string(1000, 'z')}) {
    const auto stored = x.EncryptMessage(t);
    EXPECT_EQ(stored.rfind("VADER:", 0), 0u);
    EXPECT_EQ(x.DecryptMessage(stored), t);
    EXPECT_EQ(x.ProcessMixedData(stored), t);
  }
  const auto one = x.EncryptMessage("x");
  // One byte becomes four Base64 characters, the last two of them padding. With the six characters
  // of the prefix that makes 10, and the padding starts at index 8.
  EXPECT_EQ(one.size(), 10u);
  EXPECT_EQ(one.substr(8), "==");
  EXPECT_EQ(x.ProcessMixedData("{\"a\":1}"), "{\"a\":1}");  // clear text passes through
}

TEST_F(NetScramblingTest, InvalidFormsAreRefused) {
  // The prefix needs its colon and its capitals. After it only the standard Base64 alphabet is
  // accepted, so the URL variant's "-" and "_" fail, as do a dot, a space and a lone character
  // that fills no group of four.
  for (const std::string& bad : {std::string("VADER"), std::string("vader:QUJD"), std::string("VADER:QU-D"),
                                 std::string("VADER:QU_D"), std::string("VADER:QU.D"), std::string("VADER:QU D"),
                                 std::string("VADER:Q")}) {
    EXPECT_FALSE(XorEncryption::IsValidEncryptedFormat(bad)) << bad;
  }
  try {
    x.DecryptMessage("VADER:***");
    // Reached only if nothing was thrown, which would otherwise let the test pass unnoticed.
    FAIL();
  } catch (const crypto::DecryptionException& e) {
    EXPECT_STREQ(e.what(), "XOR Decryption failed: Invalid encrypted message format");
  }
}

// Found by fuzzing: a number beyond a double escaped the JSON check as the library's
// out_of_range error instead of the check's own DecryptionException.
TEST_F(NetScramblingTest, HugeNumbersFailTheJsonCheckWithItsOwnError) {
  // A double ends near 1.8e308, so these numbers cannot be held. The second text also lacks its
  // closing bracket and must fail with the same exception type.
  for (const std::string& text : {std::string("[9E322]"), std::string("[9E322"), std::string(R"({"a":-1e400})")}) {
    EXPECT_THROW(XorEncryption::ValidateDecryptedJson(text), crypto::DecryptionException) << text;
    EXPECT_THROW(x.DecryptMessage(x.EncryptMessage(text)), crypto::DecryptionException) << text;
  }
  EXPECT_NO_THROW(XorEncryption::ValidateDecryptedJson("[9E300]"));
}

TEST_F(NetScramblingTest, AnotherKeyFailsTheJsonCheck) {
  // Keys that agree on the first byte keep the leading "{", so the JSON check sees the damage.
  XorEncryption other("vader-hqst", DefaultQueueScrambleSalt());
  // The two names differ only at index 7, "o" against "q", so the first wrong character is the
  // colon after "body". It comes out as "$", since 0x3A ^ 0x6F ^ 0x71 is 0x24, and the text no
  // longer parses.
  const auto stored = x.EncryptMessage(R"({"body":"{\"iKey\":\"k\"}","url":"u"})");
  EXPECT_THROW(other.DecryptMessage(stored), crypto::DecryptionException);
  XorEncryption otherSalt("vader-host", "q123456789abcdefghi");
  EXPECT_THROW(otherSalt.DecryptMessage(stored), crypto::DecryptionException);
}

TEST(NetScramblingKey, ShortNamesAreRepeatedWhole) {
  const std::string salt = DefaultQueueScrambleSalt();
  // A short name is doubled, not filled up to a fixed length: 3 characters give 6 and 5 give 10,
  // while a name of 14 stays as it is.
  EXPECT_EQ(XorEncryption::DeriveKey("abc", salt).size(), 6u);
  EXPECT_EQ(XorEncryption::DeriveKey("abcde", salt).size(), 10u);
  EXPECT_EQ(XorEncryption::DeriveKey("unknownMachine", salt).size(), 14u);
  const auto key = XorEncryption::DeriveKey("abc", salt);
  // The salt runs on while the name starts again: key[3] is salt[3] ^ 'a', not a copy of key[0].
  for (size_t i = 0; i < key.size(); ++i) EXPECT_EQ(key[i], static_cast<char>(salt[i] ^ "abcabc"[i]));
  // An empty name has nothing to repeat, so it is an error and not an empty key.
  EXPECT_THROW(XorEncryption::DeriveKey("", salt), crypto::EncryptionException);
}

TEST(NetScramblingKey, SaltComesFromTheSettings) {
  test::IsolatedLocations locations;
  EXPECT_EQ(LoadNetSettings().queueScrambleSalt, DefaultQueueScrambleSalt());
  EXPECT_EQ(DefaultQueueScrambleSalt().size(), 19u);
  // The replacement has 19 characters like the default, and is accepted.
  test::WriteNetSettings({{"queueScrambleSalt", "ABCDEFGHIJKLMNOPQRS"}});
  EXPECT_EQ(LoadNetSettings().queueScrambleSalt, "ABCDEFGHIJKLMNOPQRS");
  // This must run while the custom salt is in the settings. The default-constructed object picks
  // it up there, so its key differs from the one made with the default salt.
  EXPECT_NE(XorEncryption().Key(), XorEncryption(DefaultQueueScrambleSalt()).Key());
  // A salt of 9 characters is not an error; loading falls back to the default.
  test::WriteNetSettings({{"queueScrambleSalt", "too short"}});
  EXPECT_EQ(LoadNetSettings().queueScrambleSalt, DefaultQueueScrambleSalt());
}

}  // namespace
}  // namespace vader
