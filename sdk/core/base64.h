#pragma once
// RFC 4648 base64: standard alphabet with "=" or URL-safe alphabet with "." padding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vader {

std::string Base64Encode(const uint8_t* data, size_t length, bool url = false);
std::string Base64Encode(const std::string& data, bool url = false);
std::string Base64Encode(std::string_view data, bool url = false);

// Lenient decoder: both alphabets, missing padding and padding between groups accepted.
// Throws std::runtime_error("Input is not valid base64-encoded data.") on a foreign
// character and std::out_of_range when the last group has a single character.
// removeLinebreaks drops every "\n" first (carriage returns stay and are rejected).
std::string Base64Decode(const std::string& text, bool removeLinebreaks = false);

}  // namespace vader
