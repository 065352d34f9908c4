// The SDK object from the inside: the real agent service against the loopback test portal, the
// real engine service on recording stand-in pipelines, the real audio service on a recording
// device manager, and a stand-in screen-lock watcher. What the SDK logged is read from its log
// file after release.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/audio/voice_personalisation.h"
#include "sdk/facade/sdk_impl.h"
#include "sdk/net/db_service.h"
#include "sdk/net/retry_service.h"
#include "tests/sdk/audio/fake_pipeline.h"
#include "tests/sdk/facade/sdk_portal_test.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

namespace fs = std::filesystem;
using test::kWorkspace;
using test::PortalAgent;

class QuietManager : public IDeviceManager {
 public:
  explicit QuietManager(IDeviceChangeObserver* observer) : IDeviceManager(observer) {}
  bool Initialize() override { return true; }
  void EnumerateDevices() override {}
  void RefreshDefaultDevices() override {}
  bool ActivateVirtualDevice(DeviceType) override { return true; }
  void DeactivateVirtualDevice(DeviceType) override {}
  void SetVirtualDeviceAsDefault(bool, DeviceType) override {}
  void SetVolumeControlMode(bool) override {}
  void EraseSession(uint32_t) override {}
  bool ShowVirtualDevice(bool) override { return true; }
};

// A capture element that starts and delivers nothing (the recording stays empty).
class SilentElement : public IAudioElement {
 public:
  SilentElement() : IAudioElement(AudioElementType::PortAudioSource) {}
  int32_t Start(const std::string&, int32_t, int32_t, PaStreamCallback*, void*) override { return 0; }
  void Stop() override {}
  int32_t GetChannelCount() override { return 1; }
};

class StubWatcher : public IScreenLockWatcher {};

// A recording pipeline that also tells other threads when the microphone started.
class SignallingPipeline : public test::FakePipeline {
 public:
  struct Started {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  SignallingPipeline(bool isMic, StreamFinishedHandler onFinished, std::shared_ptr<test::PipelineLog> log,
                     std::shared_ptr<Started> started)
      : FakePipeline(isMic, std::move(onFinished), std::move(log)), started_(std::move(started)) {}
  void Start() override {
    FakePipeline::Start();
    if (!isMic || !running) return;
    std::lock_guard lock(started_->m);
    started_->at = std::chrono::steady_clock::now();
    started_->cv.notify_all();
  }

 private:
  std::shared_ptr<Started> started_;
};

// Everything the host would see, in arrival order.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> order;
  std::vector<AutoUpdateEventData> updates;
  std::vector<VoicePersonalisationResult> personalisation;
  std::vector<DeactivationEventData> deactivations;
  void Add(const std::string& what) {
    std::lock_guard lock(m);
    order.push_back(what);
    cv.notify_all();
  }
};

class SdkFacadeTest : public test::SdkPortalTest {
 protected:
  SdkFacadeTest() {
    for (const char* name : {"AT4.2.BASE.US.OV.hdf5", "OB-NC1.3.ONNX.hdf5", "IB-NC1.3.OV.hdf5"})
      std::ofstream(modelDir_ / name).put('x');
  }

