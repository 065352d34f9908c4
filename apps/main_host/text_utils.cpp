/*
 * Copies text one UTF-8 sequence at a time, putting a replacement character for a byte that starts
 * no valid sequence, and stops before the piece that would pass the limit.
 */
#include "apps/main_host/text_utils.h"

#include <cstdint>

namespace vader::host {

namespace {
// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t SequenceLength(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t min;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = c & 0x07; }
  else return 0;
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
  // two-byte minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
}  // namespace

std::string ValidUtf8Prefix(std::string_view text, size_t maxBytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = SequenceLength(text, i);
    const std::string_view piece = n ? text.substr(i, n) : kReplacement;
    // The limit counts output bytes: one bad byte becomes three, so with maxBytes 2 it yields an
    // empty string.
    if (out.size() + piece.size() > maxBytes) break;
    out.append(piece);
    i += n ? n : 1;
  }
  return out;
}

}  // namespace vader::host
