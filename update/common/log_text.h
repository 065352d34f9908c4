#pragma once
// What the update programs write into their logs. Both run as root and log what any local
// user sends them, so a text from outside is cut to a bounded length and escaped before it is
// logged: one request can add at most a few hundred bytes and never a line of its own.
#include <cstddef>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace vader {

// `text` with every byte outside printable ASCII (and the backslash) written as \xNN, cut
// after `maxBytes` input bytes with "...(N bytes)" telling the full length.
std::string LogSafe(std::string_view text, size_t maxBytes = 256);

// File hooks for the daily log sinks: every log file is opened close-on-exec, so the programs
// the service and the updater start (the updater, installers) never inherit a log descriptor.
spdlog::file_event_handlers CloseOnExecLogFiles();

}  // namespace vader