  void Make(const std::function<void(SdkImplOptions&)>& adjust = {}) {
    AppInitParams params;
    params.config_dir = configDir_.string();
    params.model_dir = modelDir_.string();
    params.heartbeat_callback = [this](const HeartbeatEventData&) { events_.Add("heartbeat"); };
    params.deactivation_callback = [this](const DeactivationEventData& d) {
      {
        std::lock_guard lock(events_.m);
        events_.deactivations.push_back(d);
      }
      events_.Add("deactivation");
    };
    params.auto_update_callback = [this](const AutoUpdateEventData& offer) {
      {
        std::lock_guard lock(events_.m);
        events_.updates.push_back(offer);
      }
      events_.Add("update");
    };
    params.voice_personalisation_callback = [this](const VoicePersonalisationResult& r) {
      {
        std::lock_guard lock(events_.m);
        events_.personalisation.push_back(r);
      }
      events_.Add("personalisation");
    };
    SdkImplOptions options;
    options.engine.makePipeline = [this](bool isMic, StreamFinishedHandler onFinished) {
      auto pipeline = std::make_unique<SignallingPipeline>(isMic, std::move(onFinished), pipelineLog_, micStarted_);
      (isMic ? mic_ : speaker_) = pipeline.get();
      return pipeline;
    };
    options.audio.makeDeviceManager = [](IDeviceChangeObserver* o) { return std::make_unique<QuietManager>(o); };
    options.audio.makeRecorder = [](const std::string& id, int32_t maxSeconds, AudioRecorder::StopCallback onStop) {
      return std::make_unique<AudioRecorder>(id, maxSeconds, std::move(onStop),
                                             [] { return std::make_unique<SilentElement>(); });
    };
    options.screenLockWatcher = [this](std::function<void(bool)> report) {
      report_ = std::move(report);
      return std::make_unique<StubWatcher>();
    };
    if (adjust) adjust(options);
    sdk_ = std::make_shared<SdkImpl>(params, std::move(options));
    sdk_->Initialize();
  }

  // Runs `f` on the I/O thread and waits; everything queued there before it has run by then.
  template <typename F>
  auto OnIo(F f) {
    return RunAndWait(f, [this](auto job) { return sdk_->RunOnIoAndWait(std::move(job)); });
  }
  // The same on the audio thread, where the engine and audio services live.
  template <typename F>
  auto OnAudio(F f) {
    return RunAndWait(f, [this](auto job) { return sdk_->RunOnAudioAndWait(std::move(job)); });
  }
  // `run` is one of the SDK's run-and-wait calls; a job without a result is run as returning 0.
  template <typename F, typename Run>
  static auto RunAndWait(F& f, Run run) {
    using T = decltype(f());
    if constexpr (std::is_void_v<T>) {
      run(std::function<int()>([&] {
        f();
        return 0;
      }));
    } else {
      return run(std::function<T()>([&] { return f(); }));
    }
  }
  // Audio jobs hand their follow-up (uploads, callbacks) to the I/O thread: drained in that
  // order, everything queued before has run.
  void Drain() {
    OnAudio([] {});
    OnIo([] {});
  }

  std::string ReleaseAndReadLog() {
    sdk_.reset();
    return test::ReadSdkLog(configDir_);
  }

