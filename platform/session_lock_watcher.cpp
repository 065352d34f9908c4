/*
 * Follows the locked state of one login session over the system bus and reports each change once.
 * Start connects on the caller's thread, then Run serves the bus on its own thread and reconnects
 * with growing delays when the connection is lost. Signals, property changes and the state read
 * after a reconnection all pass through Changed, which drops repeats. The destructor wakes the
 * thread through stopFd_, which is never read, so a stop stays visible to whichever poll comes
 * next.
 */
#include "platform/session_lock_watcher.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vader::platform {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Takes r as a negative errno value, which is why Start passes -errno. An error set by the bus
// wins over it, as it carries a name and usually a message.
std::string Describe(const char* what, int r, const sd_bus_error* e) {
  std::string text = std::string(what) + ": ";
  if (e != nullptr && sd_bus_error_is_set(e)) {
    text += e->name ? e->name : "";
    if (e->message) text += std::string(" ") + e->message;
  } else {
    text += std::strerror(-r);
  }
  return text;
}

// Reads the LockedHint entry of a PropertiesChanged body positioned at its dictionary.
// nullopt when the change does not carry it.
std::optional<bool> LockedHintIn(sd_bus_message* m) {
  std::optional<bool> hint;
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return hint;
  while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return hint;
    if (name != nullptr && std::strcmp(name, "LockedHint") == 0) {
      int value = 0;
      // sd-bus stores a D-Bus boolean in an int, so a bool here would be overrun.
      if (sd_bus_message_read(m, "v", "b", &value) < 0) return hint;
      hint = value != 0;
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return hint;
    }
    if (sd_bus_message_exit_container(m) < 0) return hint;
  }
  return hint;
}

}  // namespace

std::unique_ptr<SessionLockWatcher> SessionLockWatcher::Start(Report report, std::string& error) {
  std::unique_ptr<SessionLockWatcher> w(new SessionLockWatcher());
  w->report_ = std::move(report);
  // Connecting before the thread exists lets locked_ be set without a lock and gives the caller
  // the error of a failed first attempt.
  if (!w->Connect(error, true)) return nullptr;
  w->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stopFd_ < 0) {
    error = Describe("cannot create the stop event", -errno, nullptr);
    return nullptr;
  }
  w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

bool SessionLockWatcher::Connect(std::string& error, bool atStart) {
  int r = sd_bus_open_system(&bus_);
  if (r < 0) {
    error = Describe("cannot connect to the system bus", r, nullptr);
    bus_ = nullptr;
    return false;
  }
  // Limits how long a silent login service can hold up Start, or the destructor while the thread
  // is reconnecting.
  sd_bus_set_method_call_timeout(bus_, std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count());
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* sessionId = std::getenv("XDG_SESSION_ID");
  // The session named by the environment is preferred; without one, the login service looks it up
  // by this process's id.
  if (sessionId != nullptr && *sessionId != '\0')
    r = sd_bus_call_method(bus_, kLogin, kManagerPath, kManager, "GetSession", &e, &reply, "s", sessionId);
  else
    r = sd_bus_call_method(bus_, kLogin, kManagerPath, kManager, "GetSessionByPID", &e, &reply, "u",
                           static_cast<uint32_t>(getpid()));
  if (r < 0) {
    error = Describe("cannot find the login session", r, &e);
    sd_bus_error_free(&e);
    Disconnect();
    return false;
  }
  const char* path = nullptr;
  r = sd_bus_message_read(reply, "o", &path);
  if (r < 0 || path == nullptr) {
    error = Describe("unexpected answer from the login service", r < 0 ? r : -EBADMSG, nullptr);
    sd_bus_message_unref(reply);
    Disconnect();
    return false;
  }
  // Copied before the reply is released, since path points into the message.
  sessionPath_ = path;
  sd_bus_message_unref(reply);

  // Only logind's own signals count: the bus matches the sender to the name's owner.
  r = sd_bus_match_signal(bus_, &lockSlot_, kLogin, sessionPath_.c_str(), kSession, "Lock",
                          &SessionLockWatcher::OnSignal, this);
  if (r >= 0)
    r = sd_bus_match_signal(bus_, &unlockSlot_, kLogin, sessionPath_.c_str(), kSession, "Unlock",
                            &SessionLockWatcher::OnSignal, this);
  if (r >= 0)
    r = sd_bus_match_signal(bus_, &propertiesSlot_, kLogin, sessionPath_.c_str(), kProperties, "PropertiesChanged",
                            &SessionLockWatcher::OnProperties, this);
  if (r < 0) {
    error = Describe("cannot subscribe to the session's signals", r, nullptr);
    Disconnect();
    return false;
  }
  // The state now, so that the shell's first hint is reported only when it is a change; after
  // a reconnection, a change while the bus was away is reported. A login service without the
  // property leaves the state as it was.
  int hint = 0;
  // Read after subscribing: a change that happens in between is still queued as a signal, and
  // Changed ignores it if this value already covers it.
  if (sd_bus_get_property_trivial(bus_, kLogin, sessionPath_.c_str(), kSession, "LockedHint", &e, 'b', &hint) >= 0) {
    if (atStart)
      locked_ = hint != 0;
    else
      Changed(hint != 0);
  }
  sd_bus_error_free(&e);
  return true;
}

