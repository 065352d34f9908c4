#pragma once
// Text helpers shared by the whole SDK. UTF-16 texts are std::u16string / char16_t.
#include <cstddef>
#include <string>
#include <vector>

namespace vader::StringUtils {

// Byte-wise comparison after folding with the C library's tolower (only A-Z in the C locale).
bool EqualsIgnoreCase(const std::string& a, const std::string& b);
// In place; inserted text is never searched again. An empty `from` changes nothing.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);
// Pieces read like getline with `delimiter` as line end: "" gives none, a trailing
// delimiter adds no empty piece, empty pieces elsewhere are kept.
std::vector<std::string> Split(const std::string& text, char delimiter);
void ToLower(std::string& text);
// Removes " \f\n\r\t\v" from both ends, in place.
void Trim(std::string& text);
// The URL without its query and fragment (from the first '?' or '#'), for log lines: a
// download address's query holds its signature.
std::string WithoutUrlQuery(const std::string& url);
// 36 characters, 8-4-4-4-12 lower-case hex digits, every digit random (no version bits).
std::string GenerateUuid();

// Null-aware ordinal comparison of zero-terminated UTF-16 texts.
bool WideEquals(const char16_t* a, const char16_t* b);
// UTF-16 form of a zero-terminated UTF-8 text; the result ends with a zero character of
// its own (an empty text gives length 1). Null or invalid UTF-8 gives an empty string.
std::u16string Utf8ToWide(const char* text);
// UTF-8 form of `length` UTF-16 units; empty for an empty or unconvertible text
// (a lone surrogate).
std::string WideToUtf8(const char16_t* text, size_t length);
std::string WideToUtf8(const std::u16string& text);
// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(const std::string& text);

}  // namespace vader::StringUtils

namespace vader {

// Naming hook of the SDK's named threads: names nothing at the OS level, gives false.
bool SetCurrentThreadName(const std::string& name);

}  // namespace vader