  // Bodies of the preference uploads the portal received, in order.
  std::vector<nlohmann::json> Uploads() {
    std::vector<nlohmann::json> out;
    for (const auto& r : portal_.Requests()) {
      if (r.method != "PATCH" || r.path.find("preferences") == std::string::npos) continue;
      out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
    return out;
  }

  std::shared_ptr<test::PipelineLog> pipelineLog_ = std::make_shared<test::PipelineLog>();
  std::shared_ptr<SignallingPipeline::Started> micStarted_ = std::make_shared<SignallingPipeline::Started>();
  test::FakePipeline* mic_ = nullptr;
  test::FakePipeline* speaker_ = nullptr;
  std::function<void(bool)> report_;
  Events events_;
  std::shared_ptr<SdkImpl> sdk_;
};

SynthesisParams Mic(bool enabled, ProductType product, const std::string& device, SynthesisContext context,
                    VoiceType gender = VoiceType::Masculine) {
  SynthesisParams p;
  p.enabled = enabled;
  p.productType = product;
  p.deviceId = device;
  p.context = context;
  p.gender = gender;
  return p;
}

// The recording of conversion switches, step by step through the engine service: what reaches
// the pipeline, what is uploaded and by whom, and what is skipped.
TEST_F(SdkFacadeTest, ConversionSwitchesAreAppliedAndRecorded) {
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) { a.appConfig["requestedSynthState"] = true; });
  Make();
  const auto signIn = sdk_->ActivateUserSync(kWorkspace, "alice.smith", false);
  ASSERT_TRUE(signIn.success) << signIn.message;
  ASSERT_EQ(signIn.productType, ProductType::AT);
  Drain();
  const size_t before = Uploads().size();

  struct Row {
    SynthesisParams request;
    std::vector<std::string> uploads;  // "name=value by whom", in order
  };
  const std::vector<Row> rows = {
      // First request: every bit; AT equals the activated product.
      {Mic(true, ProductType::AT, "mic1", SynthesisContext::User),
       {"IsSynthesisEnabled=true by user", "AgentVoice=1 by user"}},
      // AT -> NC: product bit only; uploaded as not enabled (NC is not the activated product).
      {Mic(true, ProductType::NC, "mic1", SynthesisContext::User), {"IsSynthesisEnabled=false by user"}},
      // Administrator-requested state present: UserPreference is recorded as Admin.
      {Mic(false, ProductType::NC, "mic1", SynthesisContext::UserPreference), {"IsSynthesisEnabled=false by admin"}},
      // An enable without a device is a disable; nothing changes, nothing is sent.
      {Mic(true, ProductType::NC, "", SynthesisContext::User), {}},
  };
  size_t seen = before;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(sdk_->Synthesis(rows[i].request));
    Drain();
    const auto uploads = Uploads();
    std::vector<std::string> got;
    for (size_t k = seen; k < uploads.size(); ++k) {
      const auto& body = uploads[k];
      got.push_back(body.value("preferenceName", "?") + "=" + body.value("newValue", nlohmann::json()).dump() +
                    " by " + body.value("metadata", nlohmann::json::object()).value("updatedBy", "?"));
    }
    seen = uploads.size();
    EXPECT_EQ(got, rows[i].uploads) << "row " << i;
  }
  ASSERT_NE(mic_, nullptr);
  EXPECT_FALSE(mic_->running);  // the last request switched the microphone off

  // The local model-type preference follows the in-use product.
  const std::string log = ReleaseAndReadLog();
  EXPECT_NE(log.find("HandleSynthesisTelemetryEvent: enable:true change_mask:8"), std::string::npos) << log;
  EXPECT_NE(log.find("UpdateAgentPreferences skipSending:false enable:false context:Admin"), std::string::npos);
}

// A disable by the application is reported to telemetry but not uploaded.
TEST_F(SdkFacadeTest, ApplicationDisableIsNotUploaded) {
  Make();
  ASSERT_TRUE(sdk_->ActivateUserSync(kWorkspace, "alice.smith", false).success);
  ASSERT_TRUE(sdk_->Synthesis(Mic(true, ProductType::AT, "mic1", SynthesisContext::User)));
  Drain();
  const size_t before = Uploads().size();
  ASSERT_TRUE(sdk_->Synthesis(Mic(false, ProductType::AT, "mic1", SynthesisContext::Application)));
  Drain();
  EXPECT_EQ(Uploads().size(), before);
  const std::string log = ReleaseAndReadLog();
  EXPECT_NE(log.find("UpdateAgentPreferences skipSending:true context:Application reason:"), std::string::npos)
      << log;
}

// A conversion switch made while a sign-out waits on the I/O thread goes to the engine at
// once; the sign-out then stops it, and it is neither recorded nor uploaded for the agent who
// left.
TEST_F(SdkFacadeTest, SwitchDuringASignOutEndsStoppedAndIsNotUploaded) {
  Make();
  ASSERT_TRUE(sdk_->ActivateUserSync(kWorkspace, "alice.smith", false).success);
  Drain();
  const size_t before = Uploads().size();
  // Hold the I/O thread, queue a sign-out, then the switch (the host-side check still passes).
  std::promise<void> release;
  auto held = release.get_future().share();
  sdk_->PostToIo([held] { held.wait(); });
  sdk_->PostToIo([this] { sdk_->Agent().DeactivateUser(DeactivationRequest{}); });
  ASSERT_TRUE(sdk_->Synthesis(Mic(true, ProductType::AT, "mic1", SynthesisContext::User)));
  OnAudio([] {});  // the switch has reached the engine
  release.set_value();
  Drain();
  Drain();
  ASSERT_NE(mic_, nullptr);
  EXPECT_FALSE(OnAudio([&] { return mic_->running; }));
  for (size_t k = before; k < Uploads().size(); ++k)
    EXPECT_NE(Uploads()[k].value("preferenceName", ""), "IsSynthesisEnabled");
}

