#pragma once
// The desktop's light or dark preference, from the desktop portal's setting
// "org.freedesktop.appearance" "color-scheme" on the session bus (sd-bus;
// DBUS_SESSION_BUS_ADDRESS points it elsewhere): 1 prefers dark, 2 prefers light, 0 says
// nothing.
#include <chrono>
#include <optional>

namespace vader::platform {

enum class ColorScheme { kNoPreference, kDark, kLight };

// Nullopt when there is no session bus or no portal, or it does not answer within `timeout`.
std::optional<ColorScheme> ReadColorScheme(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

}  // namespace vader::platform
