#pragma once
// Texts that leave the host as native-API text must be valid UTF-8.
#include <string>
#include <string_view>

namespace vader::host {

// Invalid sequences become U+FFFD; then the text is cut to at most maxBytes bytes at a
// character boundary.
std::string ValidUtf8Prefix(std::string_view text, size_t maxBytes);

}  // namespace vader::host