// An exception of a queued job is caught on the I/O thread; a waiting caller gets the failure
// value, and the thread keeps serving.
TEST_F(SdkFacadeTest, ThrowingJobsNeitherEndTheThreadNorReachTheCaller) {
  Make();
  sdk_->PostToIo([] { throw std::runtime_error("queued job failed"); });
  const std::string failed =
      sdk_->RunOnIoAndWait<std::string>([]() -> std::string { throw std::runtime_error("waited job failed"); },
                                        "failure");
  EXPECT_EQ(failed, "failure");
  EXPECT_EQ(sdk_->RunOnIoAndWait<std::string>([] { return std::string("still serving"); }), "still serving");
  const std::string log = ReleaseAndReadLog();
  EXPECT_NE(log.find("queued job failed"), std::string::npos);
  EXPECT_NE(log.find("SdkImpl: waiting operation failed: waited job failed"), std::string::npos);
}

// A heartbeat that reports an expired login raises the heartbeat callback, then the sign-out's.
TEST_F(SdkFacadeTest, ExpiredHeartbeatRaisesHeartbeatThenDeactivation) {
  Make();
  ASSERT_TRUE(sdk_->ActivateUserSync(kWorkspace, "alice.smith", false).success);
  Drain();
  OnIo([&] {
    HeartbeatResponse response;
    response.success = true;
    response.isLoginExpired = true;
    sdk_->HandleHeartBeatEvent(response);
  });
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(events_.m);
    return std::count(events_.order.begin(), events_.order.end(), "deactivation") == 1;
  }));
  std::lock_guard lock(events_.m);
  const auto heartbeat = std::find(events_.order.begin(), events_.order.end(), "heartbeat");
  const auto deactivation = std::find(events_.order.begin(), events_.order.end(), "deactivation");
  EXPECT_LT(heartbeat, deactivation);
  EXPECT_TRUE(events_.deactivations.at(0).loginExpired);
}

// Lock and unlock from the watcher reach the I/O thread; only the unlock raises the update
// callback, with nothing but isScreenUnlockEvent set.
TEST_F(SdkFacadeTest, ScreenLockAndUnlockReachTheHost) {
  Make();
  ASSERT_TRUE(report_);
  report_(true);
  Drain();
  {
    std::lock_guard lock(events_.m);
    EXPECT_TRUE(events_.updates.empty());
  }
  report_(false);
  Drain();
  {
    std::lock_guard lock(events_.m);
    ASSERT_EQ(events_.updates.size(), 1u);
    AutoUpdateEventData expected;
    expected.isScreenUnlockEvent = true;
    EXPECT_EQ(events_.updates[0], expected);
  }
  EXPECT_EQ(sdk_->CachedOffer(), AutoUpdateEventData{});
}

// Two heartbeats with the same update configuration: details fetched once, callback twice.
TEST_F(SdkFacadeTest, SameUpdateConfigFetchesDetailsOnce) {
  portal_.SetVersionDetails(nlohmann::json{{"Version", "4.4.0"},
                                           {"DownloadUrl", "https://127.0.0.1/setup.exe"},
                                           {"Sha256Hash", "ab"},
                                           {"UpdateStartTime", "01:00"},
                                           {"UpdateEndTime", "05:00"}});
  Make();
  ASSERT_TRUE(sdk_->ActivateUserSync(kWorkspace, "alice.smith", false).success);
  Drain();
  Drain();
  auto versionRequests = [&] {
    size_t n = 0;
    for (const auto& r : portal_.Requests())
      if (r.path.find("appVersion") != std::string::npos || r.target.find("appVersion=") != std::string::npos) ++n;
    return n;
  };
  const size_t updatesBefore = events_.updates.size();
  for (int i = 0; i < 2; ++i) {
    OnIo([&] {
      HeartbeatResponse response;
      response.success = true;
      response.appConfig.autoUpdate = AutoUpdateInfo{true, "4.4.0", "t1"};
      sdk_->HandleHeartBeatEvent(response);
    });
    Drain();
  }
  EXPECT_EQ(versionRequests(), 1u);
  std::lock_guard lock(events_.m);
  ASSERT_EQ(events_.updates.size(), updatesBefore + 2);
  EXPECT_EQ(events_.updates.back().download_url, "https://127.0.0.1/setup.exe");
  EXPECT_EQ(events_.updates.back(), events_.updates[updatesBefore]);
}

