#pragma once
// Time stamps written by the SDK are UTC "%FT%T.mmmZ"; those it reads are parsed as
// "%Y-%m-%dT%H:%M:%S". Times are 64-bit seconds since 1970.
#include <chrono>
#include <cstdint>
#include <string>

namespace vader::TimeUtils {

// Reads "%Y-%m-%dT%H:%M:%S" from the start of the text (anything after the seconds is
// ignored) as local standard time. Fields read before a mismatch are kept, the rest stay
// zero; -1 for a result before 1970 (so also when no year could be read).
int64_t ParseIsoTime(const std::string& text);
// kind 1: the current instant. Other kinds: the current UTC calendar fields read as local
// standard time, the scale of ParseIsoTime applied to UTC texts.
int64_t Now(int32_t kind);
int64_t NowLocal();
// true when a is strictly later than b.
bool IsAfter(const int64_t& a, const int64_t& b);
// Whole seconds of the system clock since 1970 (UTC).
int64_t NowSeconds();
// NowSeconds truncated to 32 bits, minus start (32-bit arithmetic).
int32_t SecondsSince(int32_t start);
// Parses `text` with a strftime-style `format`; when it parses, writes the fields as
// "%FT%TZ" without time-zone conversion, else gives the text unchanged.
std::string ToIsoTime(const std::string& text, const std::string& format);
// Current UTC time, always 24 characters: "2024-01-02T03:04:05.678Z".
std::string NowIsoUtc();
// The form of NowIsoUtc for a given instant (milliseconds truncated).
std::string FormatIsoUtc(std::chrono::system_clock::time_point instant);
// The user's date and time formats (strftime form), joined by one blank.
std::string GetLocaleDateTimeFormat();
// Converts a Windows locale picture ("M/d/yyyy h:mm:ss tt") to strftime form.
std::string LocaleFormatToStrftime(const std::string& picture);

}  // namespace vader::TimeUtils
