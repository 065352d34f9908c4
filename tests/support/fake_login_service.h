#pragma once
// A stand-in for the system bus and systemd-logind: a dbus-daemon on a private socket (with the
// session bus policy, so anyone may own names) and a small login service on it that owns
// "org.freedesktop.login1", answers the session look-up with kSessionPath, emits the
// session's Lock and Unlock signals when a test asks, and serves the session's LockedHint
// property (changed as a desktop shell changes it, with its PropertiesChanged signal). Point
// DBUS_SYSTEM_BUS_ADDRESS at the bus (and unset XDG_SESSION_ID or keep it: both look-ups
// answer the same session).
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace vader::test {

inline constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

// A dbus-daemon on a private socket, with the session bus policy (anyone may own names).
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    const std::string command = "dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
                                (dir / "bus").string();
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return;
    char line[512];
    if (fgets(line, sizeof line, out)) address_ = Trim(line);
    if (fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& Address() const { return address_; }
  // Ends the daemon (every connection is lost) and waits until it is gone; false when it
  // outlives a generous deadline.
  bool Stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kill(pid_, 0) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    pid_ = 0;
    return true;
  }

 private:
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string address_;
  int pid_ = 0;
};

// The fake login service; runs its bus on its own thread, emits what the test queues.
class FakeLogin {
 public:
  explicit FakeLogin(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kVtable,
                             this);
    sd_bus_add_object_vtable(bus_, &sessionSlot_, kSessionPath, "org.freedesktop.login1.Session", kSessionVtable,
                             this);
    if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return;
    ok_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeLogin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_slot_unref(sessionSlot_);
    sd_bus_flush_close_unref(bus_);
  }
  bool Ok() const { return ok_; }
  // "Lock" or "Unlock" of our session; "Other" is a Lock of another session;
  // "LockedHint=1" / "LockedHint=0" sets the session's hint as a desktop shell does;
  // "OtherHint=1" changes another interface's property of the session (no hint in it).
  void Emit(const std::string& member) {
    std::lock_guard lock(mutex_);
    pending_.push_back(member);
  }
  std::atomic<int> lookups{0};
  std::atomic<int> hintReads{0};

 private:
  static int GetSessionByPid(sd_bus_message* m, void* userdata, sd_bus_error*) {
    ++static_cast<FakeLogin*>(userdata)->lookups;
    return sd_bus_reply_method_return(m, "o", kSessionPath);
  }
  static int GetSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
    ++static_cast<FakeLogin*>(userdata)->lookups;
    return sd_bus_reply_method_return(m, "o", kSessionPath);
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetSessionByPID", "u", "o", &FakeLogin::GetSessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetSession", "s", "o", &FakeLogin::GetSession, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  static int GetLockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*) {
    auto* self = static_cast<FakeLogin*>(userdata);
    ++self->hintReads;
    return sd_bus_message_append(reply, "b", self->lockedHint_ ? 1 : 0);
  }
  static constexpr sd_bus_vtable kSessionVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("LockedHint", "b", &FakeLogin::GetLockedHint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END};

  void Run() {
    while (!stop_) {
      std::deque<std::string> now;
      {
        std::lock_guard lock(mutex_);
        now.swap(pending_);
      }
      for (const auto& member : now) {
        if (member.rfind("LockedHint=", 0) == 0) {
          lockedHint_ = member.back() == '1';
          sd_bus_emit_properties_changed(bus_, kSessionPath, "org.freedesktop.login1.Session", "LockedHint",
                                         nullptr);
        } else if (member.rfind("OtherHint=", 0) == 0) {
          sd_bus_emit_signal(bus_, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                             "org.freedesktop.login1.Other", 1, "LockedHint", "b", member.back() == '1', 0);
        } else if (member == "Other")
          sd_bus_emit_signal(bus_, "/org/freedesktop/login1/session/_32", "org.freedesktop.login1.Session", "Lock",
                             "");
        else
          sd_bus_emit_signal(bus_, kSessionPath, "org.freedesktop.login1.Session", member.c_str(), "");
      }
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 20000);
    }
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  sd_bus_slot* sessionSlot_ = nullptr;
  bool lockedHint_ = false;  // the bus thread only
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::string> pending_;
  std::thread thread_;
};

}  // namespace vader::test