// Enrolment refusals and state: NC activation refused; stop without start logs and raises
// nothing; a failed automatic start leaves no marker; a sign-out ends a manual enrolment.
TEST_F(SdkFacadeTest, EnrolmentRefusalsAndMarkers) {
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) {
    a.modelType = "NC";
    a.appConfig["isVoicePersonalisationEnabled"] = true;
  });
  Make();
  ASSERT_EQ(sdk_->ActivateUserSync(kWorkspace, "alice.smith", false).productType, ProductType::NC);
  EXPECT_EQ(sdk_->StartSpeakerEnrollment("mic1"), SpeakerEnrollmentResult::Error);
  sdk_->StopSpeakerEnrollment();
  Drain();
  {
    std::lock_guard lock(events_.m);
    EXPECT_TRUE(events_.personalisation.empty());
  }

  // Switch to AT with personalisation on (the AT 4.2 model allows it).
  OnAudio([&] {
    sdk_->Engine().SetActivateProductType(ProductType::AT);
    ASSERT_TRUE(sdk_->Engine().SetVoicePersonalisationFeature(true));
  });
  // An automatic start on no device fails and clears its marker, so the next one may run.
  EXPECT_EQ(sdk_->StartSpeakerEnrollment("", VoicePersonalisationType::Auto), SpeakerEnrollmentResult::DeviceNotFound);
  EXPECT_FALSE(OnAudio([&] { return sdk_->Engine().OngoingEnrollment().has_value(); }));

  // A manual one starts; stopping it finds no usable embedding (empty recording, no extractor).
  EXPECT_EQ(sdk_->StartSpeakerEnrollment("mic1"), SpeakerEnrollmentResult::Success);
  sdk_->StopSpeakerEnrollment();
  Drain();
  {
    std::lock_guard lock(events_.m);
    ASSERT_EQ(events_.personalisation.size(), 1u);
    EXPECT_EQ(events_.personalisation[0],
              (VoicePersonalisationResult{SpeakerEnrollmentResult::Error, VoicePersonalisationType::Manual}));
  }
  EXPECT_FALSE(OnAudio([&] { return sdk_->Engine().OngoingEnrollment().has_value(); }));

  // A manual enrolment under way ends with the sign-out.
  EXPECT_EQ(sdk_->StartSpeakerEnrollment("mic1"), SpeakerEnrollmentResult::Success);
  EXPECT_TRUE(sdk_->DeactivateUserSync().success);
  EXPECT_FALSE(OnAudio([&] { return sdk_->Engine().OngoingEnrollment().has_value(); }));

  const std::string log = ReleaseAndReadLog();
  EXPECT_NE(log.find("SpeakerEnrollment: Not supported for current product type:NC"), std::string::npos) << log;
  EXPECT_NE(log.find("StopSpeakerEnrollment: cannot stop as ongoing personalisation type is different"),
            std::string::npos);
  EXPECT_NE(log.find("SpeakerEnrollment: embedding validation failed"), std::string::npos);
}

// A construction that fails (here the device manager's) leaves no live SDK counted behind:
// releasing the next SDK still shuts the process-wide request queue and the log down.
TEST_F(SdkFacadeTest, FailedConstructionLeavesTheLastReleaseToShutDown) {
  AppInitParams params;
  params.config_dir = configDir_.string();
  params.model_dir = modelDir_.string();
  SdkImplOptions failing;
  failing.audio.makeDeviceManager = [](IDeviceChangeObserver*) -> std::unique_ptr<IDeviceManager> {
    throw std::runtime_error("no device manager");
  };
  EXPECT_THROW(std::make_shared<SdkImpl>(params, std::move(failing)), std::runtime_error);
  Make();
  EXPECT_NO_THROW(RetryService::GetInstance());
  sdk_.reset();
  EXPECT_THROW(RetryService::GetInstance(), std::runtime_error);
  EXPECT_EQ(spdlog::get(SdkImpl::kLoggerName), nullptr);
}

