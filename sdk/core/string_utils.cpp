/*
 * Converts text between UTF-8 and UTF-16, repairs damaged UTF-8 and supplies small byte-wise
 * string helpers. Utf8ToWide and ToValidUtf8 both walk their input through DecodeUtf8 and differ
 * in what a bad byte does: the first gives up the whole text, the second replaces that byte and
 * goes on. Apart from the UUID generator, which is shared under a lock, nothing is kept between
 * calls.
 */
#include "sdk/core/string_utils.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>

namespace vader::StringUtils {

namespace {

// Length of the UTF-8 sequence at p (n bytes available), its value in `cp`; 0 when the bytes
// there are not UTF-8: overlong forms, surrogates and values beyond U+10FFFF are not.
size_t DecodeUtf8(const unsigned char* p, size_t n, uint32_t& cp) {
  if (n == 0) return 0;
  const unsigned char lead = p[0];
  size_t length = 0;
  uint32_t min = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    cp = lead & 0x1F;
    length = 2;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    cp = lead & 0x0F;
    length = 3;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    cp = lead & 0x07;
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before the loop could read past n
  // bytes.
  if (length > n) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // The lead byte alone can't rule these out: E0 80 80 decodes to 0, below its minimum 0x800; ED
  // A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values other than EOF, which bytes from
    // 0x80 up become where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Without this step, replacing "a" with "aa" would keep finding its own output and never end.
    pos += to.size();
  }
}

std::vector<std::string> Split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, delimiter)) pieces.push_back(piece);
  return pieces;
}

void ToLower(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// With neither character present, find_first_of gives npos and substr keeps the whole text.
std::string WithoutUrlQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

void Trim(std::string& text) {
  static constexpr const char* kBlanks = " \f\n\r\t\v";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const size_t last = text.find_last_not_of(kBlanks);
  // For "  ab " first is 2 and last is 3, so two characters are kept.
  text = text.substr(first, last - first + 1);
}

std::string GenerateUuid() {
  static constexpr char kHex[] = "0123456789abcdef";
  // One generator for the process, seeded once; the lock lets any thread draw from it.
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::string id;
  id.reserve(36);
  std::lock_guard lock(mutex);
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id.push_back('-');
    // The generator yields 32-bit values, so the shift leaves the top four bits, an index from 0
    // to 15. With the four hyphens, 32 digits make the 36 characters reserved.
    id.push_back(kHex[generator() >> 28]);
  }
  return id;
}

bool WideEquals(const char16_t* a, const char16_t* b) {
  // Two nulls are equal, while null and an empty text are not.
  if (a == nullptr || b == nullptr) return a == b;
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    // The units are equal at this point, so a zero ends both texts at once.
    if (*a == u'\0') return true;
  }
}

std::u16string Utf8ToWide(const char* text) {
  if (text == nullptr) return {};
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t length = DecodeUtf8(p + i, n - i, cp);
    if (length == 0) return {};
    i += length;
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here, then the pair D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  out.push_back(u'\0');
  return out;
}

std::string WideToUtf8(const char16_t* text, size_t length) {
  if (text == nullptr || length == 0) return {};
  std::string out;
  // Three bytes per unit is the upper bound, since a surrogate pair turns two units into four
  // bytes.
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return {};
      // The inner ++i consumes the low surrogate; the loop's own step then moves past the pair.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return {};
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string WideToUtf8(const std::u16string& text) { return WideToUtf8(text.data(), text.size()); }

std::string ToValidUtf8(const std::string& text) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t length = DecodeUtf8(p + i, n - i, cp);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is skipped, so valid text right after a broken sequence survives: E2 82 41
      // gives two replacement characters and then "A".
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace vader::StringUtils

namespace vader {

// NamedThread calls this at the start of its thread and ignores the result, so false does not keep
// the body from running.
bool SetCurrentThreadName(const std::string& /*name*/) {
  // Threads carry their names only inside the SDK.
  return false;
}

}  // namespace vader
