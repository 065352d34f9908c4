/*
 * Converts bytes to base64 text and back. The string overloads of the encoder forward to the
 * pointer version, which alone chooses the alphabet and padding. The decoder needs no such choice,
 * because its character lookup accepts both alphabets; it walks the text in groups of four and
 * writes one to three bytes for each.
 */
#include "sdk/core/base64.h"

#include <algorithm>
#include <stdexcept>

namespace vader {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Only asked about the third and fourth characters of a group. Padding in the first two places
// reaches ValueOf and throws.
bool IsPadding(char c) { return c == '=' || c == '.'; }

uint32_t ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  throw std::runtime_error("Input is not valid base64-encoded data.");
}

}  // namespace

std::string Base64Encode(const uint8_t* data, size_t length, bool url) {
  const char* alphabet = url ? kUrlSafe : kStandard;
  const char pad = url ? '.' : '=';
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes are cut into four 6-bit indexes. "Man" is 77, 97, 110, which gives 19, 22, 5, 46
    // and so "TWFu".
    const uint32_t b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    out.push_back(alphabet[b0 >> 2]);
    out.push_back(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    out.push_back(alphabet[((b1 & 15) << 2) | (b2 >> 6)]);
    out.push_back(alphabet[b2 & 63]);
  }
  const size_t rest = length - i;
  // Leftover bytes are filled with zero bits on the right and padded to four characters: "M"
  // becomes "TQ==" and "Ma" becomes "TWE=".
  if (rest == 1) {
    const uint32_t b0 = data[i];
    out.push_back(alphabet[b0 >> 2]);
    out.push_back(alphabet[(b0 & 3) << 4]);
    out.push_back(pad);
    out.push_back(pad);
  } else if (rest == 2) {
    const uint32_t b0 = data[i], b1 = data[i + 1];
    out.push_back(alphabet[b0 >> 2]);
    out.push_back(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    out.push_back(alphabet[(b1 & 15) << 2]);
    out.push_back(pad);
  }
  return out;
}

std::string Base64Encode(const std::string& data, bool url) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), url);
}

std::string Base64Encode(std::string_view data, bool url) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), url);
}

std::string Base64Decode(const std::string& input, bool removeLinebreaks) {
  std::string stripped;
  // The pointer lets the usual case read the input directly; a copy is made only when line breaks
  // must be removed.
  const std::string* textPtr = &input;
  if (removeLinebreaks) {
    stripped = input;
    stripped.erase(std::remove(stripped.begin(), stripped.end(), '\n'), stripped.end());
    textPtr = &stripped;
  }
  const std::string& text = *textPtr;
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (size_t pos = 0; pos < text.size(); pos += 4) {
    // The second character of a group must exist (std::string::at throws out_of_range).
    const char second = text.at(pos + 1);
    const uint32_t a = ValueOf(text[pos]);
    const uint32_t b = ValueOf(second);
    out.push_back(static_cast<char>(((a << 2) | (b >> 4)) & 0xFF));
    // Padding or the end of the text finishes this group only, so joined encodings decode in full:
    // "TQ==TWE=" gives "MMa".
    if (pos + 2 >= text.size() || IsPadding(text[pos + 2])) continue;
    const uint32_t c = ValueOf(text[pos + 2]);
    // The mask drops the high bits of b, which already went into the previous byte.
    out.push_back(static_cast<char>(((b << 4) | (c >> 2)) & 0xFF));
    if (pos + 3 >= text.size() || IsPadding(text[pos + 3])) continue;
    const uint32_t d = ValueOf(text[pos + 3]);
    out.push_back(static_cast<char>(((c << 6) | d) & 0xFF));
  }
  return out;
}

}  // namespace vader