// A stored embedding is checked where it is decoded, against the speaker model's length (the
// generated extractor gives 4 values) and for finite values: one that fails is refused with a
// log line and the agent counts as not enrolled (so an automatic enrolment may run again); a
// good one is handed to the engine as valid.
TEST_F(SdkFacadeTest, StoredEmbeddingIsCheckedBeforeUse) {
  test::WriteExtractor(modelDir_ / "wav2identity1.0.hdf5");
  Make();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* name;
    std::string text;
    bool usable;
    const char* reason;
  };
  const Row rows[] = {
      {"good", SpeakerEmbeddingToBase64({0.1f, 0.2f, 0.3f, 0.4f}), true, ""},
      {"too short", SpeakerEmbeddingToBase64({0.1f, 0.2f, 0.3f}), false, "Speaker embedding refused: 3 values, the model expects 4"},
      {"too long", SpeakerEmbeddingToBase64(std::vector<float>(256, 0.5f)), false, "the model expects 4"},
      {"NaN", SpeakerEmbeddingToBase64({0.1f, nan, 0.3f, 0.4f}), false, "value 1 is not a finite number"},
      {"infinite", SpeakerEmbeddingToBase64({0.1f, 0.2f, std::numeric_limits<float>::infinity(), 0.4f}), false,
       "value 2 is not a finite number"},
      {"not base64", "***not base64***", false, "Speaker embedding refused: it is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal_.UpdateAgent("alice.smith", [&](PortalAgent& a) {
      a.appConfig["isVoicePersonalisationEnabled"] = true;
      a.agentPreferences["speakerEnrollment"] = {{"speakerEmbedding", row.text},
                                                 {"speakerEmbeddingModelVersion", "1.0"}};
    });
    const auto signIn = sdk_->ActivateUserSync(kWorkspace, "alice.smith", false);
    ASSERT_TRUE(signIn.success);
    EXPECT_EQ(signIn.isSpeakerVoicePersonalised, row.usable);
    EXPECT_EQ(OnAudio([&] { return sdk_->Engine().SpeakerEmbeddingSet(); }), row.usable);
    const SpeakerEmbeddingInfo applied = OnAudio([&] { return sdk_->Engine().StoredSpeakerEmbedding(); });
    EXPECT_EQ(applied.isValid, row.usable);
    const auto* values = std::get_if<std::vector<float>>(&applied.speaker);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values->size(), row.usable ? 4u : 0u);
    ASSERT_TRUE(sdk_->DeactivateUserSync().success);
  }
  // Nothing is cleared on the portal: the stored model version is the engine's.
  for (const auto& upload : Uploads()) EXPECT_NE(upload.value("preferenceName", ""), "SpeakerEnrollment");
  const std::string log = ReleaseAndReadLog();
  for (const Row& row : rows) {
    if (row.usable) continue;
    EXPECT_NE(log.find(row.reason), std::string::npos) << row.name;
  }
  size_t refusals = 0;
  for (size_t at = log.find("SpeakerEnrollment: stored embedding refused, the agent counts as not enrolled");
       at != std::string::npos; at = log.find("SpeakerEnrollment: stored embedding refused", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 5u) << log;
}

