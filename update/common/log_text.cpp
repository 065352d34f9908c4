/*
 * Makes outside text fit for a single log line and keeps log descriptors out of child programs.
 */
#include "update/common/log_text.h"

#include <fcntl.h>

#include <cstdio>

namespace vader {

std::string LogSafe(std::string_view text, size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view shown = text.substr(0, maxBytes);
  std::string out;
  out.reserve(shown.size() + 16);
  for (const char ch : shown) {
    const auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped too, so a typed \x09 comes out as \x5cx09 and cannot pass for a
    // real tab, which becomes \x09.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  if (shown.size() < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

spdlog::file_event_handlers CloseOnExecLogFiles() {
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    if (file != nullptr) ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
  };
  return handlers;
}

}  // namespace vader
