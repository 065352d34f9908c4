/*
 * Stands in for the SDK behind its interface and lets a test play both sides. The code under test
 * creates the object through the function from FakeSdkFactory::Make, and its calls end up as
 * strings in one log guarded by a mutex. The asynchronous methods only log and never report back
 * by themselves; the test delivers events by calling RaiseAll. The factory keeps a reference to
 * the newest object, so the test can reach it, and this also delays its destruction.
 */
#pragma once
// A recording SDK that implements the SDK interface, and a factory for it. Calls are recorded
// by name; RaiseAll() calls every callback it was given (from any thread, as the SDK's I/O
// thread would); its destructor runs an optional hook, so a test can see the release.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vader/vader_sdk.h"

namespace vader::test {

class FakeVaderAppSdk : public vader::IVaderAppSdk {
 public:
  explicit FakeVaderAppSdk(vader::AppInitParams params) : params_(std::move(params)) {}
  ~FakeVaderAppSdk() override {
    // Runs in the destructor body, while the members are still alive, on whichever thread drops
    // the last reference.
    if (onDestroy) onDestroy();
  }

  const vader::AppInitParams& params() const { return params_; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  vader::SynthesisParams lastSynthesis() const {
    std::lock_guard lock(mutex_);
    return lastSynthesis_;
  }

  // Every callback once, with default records (devices: one capture device).
  void RaiseAll() const {
    // params_ is not changed after construction, so no lock is taken. The callbacks run one after
    // another on the calling thread with the mutex free, so they may call back into this object.
    // Those left unset are skipped.
    const auto& p = params_;
    if (p.devices_callback) p.devices_callback({vader::AudioDevice{"mic", "Mic", vader::DeviceType::Capture, true}});
    if (p.activation_callback) p.activation_callback({});
    if (p.deactivation_callback) p.deactivation_callback({});
    if (p.heartbeat_callback) p.heartbeat_callback({});
    if (p.feedback_callback) p.feedback_callback({});
    if (p.voice_personalisation_callback) p.voice_personalisation_callback({});
    if (p.auto_update_callback) p.auto_update_callback({});
    if (p.group_info_callback) p.group_info_callback({});
  }

  std::function<void()> onDestroy;
  std::vector<vader::AudioDevice> devices;
  std::string modelVersion = "model-1";
  bool synthesisAnswer = true;
  vader::SpeakerEnrollmentResult enrollment = vader::SpeakerEnrollmentResult::Success;

  std::vector<vader::AudioDevice> GetDevices() override { Record("GetDevices"); return devices; }
  bool Synthesis(const vader::SynthesisParams& params) override {
    // Record takes and releases the same non-recursive mutex, so it must come before the lock
    // below or the call would deadlock. Between the two locks, another thread can see "Synthesis"
    // in calls() while lastSynthesis() still holds the earlier parameters.
    Record("Synthesis");
    std::lock_guard lock(mutex_);
    lastSynthesis_ = params;
    return synthesisAnswer;
  }
  void CachedActivateUser() override { Record("CachedActivateUser"); }
  vader::ActivationEventData CachedActivateUserSync() override { Record("CachedActivateUserSync"); return {}; }
  void ActivateUser(const std::string& w, const std::string& u, bool skip) override {
    // ("w1", "u1", true) is logged as "ActivateUser w1 u1 skip"; with false the text ends after
    // "u1". The Sync variant logs its name alone.
    Record("ActivateUser " + w + " " + u + (skip ? " skip" : ""));
  }
  vader::ActivationEventData ActivateUserSync(const std::string&, const std::string&, bool) override {
    Record("ActivateUserSync");
    return {};
  }
  void DeactivateUser() override { Record("DeactivateUser"); }
  vader::DeactivationEventData DeactivateUserSync() override { Record("DeactivateUserSync"); return {}; }
  void SubmitFeedback(bool good, const std::string& d) override { Record(std::string("SubmitFeedback ") + (good ? "good " : "bad ") + d); }
  vader::FeedbackEventData SubmitFeedbackSync(bool, const std::string&) override { Record("SubmitFeedbackSync"); return {}; }
  // Not logged, unlike GetModelVersion, so it leaves no trace in calls().
  std::string GetSdkVersion() override { return "4.3.14"; }
  std::string GetModelVersion() override { Record("GetModelVersion"); return modelVersion; }
  vader::SpeakerEnrollmentResult StartSpeakerEnrollment(const std::string& id) override {
    Record("StartSpeakerEnrollment " + id);
    return enrollment;
  }
  void StopSpeakerEnrollment() override { Record("StopSpeakerEnrollment"); }
  void GetGroupInfo(const std::string& g) override { Record("GetGroupInfo " + g); }
  void AutoActivateUser() override { Record("AutoActivateUser"); }
  vader::ActivationEventData AutoActivateUserSync() override { Record("AutoActivateUserSync"); return {}; }
  bool SendTelemetryEvent(const std::string& name, const std::string&) override {
    // The attributes are left out of the log, so a test can match only the event name.
    Record("SendTelemetryEvent " + name);
    return true;
  }
  std::string GetProxyForUrl(const std::string& url) override { Record("GetProxyForUrl " + url); return "DIRECT"; }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  vader::AppInitParams params_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  vader::SynthesisParams lastSynthesis_;
};

// Makes FakeVaderAppSdk objects and keeps the last one (shared) for the test to look at.
struct FakeSdkFactory {
  // Counts attempts, including those that then throw or answer null.
  std::atomic<int> created{0};
  bool fail = false;   // answer null
  bool throws = false; // throw from the creation
  // Holds a reference, so onDestroy runs only after this is reset or replaced as well as released
  // by the code under test. A failed creation leaves the previous object here.
  std::shared_ptr<FakeVaderAppSdk> last;
  std::function<void(FakeVaderAppSdk&)> setup;

  std::function<std::shared_ptr<vader::IVaderAppSdk>(const vader::AppInitParams&)> Make() {
    // Captures this, so the factory must outlive the returned function. The flags are read at each
    // call, so a test can let the first creation succeed and then set fail: created is then 2 and
    // last is still the first object.
    return [this](const vader::AppInitParams& params) -> std::shared_ptr<vader::IVaderAppSdk> {
      ++created;
      if (throws) throw std::runtime_error("creation failed");
      if (fail) return nullptr;
      last = std::make_shared<FakeVaderAppSdk>(params);
      // Runs before the caller gets the object, so results and onDestroy can be in place for its
      // very first call.
      if (setup) setup(*last);
      return last;
    };
  }
};

}  // namespace vader::test
