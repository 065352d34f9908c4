/*
 * Asks the desktop portal for one setting over a private session bus connection that lives for a
 * single call. Each step runs only if r shows the one before it succeeded, and all paths after the
 * connection opens share the cleanup at the end. The result stays empty unless a number was really
 * read.
 */
#include "platform/color_scheme.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>

namespace vader::platform {

std::optional<ColorScheme> ReadColorScheme(std::chrono::milliseconds timeout) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return std::nullopt;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::optional<ColorScheme> scheme;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.portal.Desktop",
                                         "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                         "Read");
  if (r >= 0) r = sd_bus_message_append(call, "ss", "org.freedesktop.appearance", "color-scheme");
  // sd-bus counts in microseconds, so the default 500 ms becomes 500000.
  if (r >= 0) r = sd_bus_call(bus, call, static_cast<uint64_t>(timeout.count()) * 1000, &error, &reply);
  if (r >= 0) {
    // Read answers the value inside one more variant than the setting itself; accept both.
    r = sd_bus_message_enter_container(reply, 'v', nullptr);
    const char* contents = nullptr;
    char type = 0;
    if (r >= 0 && sd_bus_message_peek_type(reply, &type, &contents) > 0 && type == 'v') {
      r = sd_bus_message_enter_container(reply, 'v', nullptr);
    }
    uint32_t value = 0;
    if (r >= 0 && sd_bus_message_read(reply, "u", &value) > 0) {
      scheme = value == 1 ? ColorScheme::kDark : value == 2 ? ColorScheme::kLight : ColorScheme::kNoPreference;
    }
  }
  // These calls accept null and an unset error, so they also fit a request that was never built or
  // answered.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return scheme;
}

}  // namespace vader::platform
