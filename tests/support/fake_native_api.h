/*
 * Lets a test script the native API's answers and then check what was called. Each override packs
 * its arguments into a list and hands it, with its own name, to Bool or Answer, which log it
 * through Record; stopSpeakerEnrollment, having no result value, does these steps itself. The
 * order is fixed: the call is logged, then a scripted exception is thrown, then a scripted error
 * is returned, and only then the result. The scripted fields are shared by all operations and
 * keyed by method name where they are maps.
 */
#pragma once
// A recording NativeApi: remembers every call with its arguments and answers with results the
// test sets, an error it returns, or an exception it throws. Thread-safe.
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/native_api/native_api.h"

namespace vader::test {

// The mutex guards the call log. The result fields are public and read without it, so set them
// before another thread starts calling.
class FakeNativeApi : public vader_api::NativeApi {
 public:
  struct Call {
    std::string operation;
    vader_api::List args;
  };

  // Results. Bool operations answer boolResults[operation], else defaultBool.
  bool defaultBool = true;
  // Keys must match the method name exactly; an unknown key is never looked up, and the operation
  // then answers defaultBool.
  std::map<std::string, bool> boolResults;
  std::vector<vader_api::AudioDevice> devices;
  std::string modelVersion = "1.0.0";
  std::string proxy;
  vader_api::WidgetDisplayData widget{true, "Shell_TrayWnd", "", "Foreground window allowed"};
  vader_api::SpeakerEnrollmentResult enrollment = vader_api::SpeakerEnrollmentResult::kSuccess;
  // An operation named here returns this error instead of its result.
  std::map<std::string, vader_api::NativeApiError> errors;
  // An operation named here throws std::runtime_error with this text.
  std::map<std::string, std::string> throws;

  // Returns a copy taken under the lock, so a test can walk it while other threads go on
  // recording.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> operations() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const Call& c : calls_) names.push_back(c.operation);
    return names;
  }

  vader_api::ErrorOr<bool> initialize(const vader_api::InitParams& p) override {
    return Bool("initialize", {p});
  }
  vader_api::ErrorOr<std::vector<vader_api::AudioDevice>> getDevices() override {
    return Answer("getDevices", {}, devices);
  }
  vader_api::ErrorOr<bool> synthesisToggle(const vader_api::SynthesisParams& p) override {
    return Bool("synthesisToggle", {p});
  }
  vader_api::ErrorOr<bool> getGroupInfo(const std::string& groupId) override {
    return Bool("getGroupInfo", {groupId});
  }
  vader_api::ErrorOr<bool> cachedActivateUser() override { return Bool("cachedActivateUser", {}); }
  vader_api::ErrorOr<bool> activateUser(const std::string& workspaceId, const std::string& userId,
                                        bool skipLastLogin) override {
    // The arguments are logged in parameter order, so a test finds skipLastLogin at index 2.
    return Bool("activateUser", {workspaceId, userId, skipLastLogin});
  }
  vader_api::ErrorOr<bool> autoActivateUser() override { return Bool("autoActivateUser", {}); }
  vader_api::ErrorOr<bool> deactivateUser() override { return Bool("deactivateUser", {}); }
  vader_api::ErrorOr<bool> submitFeedback(bool isGoodSentiment,
                                          const std::string& description) override {
    return Bool("submitFeedback", {isGoodSentiment, description});
  }
  vader_api::ErrorOr<std::string> getModelVersion() override {
    return Answer("getModelVersion", {}, modelVersion);
  }
  vader_api::ErrorOr<bool> sendTelemetryEvent(const std::string& eventName,
                                              const std::string& eventAttributes) override {
    return Bool("sendTelemetryEvent", {eventName, eventAttributes});
  }
  vader_api::ErrorOr<std::string> getProxyForUrl(const std::string& url) override {
    return Answer("getProxyForUrl", {url}, proxy);
  }
  vader_api::ErrorOr<vader_api::WidgetDisplayData> shouldDisplayWidget() override {
    return Answer("shouldDisplayWidget", {}, widget);
  }
  vader_api::ErrorOr<bool> setTaskbarOverlay(const vader_api::TaskbarOverlayType& t) override {
    return Bool("setTaskbarOverlay", {t});
  }
  vader_api::ErrorOr<vader_api::SpeakerEnrollmentResult> startSpeakerEnrollment(
      const std::string& deviceId) override {
    return Answer("startSpeakerEnrollment", {deviceId}, enrollment);
  }
  std::optional<vader_api::NativeApiError> stopSpeakerEnrollment() override {
    Record("stopSpeakerEnrollment", {});
    // Here nullopt is the success answer, so Answer, which needs a result value, does not fit.
    if (auto it = errors.find("stopSpeakerEnrollment"); it != errors.end()) return it->second;
    return std::nullopt;
  }

 private:
  void Record(const std::string& op, vader_api::List args) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({op, std::move(args)});
    }
    // Comes after the logging, so a call that throws is still in calls(). It also beats an entry
    // in errors: with "getDevices" in both maps, the caller gets the exception.
    if (auto it = throws.find(op); it != throws.end()) throw std::runtime_error(it->second);
  }
  // T is deduced from the result passed in, and the result is copied into the answer, so changing
  // the field later leaves earlier answers as they were.
  template <typename T>
  vader_api::ErrorOr<T> Answer(const std::string& op, vader_api::List args, const T& result) {
    Record(op, std::move(args));
    if (auto it = errors.find(op); it != errors.end()) return it->second;
    return result;
  }
  vader_api::ErrorOr<bool> Bool(const std::string& op, vader_api::List args) {
    // find() rather than operator[], which would insert false for an unset name and hide
    // defaultBool. With only {"initialize", false} set, initialize answers false and getGroupInfo
    // answers true.
    const auto it = boolResults.find(op);
    return Answer(op, std::move(args), it != boolResults.end() ? it->second : defaultBool);
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace vader::test