// Each unref returns null and accepts null, so this works on a half-made connection and may be
// repeated. The slots go first, while the bus they belong to is still there.
void SessionLockWatcher::Disconnect() {
  lockSlot_ = sd_bus_slot_unref(lockSlot_);
  unlockSlot_ = sd_bus_slot_unref(unlockSlot_);
  propertiesSlot_ = sd_bus_slot_unref(propertiesSlot_);
  bus_ = sd_bus_flush_close_unref(bus_);
}

SessionLockWatcher::~SessionLockWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    // The thread uses both stopFd_ and bus_, so they are released only after it has ended.
    thread_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
  Disconnect();
}

void SessionLockWatcher::Changed(bool locked) {
  // One lock can arrive twice, as a Lock signal and as LockedHint turning true. The first sets
  // locked_ and reports; the second finds it equal and stops here.
  if (locked_ == locked) return;
  locked_ = locked;
  if (report_) report_(locked);
}

int SessionLockWatcher::OnSignal(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<SessionLockWatcher*>(userdata);
  // Shared by the Lock and Unlock subscriptions, so a signal other than Lock means unlocked.
  self->Changed(sd_bus_message_is_signal(message, kSession, "Lock") > 0);
  return 0;
}

int SessionLockWatcher::OnProperties(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<SessionLockWatcher*>(userdata);
  const char* interface = nullptr;
  // The match covers property changes of any interface at this path, so the first string has to be
  // checked. Reading it also moves the message on to the dictionary that LockedHintIn expects.
  if (sd_bus_message_read(message, "s", &interface) < 0 || interface == nullptr ||
      std::strcmp(interface, kSession) != 0)
    return 0;
  if (const auto hint = LockedHintIn(message)) self->Changed(*hint);
  return 0;
}

// Returns true when the connection is lost and Run should reconnect, false when a stop was asked
// for.
bool SessionLockWatcher::Serve() {
  for (;;) {
    int r;
    // Handle everything that is already there before waiting again.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0 || sd_bus_is_open(bus_) <= 0) return true;
    // The events and the timeout depend on what the bus has pending, so both are asked for again
    // before each wait.
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {stopFd_, POLLIN, 0}};
    uint64_t usec = UINT64_MAX;
    sd_bus_get_timeout(bus_, &usec);
    int timeoutMs = -1;
    if (usec != UINT64_MAX) {
      // sd-bus gives an absolute CLOCK_MONOTONIC time.
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
      // Rounded up so that poll does not wake just before the deadline and spin: 1500 us left
      // gives (1500 + 999) / 1000 = 2 ms. A deadline already past gives 0. The cap of 60000 keeps
      // the value within an int and merely causes an extra turn of the loop.
      timeoutMs = usec <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((usec - nowUs + 999) / 1000, 60000));
    }
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return true;
    if (fds[1].revents & POLLIN) return false;
  }
}

// Sleeps for the delay but ends at once on a stop, so the destructor need not sit out a long retry
// delay. A plain timeout gives false.
bool SessionLockWatcher::WaitForStop(std::chrono::milliseconds delay) {
  pollfd fd{stopFd_, POLLIN, 0};
  const int r = poll(&fd, 1, static_cast<int>(delay.count()));
  return r > 0 && (fd.revents & POLLIN);
}

void SessionLockWatcher::Run() {
  while (Serve()) {
    spdlog::warn("SessionLockWatcher: connection to the system bus lost, connecting again");
    Disconnect();
    // Starts afresh after each lost connection, so earlier failures do not slow down a later
    // recovery.
    std::chrono::milliseconds delay = kRetryDelay;
    for (;;) {
      if (WaitForStop(delay)) return;
      std::string error;
      if (Connect(error, false)) {
        spdlog::info("SessionLockWatcher: watching session {} again", sessionPath_);
        break;
      }
      spdlog::debug("SessionLockWatcher: {}; next attempt in {} ms", error, delay.count());
      // Doubles after each failure up to the limit: kRetryDelay, then twice and four times that,
      // until kMaxRetryDelay holds.
      delay = std::min(delay * 2, kMaxRetryDelay);
    }
  }
}

}  // namespace vader::platform
