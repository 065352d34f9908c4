/*
 * Checks the encoder and decoder against fixed tables, then against each other with random bytes.
 * The encoder's flag selects the alphabet, where the URL form pads with dots. The decoder's flag
 * instead controls whether line feeds are dropped, and it reads both alphabets either way. Bad
 * input fails in two ways: runtime_error for a wrong character or misplaced padding, and
 * out_of_range for text that stops right after the first character of a group.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "sdk/core/base64.h"

namespace vader {
namespace {

TEST(Base64, KnownEncodings) {
  struct Case {
    std::string bytes, standard, url;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62 and 63, the two places where the
  // alphabets differ. The row of zero bytes needs its explicit length, or the string would end at
  // the first one.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg.."},
      {"fo", "Zm8=", "Zm8."},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg.."},
      {"fooba", "Zm9vYmE=", "Zm9vYmE."},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes, false), c.standard);
    EXPECT_EQ(Base64Encode(c.bytes, true), c.url);
    EXPECT_EQ(Base64Encode(std::string_view(c.bytes), false), c.standard);
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), true), c.url);
    EXPECT_EQ(Base64Decode(c.standard, false), c.bytes);
    EXPECT_EQ(Base64Decode(c.url, false), c.bytes);
  }
}

TEST(Base64, RandomRoundTripsBothAlphabets) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(12345);
  for (size_t length = 0; length <= 300; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(rng() & 0xFF);
    for (bool url : {false, true}) {
      const std::string text = Base64Encode(bytes, url);
      // Padding fills the last group: 1 byte gives 4 characters and 300 bytes give 400, with no
      // line breaks even at that length.
      ASSERT_EQ(text.size() % 4, 0u);
      ASSERT_EQ(text.find('\n'), std::string::npos);
      ASSERT_EQ(Base64Decode(text, false), bytes) << "length " << length << " url " << url;
    }
  }
}

TEST(Base64, LenientDecoding) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // In "QR==" the values 16 and 17 give the bits 010000 010001; the first eight are 0x41, "A", and
  // the last four are dropped.
  const Case cases[] = {
      {"QQ", "A"},               // unpadded tail of two
      {"QUI", "AB"},             // unpadded tail of three
      {"QQ=x", "A"},             // third place padding ends the group
      {"QQ.=", "A"},             // padding characters are interchangeable
      {"QR==", "A"},             // unused low bits ignored
      {"Zm8=Zg==", "fof"},       // concatenated padded encodings
      {"Zm9v-_-_", std::string("foo\xfb\xff\xbf")},  // both alphabets mixed
      {"Zm9v+/-_", std::string("foo\xfb\xff\xbf")},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text, false), c.bytes) << c.text;
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy\n", true), "foobar");
}

TEST(Base64, Failures) {
  const char* kMessage = "Input is not valid base64-encoded data.";
  for (const std::string text : {"==", "=QQQ", "Q=QQ", "Zm9v!A==", "Zm9v\nYmFy", "Zm9v\r\nYmFy",
                                 "Zm 9", "QQQ\x80"}) {
    try {
      Base64Decode(text, false);
      // Without this line, input that decodes without an error would pass unnoticed.
      ADD_FAILURE() << "no error for '" << text << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kMessage) << text;
    }
  }
  for (const std::string text : {"A", "=", "Zm9vY", "Zm9vYmFyQ"})
    EXPECT_THROW(Base64Decode(text, false), std::out_of_range) << text;
  // A carriage return is not removed with the flag.
  EXPECT_THROW(Base64Decode("Zm9v\r\nYQ==", true), std::runtime_error);
  EXPECT_EQ(Base64Decode("", true), "");
}

}  // namespace
}  // namespace vader