// With a speaker model present, heartbeats never clear the agent's enrolment on the portal:
// without an enrolment nothing is sent at all; an enrolment of an older model is cleared once,
// by the sign-in.
TEST_F(SdkFacadeTest, HeartbeatsNeverClearTheEnrolment) {
  test::WriteExtractor(modelDir_ / "wav2identity2.hdf5");
  struct Row {
    const char* name;
    nlohmann::json enrollment;
    size_t clears;
  };
  const Row rows[] = {
      {"none stored", {{"speakerEmbedding", ""}, {"speakerEmbeddingModelVersion", ""}}, 0},
      {"older model",
       {{"speakerEmbedding", SpeakerEmbeddingToBase64({0.1f, 0.2f, 0.3f, 0.4f})}, {"speakerEmbeddingModelVersion", "1.0"}},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal_.UpdateAgent("alice.smith", [&](PortalAgent& a) {
      a.appConfig["isVoicePersonalisationEnabled"] = true;
      a.agentPreferences["speakerEnrollment"] = row.enrollment;
    });
    Make([](SdkImplOptions& o) { o.agent.heartbeatMinute = std::chrono::milliseconds(20); });
    const size_t heartbeatsBefore = portal_.Requests("/api/agents/7/heartbeat").size();
    const size_t uploadsBefore = Uploads().size();
    ASSERT_TRUE(sdk_->ActivateUserSync(kWorkspace, "alice.smith", false).success);
    ASSERT_TRUE(portal_.WaitForRequests("/api/agents/7/heartbeat", heartbeatsBefore + 5, std::chrono::seconds(30)));
    Drain();
    ASSERT_TRUE(sdk_->DeactivateUserSync().success);
    const auto uploads = Uploads();
    size_t clears = 0;
    for (size_t i = uploadsBefore; i < uploads.size(); ++i) {
      if (uploads[i].value("preferenceName", "") != "SpeakerEnrollment") continue;
      EXPECT_TRUE(uploads[i]["newValue"].is_null()) << uploads[i].dump();
      ++clears;
    }
    EXPECT_EQ(clears, row.clears);
    sdk_.reset();
  }
}

// A portal that takes requests and never answers holds only the I/O thread: a conversion
// switch still reaches the engine at once, and releasing the SDK abandons the requests under
// way instead of waiting out their 30 s time-out; the telemetry event whose delivery was
// abandoned stays queued for the next run.
TEST_F(SdkFacadeTest, HangingPortalDelaysNeitherASwitchNorTheExit) {
  using namespace std::chrono_literals;
  CollectTelemetryOnThePortal();
  Make();
  ASSERT_TRUE(sdk_->ActivateUserSync(kWorkspace, "alice.smith", false).success);
  ASSERT_TRUE(portal_.WaitForRequests("/v2/track", 1, 20s)) << "telemetry does not flow";
  auto pending = [] {
    const auto r = DbService::GetInstance()->Query("SELECT COUNT(*) FROM messages WHERE status = 'pending'");
    return r.success && r.rows.size() == 2 ? std::stoi(r.rows[1].values.at(0)) : -1;
  };
  ASSERT_TRUE(test::WaitFor([&] { return pending() == 0; }, 20s)) << "the sign-in's events did not leave";

  portal_.Hang(true);
  // The I/O thread waits for the portal now; a telemetry event waits in the retry worker.
  sdk_->GetGroupInfo("group-1");
  ASSERT_TRUE(portal_.WaitForRequests("/api/installers/group-1/verify", 1, 20s));
  const size_t tracked = portal_.Requests("/v2/track").size();
  ASSERT_TRUE(sdk_->SendTelemetryEvent("WhilePortalHangs", "{}"));
  ASSERT_TRUE(portal_.WaitForRequests("/v2/track", tracked + 1, 20s));

  // Generous bounds: a request waiting on the portal would take its 30 s time-out.
  const auto switchAsked = std::chrono::steady_clock::now();
  ASSERT_TRUE(sdk_->Synthesis(Mic(true, ProductType::AT, "mic1", SynthesisContext::User)));
  {
    std::unique_lock lock(micStarted_->m);
    ASSERT_TRUE(micStarted_->cv.wait_for(lock, 20s, [&] { return micStarted_->at.has_value(); }))
        << "the switch never reached the engine";
    const auto reached = *micStarted_->at - switchAsked;
    std::printf("switch reached the engine after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(reached).count()));
    EXPECT_LT(reached, 5s);
  }

  const auto exitAsked = std::chrono::steady_clock::now();
  sdk_.reset();
  const auto exit = std::chrono::steady_clock::now() - exitAsked;
  std::printf("exit took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(exit).count()));
  EXPECT_LT(exit, 5s);

  // Abandoned, not lost: the event is still queued (the exit event too, as it got no answer).
  EXPECT_GE(pending(), 2);
  portal_.Hang(false);
}

}  // namespace
}  // namespace vader
