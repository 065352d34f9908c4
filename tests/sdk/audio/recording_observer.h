/*
 * Reports arriving through the observer interface add to counters or append to lists under one
 * mutex, and nothing is ever reset. Readers get copies, so a test can index a result while more
 * reports arrive. Tests either note a count first and wait for it to grow, or wait for a total
 * number of entries.
 */
#pragma once
// Records what a device manager reports, for tests; safe to read while the manager's event
// thread reports. An optional hook runs on every default change, as the audio service does
// on its thread.
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/audio/device_manager.h"
#include "tests/support/wait_for.h"

namespace vader::test {

class RecordingObserver : public IDeviceChangeObserver {
 public:
  struct SessionReport {
    AudioSessionDetails details;
    size_t usageCount;
  };

  void OnDevicesChanged() override {
    std::lock_guard lock(mutex_);
    ++devicesChanged_;
  }
  void OnDefaultDeviceChanged() override {
    // The hook is copied under the lock and called after it is released. The mutex is not
    // recursive, so a hook that reads this observer, or causes another report on the same thread,
    // would deadlock otherwise. The count has already grown when the hook runs.
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++defaultChanged_;
      hook = onDefaultChanged_;
    }
    if (hook) hook();
  }
  void OnAudioSessionChanged(const AudioSessionDetails& details, size_t usageCount) override {
    std::lock_guard lock(mutex_);
    sessions_.push_back({details, usageCount});
  }
  void OnSessionDestroyed(uint32_t processId) override {
    std::lock_guard lock(mutex_);
    destroyed_.push_back(processId);
  }
  void ShowVirtualDevice(bool isMic) override {
    std::lock_guard lock(mutex_);
    shows_.push_back(isMic);
  }

  void SetDefaultChangedHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onDefaultChanged_ = std::move(hook);
  }

  int DevicesChanged() const {
    std::lock_guard lock(mutex_);
    return devicesChanged_;
  }
  int DefaultChanged() const {
    std::lock_guard lock(mutex_);
    return defaultChanged_;
  }
  std::vector<SessionReport> Sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  std::vector<uint32_t> Destroyed() const {
    std::lock_guard lock(mutex_);
    return destroyed_;
  }
  std::vector<bool> Shows() const {
    std::lock_guard lock(mutex_);
    return shows_;
  }

  // n is a total since construction, not a number of new reports: with one session recorded,
  // WaitSessions(2) waits for one more. The predicate locks through Sessions(), so the mutex must
  // not be held here.
  bool WaitSessions(size_t n) const {
    return WaitFor([&] { return Sessions().size() >= n; });
  }
  bool WaitDestroyed(size_t n) const {
    return WaitFor([&] { return Destroyed().size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  int devicesChanged_ = 0;
  int defaultChanged_ = 0;
  std::vector<SessionReport> sessions_;
  std::vector<uint32_t> destroyed_;
  std::vector<bool> shows_;
  std::function<void()> onDefaultChanged_;
};

}  // namespace vader::test
