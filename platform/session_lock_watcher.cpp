#include "platform/session_lock_watcher.h"

#include <poll.h>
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

}  // namespace

std::unique_ptr<SessionLockWatcher> SessionLockWatcher::Start(Report report, std::string& error) {
  std::unique_ptr<SessionLockWatcher> w(new SessionLockWatcher());
  w->report_ = std::move(report);
  int r = sd_bus_open_system(&w->bus_);
  if (r < 0) {
    error = Describe("cannot connect to the system bus", r, nullptr);
    return nullptr;
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* sessionId = std::getenv("XDG_SESSION_ID");
  if (sessionId != nullptr && *sessionId != '\0')
    r = sd_bus_call_method(w->bus_, kLogin, kManagerPath, kManager, "GetSession", &e, &reply, "s", sessionId);
  else
    r = sd_bus_call_method(w->bus_, kLogin, kManagerPath, kManager, "GetSessionByPID", &e, &reply, "u",
                           static_cast<uint32_t>(getpid()));
  if (r < 0) {
    error = Describe("cannot find the login session", r, &e);
    sd_bus_error_free(&e);
    return nullptr;
  }
  const char* path = nullptr;
  r = sd_bus_message_read(reply, "o", &path);
  if (r < 0 || path == nullptr) {
    error = Describe("unexpected answer from the login service", r < 0 ? r : -EBADMSG, nullptr);
    sd_bus_message_unref(reply);
    return nullptr;
  }
  w->sessionPath_ = path;
  sd_bus_message_unref(reply);

  r = sd_bus_match_signal(w->bus_, &w->lockSlot_, kLogin, w->sessionPath_.c_str(), kSession, "Lock",
                          &SessionLockWatcher::OnSignal, w.get());
  if (r >= 0)
    r = sd_bus_match_signal(w->bus_, &w->unlockSlot_, kLogin, w->sessionPath_.c_str(), kSession, "Unlock",
                            &SessionLockWatcher::OnSignal, w.get());
  if (r < 0) {
    error = Describe("cannot subscribe to the session's signals", r, nullptr);
    return nullptr;
  }
  w->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stopFd_ < 0) {
    error = Describe("cannot create the stop event", -errno, nullptr);
    return nullptr;
  }
  w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

SessionLockWatcher::~SessionLockWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
  sd_bus_slot_unref(lockSlot_);
  sd_bus_slot_unref(unlockSlot_);
  sd_bus_flush_close_unref(bus_);
}

int SessionLockWatcher::OnSignal(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<SessionLockWatcher*>(userdata);
  const bool locked = sd_bus_message_is_signal(message, kSession, "Lock") > 0;
  if (self->report_) self->report_(locked);
  return 0;
}

void SessionLockWatcher::Run() {
  for (;;) {
    int r;
    // Handle everything that is already there before waiting again.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) return;  // connection lost: no further reports
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {stopFd_, POLLIN, 0}};
    uint64_t usec = UINT64_MAX;
    sd_bus_get_timeout(bus_, &usec);
    int timeoutMs = -1;
    if (usec != UINT64_MAX) {
      // sd-bus gives an absolute CLOCK_MONOTONIC time.
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
      timeoutMs = usec <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((usec - nowUs + 999) / 1000, 60000));
    }
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
  }
}

}  // namespace vader::platform
