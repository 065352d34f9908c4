// The engine service on recording stand-in pipelines and a hand-moved clock: the request
// table (change → mask → calls), products and model choice, retries after failed loads and
// starts, restart after a lost device, speaker embeddings and the personalisation threshold,
// and the performance tick.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sdk/audio/engine_service.h"
#include "tests/sdk/audio/fake_pipeline.h"
#include "tests/sdk/audio/manual_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

using test::FakePipeline;
using namespace std::chrono_literals;

// The fixture writes these names as one-byte files, so whatever the service learns about them in
// these tests comes from the name: product, direction, version and runtime.
constexpr const char* kAt = "AT4.2.BASE.US.OV.hdf5";
constexpr const char* kOutboundNc = "OB-NC1.3.ONNX.hdf5";
constexpr const char* kInboundNc = "IB-NC1.3.OV.hdf5";

// Despite its name the source reports steady load. Only TickMs moves the counter; the other
// readings are computed from it, so between two samples the ratios stay the same: 2,000 of 10,000
// is 20 % for the process, 5,000 of 10,000 is 50 % for the system.
class ZeroTimes : public ICpuTimesSource {
 public:
  uint32_t TickMs() override { return tick += 2000; }
  // The ULL factor makes the product 64 bits wide. After 600 calls of TickMs the counter is
  // 1,200,001, and times 10,000 that no longer fits in 32 bits.
  std::optional<Times> ProcessTimes() override { return Times{tick * 10'000ULL, tick * 2'000ULL}; }
  std::optional<Times> SystemTimes() override { return Times{tick * 10'000ULL, tick * 5'000ULL}; }
  // 80 shifted left by 20 is 80 MiB in bytes, which the performance report must give back as 80.
  std::optional<uint64_t> ProcessPrivateBytes() override { return uint64_t{80} << 20; }
  uint32_t tick = 1;
};

// A test's service is a local variable, so it is destroyed before the fixture's members. The
// io_context it refers to and the members its callbacks reach through this therefore outlive it.
class EngineServiceTest : public ::testing::Test {
 protected:
  explicit EngineServiceTest(std::vector<std::string> models = {kAt, kOutboundNc, kInboundNc}) {
    for (const std::string& name : models) Touch(name);
  }

  void Touch(const std::string& name) { std::ofstream(dir_ / name).put('x'); }

  // The device callback reads devices_ at the moment the service calls it, so a test can change
  // the list after an event and before the restart falls due.
  std::unique_ptr<EngineService> Make(EngineService::PerformanceCallback perf = {}) {
    EngineService::Options options;
    options.clock = clock_;
    options.cpuTimes = std::make_shared<ZeroTimes>();
    options.makePipeline = [this](bool isMic, StreamFinishedHandler onFinished) {
      ++pipelinesMade_;
      // Ownership goes to the service; the fixture keeps a plain pointer to steer and inspect the
      // fake. That pointer may be used only while the service and its pipeline live.
      auto pipeline = std::make_unique<FakePipeline>(isMic, std::move(onFinished), log_);
      (isMic ? mic_ : speaker_) = pipeline.get();
      return pipeline;
    };
    return std::make_unique<EngineService>(io_, [this] { return devices_; }, std::move(perf), std::move(options));
  }

  // Empties the call log after initialising, so the first Take in a test holds only the calls its
  // own requests caused.
  bool Init(EngineService& service, bool isMic) {
    const bool ok = service.Initialize(isMic, dir_.path().string(), dir_.path().string(), "");
    log_->Take();
    return ok;
  }

  // The clock moves first, so that timers falling due can queue their handlers before the poll
  // runs them. An io_context that ran out of work stays stopped, and without restart the next poll
  // would run nothing.
  void RunDue(std::chrono::milliseconds step) {
    clock_->Advance(step);
    io_.restart();
    io_.poll();
  }

  static SynthesisParams Mic(bool enabled, ProductType product, const std::string& device,
                             VoiceType gender = VoiceType::Masculine) {
    SynthesisParams p;
    p.enabled = enabled;
    p.productType = product;
    p.deviceId = device;
    p.gender = gender;
    p.isMic = true;
    return p;
  }
  static SynthesisParams Speaker(bool enabled, ProductType product, const std::string& device,
                                 VoiceType gender = VoiceType::Masculine) {
    SynthesisParams p = Mic(enabled, product, device, gender);
    p.isMic = false;
    return p;
  }

  test::TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<test::PipelineLog> log_ = std::make_shared<test::PipelineLog>();
  std::vector<AudioDevice> devices_;
  // Null until the service asks for a pipeline of that direction, so a test must initialise the
  // direction before it touches the pointer.
  FakePipeline* mic_ = nullptr;
  FakePipeline* speaker_ = nullptr;
  int pipelinesMade_ = 0;
};

// One service through a sequence of requests; each row starts from the state the previous
// rows left.
TEST_F(EngineServiceTest, RequestTableChangesMaskAndCalls) {
  struct Row {
    const char* what;
    SynthesisParams request;
    // The bits as the rows show them: 1 enable, 2 voice, 4 device, 8 product, so a first request
    // gives 15. A change that has no effect, such as the voice on NC or a refused product, gives
    // 0.
    int32_t mask;
    std::vector<std::string> calls;
  };
  // The order matters, since the service compares each request with the one it stored before. The
  // voice goes back to Masculine while NC is in use, with no load; the next row returns to AT,
  // reports only 8, and still loads Masculine. A device change restarts the other direction if
  // that one is running, while a product change leaves it alone.
  const std::vector<Row> rows = {
      {"first request applies everything", Mic(true, ProductType::AT, "micA"), 15,
       {"mic UseInputDevice(micA)", std::string("mic LoadModel(") + kAt + ",Masculine,100)", "mic EnableSynthesis(1)",
        "mic Start"}},
      {"the same request again", Mic(true, ProductType::AT, "micA"), 0, {}},
      {"enable only: no restart", Mic(false, ProductType::AT, "micA"), 1, {"mic EnableSynthesis(0)"}},
      {"voice on AT: hot reload", Mic(false, ProductType::AT, "micA", VoiceType::Feminine), 2,
       {std::string("mic LoadModel(") + kAt + ",Feminine,100)"}},
      {"device: stop, set, start", Mic(false, ProductType::AT, "micB", VoiceType::Feminine), 4,
       {"mic Stop", "mic UseInputDevice(micB)", "mic Start"}},
      {"first speaker request restarts the running microphone", Speaker(true, ProductType::NC, "spkA"), 15,
       {"mic Stop", "mic Start", "spk UseOutputDevice(spkA)", std::string("spk LoadModel(") + kInboundNc + ",snc_model,50)",
        "spk EnableSynthesis(1)", "spk Start"}},
      {"microphone device change restarts the running speaker", Mic(false, ProductType::AT, "micC", VoiceType::Feminine),
       4, {"mic Stop", "spk Stop", "spk Start", "mic UseInputDevice(micC)", "mic Start"}},
      {"voice alone on the speaker", Speaker(true, ProductType::NC, "spkA", VoiceType::Feminine), 0, {}},
      {"AT refused on the speaker", Speaker(true, ProductType::AT, "spkA", VoiceType::Feminine), 0, {}},
      {"the refused request was stored", Speaker(true, ProductType::AT, "spkA", VoiceType::Feminine), 0, {}},
      {"product to NC", Mic(false, ProductType::NC, "micC", VoiceType::Feminine), 8,
       {"mic Stop", std::string("mic LoadModel(") + kOutboundNc + ",snc_model,50)", "mic Start"}},
      {"voice alone on NC: stored, not loaded", Mic(false, ProductType::NC, "micC", VoiceType::Masculine), 0, {}},
      {"back to AT with the stored voice", Mic(false, ProductType::AT, "micC", VoiceType::Masculine), 8,
       {"mic Stop", std::string("mic LoadModel(") + kAt + ",Masculine,100)", "mic Start"}},
      {"empty device: stopped and not started", Mic(false, ProductType::AT, "", VoiceType::Masculine), 4,
       {"mic Stop", "spk Stop", "spk Start", "mic UseInputDevice()"}},
  };
  auto service = Make();
  ASSERT_TRUE(Init(*service, true));
  ASSERT_TRUE(Init(*service, false));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(service->Synthesis(row.request), row.mask);
    // Take also clears the log, so each row sees its own calls only and leaves nothing for the
    // next one.
    EXPECT_EQ(log_->Take(), row.calls);
    // The request must be stored in every row, also where it was refused or the mask is 0. The
    // check for a value comes first because the next line dereferences the optional.
    ASSERT_TRUE(service->StoredRequest(row.request.isMic).has_value());
    EXPECT_EQ(*service->StoredRequest(row.request.isMic), row.request);
  }
  // The last row gave the microphone an empty device, which leaves it stopped, while the speaker
  // was stopped and started again by the same change.
  EXPECT_FALSE(mic_->running);
  EXPECT_TRUE(speaker_->running);
}

TEST_F(EngineServiceTest, NoPipelineBeforeInitializeAndOneAfterTwo) {
  auto service = Make();
  // Without a pipeline the request is neither applied nor stored, so it cannot count as the
  // previous request later on.
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::NC, "micA")), 0);
  EXPECT_FALSE(service->StoredRequest(true).has_value());
  EXPECT_EQ(service->GetModelKey(true), "unknown");
  EXPECT_EQ(service->GetVoiceKey(VoiceType::Masculine, true), "unknown");
  EXPECT_EQ(service->GetModelVersion(), "unknown");
  EXPECT_EQ(service->GetSpeakerEmbeddingModelVersion(), "0.0");

  ASSERT_TRUE(Init(*service, true));
  EXPECT_EQ(service->GetModelKey(true), kOutboundNc);  // the best NC model until activation
  EXPECT_EQ(service->GetModelKey(false), "unknown");
  // A model added later is not seen: the second call neither fetches nor makes a pipeline.
  Touch("AT4.5.BASE.US.OV.hdf5");
  // The repeated call still succeeds. That the catalogue was not read again shows below, where the
  // version is 4.2 and not the 4.5 of the file just added.
  ASSERT_TRUE(Init(*service, true));
  EXPECT_EQ(pipelinesMade_, 1);
  service->SetActivateProductType(ProductType::AT);
  EXPECT_EQ(service->GetModelKey(true), kAt);
  EXPECT_EQ(service->GetModelVersion(), "4.2");
}

TEST_F(EngineServiceTest, ActivationChoosesModelsAndGuardsAt) {
  auto service = Make();
  ASSERT_TRUE(Init(*service, true));
  ASSERT_TRUE(Init(*service, false));
  // Activating AT concerns the microphone only; the speaker stays on NC with the inbound model.
  service->SetActivateProductType(ProductType::AT);
  EXPECT_EQ(service->InUseProductType(true), ProductType::AT);
  EXPECT_EQ(service->InUseProductType(false), ProductType::NC);
  EXPECT_EQ(service->GetModelKey(true), kAt);
  EXPECT_EQ(service->GetModelKey(false), kInboundNc);
  EXPECT_EQ(service->GetVoiceKey(VoiceType::Feminine, true), "Feminine");

  // After an NC activation AT is refused on the microphone: no product bit and a warning;
  // the request is stored all the same, so a repeat changes nothing.
  service->SetActivateProductType(ProductType::NC);
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::NC, "micA")), 15);
  ASSERT_EQ(mic_->loads.size(), 1u);
  EXPECT_EQ(mic_->loads[0].file, kOutboundNc);
  EXPECT_EQ(mic_->loads[0].frameMs, 50);
  EXPECT_FALSE(mic_->loads[0].speakerValid);
  log_->Take();
  test::LogCapture log;
  // The product differs from the stored one, yet the mask is 0 because the change was refused. The
  // log was emptied before this call, so the check after the repeat covers both requests.
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::AT, "micA")), 0);
  EXPECT_TRUE(log.ContainsText("do not allow to set AT model for NC user/speaker pipeline"));
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::AT, "micA")), 0);
  EXPECT_TRUE(log_->Take().empty());
  EXPECT_EQ(service->InUseProductType(true), ProductType::NC);
}

// A failed load or start is not taken as applied: the same request tries again.
TEST_F(EngineServiceTest, FailedLoadOrStartIsRetriedByTheSameRequest) {
  auto service = Make();
  ASSERT_TRUE(Init(*service, true));
  // The fake fails this many of the next loads, so here the first load fails and the retry
  // succeeds.
  mic_->failLoads = 1;
  test::LogCapture log;
  // The mask tells what changed in the request, not what succeeded, so it is 15 in spite of the
  // failed load.
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::AT, "micA")), 15);
  EXPECT_TRUE(log.ContainsText("Synthesis: Failed to load model exception: 'model file unreadable'"));
  EXPECT_TRUE(mic_->running);  // enable and start still happen
  log_->Take();
  // The request equals the stored one, hence mask 0, but the load is still owed. The model is
  // loaded and synthesis enabled again without a stop or start, because the pipeline is already
  // running. A third identical request does nothing.
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::AT, "micA")), 0);
  EXPECT_EQ(log_->Take(), (std::vector<std::string>{std::string("mic LoadModel(") + kAt + ",Masculine,100)",
                                                     "mic EnableSynthesis(1)"}));
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::AT, "micA")), 0);
  EXPECT_TRUE(log_->Take().empty());

  mic_->failStarts = 1;
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::AT, "micB")), 4);
  EXPECT_FALSE(mic_->running);
  log_->Take();
  // Only the start failed, so only the start is repeated; the device set by the previous request
  // is not set again.
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::AT, "micB")), 0);
  EXPECT_EQ(log_->Take(), (std::vector<std::string>{"mic Start"}));
  EXPECT_TRUE(mic_->running);
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::AT, "micB")), 0);
  EXPECT_TRUE(log_->Take().empty());
}

TEST_F(EngineServiceTest, StopsDropTheStoredRequest) {
  auto service = Make();
  ASSERT_TRUE(Init(*service, true));
  ASSERT_TRUE(Init(*service, false));
  service->Synthesis(Mic(true, ProductType::NC, "micA"));
  service->Synthesis(Speaker(true, ProductType::NC, "spkA"));
  log_->Take();
  service->StopPipelines();
  EXPECT_EQ(log_->Take(), (std::vector<std::string>{"mic Stop", "spk Stop"}));
  EXPECT_FALSE(service->StoredRequest(true).has_value());
  // With the stored request gone, the same request counts as a first one and all four bits are set
  // again.
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::NC, "micA")), 15);
  service->SetAgcEnabled(true);
  EXPECT_EQ(log_->calls.back(), "mic SetAgcEnabled(1)");
}

TEST_F(EngineServiceTest, LostDeviceRestartsOnlyWhenStillListedAndUnchanged) {
  auto service = Make();
  ASSERT_TRUE(Init(*service, true));
  service->Synthesis(Mic(true, ProductType::NC, "micA"));
  log_->Take();
  devices_ = {AudioDevice{"micA", "Headset", DeviceType::Capture, false}};

  // Listed: stop and start 500 ms later, not before.
  mic_->onFinished(DeviceType::Capture, "micA");
  // 499 ms and then 1 ms put the clock exactly on the 500 ms limit, which shows that the restart
  // comes neither earlier nor later.
  RunDue(499ms);
  EXPECT_TRUE(log_->Take().empty());
  RunDue(1ms);
  EXPECT_EQ(log_->Take(), (std::vector<std::string>{"mic Stop", "mic Start"}));

  // Two events close together: two attempts.
  mic_->onFinished(DeviceType::Capture, "micA");
  // The events are 100 ms apart, so their restarts fall due at 500 and 600 ms. The step to 600 ms
  // makes both due, and each one runs in full instead of being merged with the other.
  RunDue(100ms);
  mic_->onFinished(DeviceType::Capture, "micA");
  RunDue(500ms);
  EXPECT_EQ(log_->Take(), (std::vector<std::string>{"mic Stop", "mic Start", "mic Stop", "mic Start"}));

  // The pipeline moved to another device meanwhile.
  mic_->onFinished(DeviceType::Capture, "micA");
  service->Synthesis(Mic(true, ProductType::NC, "micB"));
  log_->Take();
  // Both devices are now listed, so a missing entry cannot be why the restart is skipped. What
  // stops it is that the event names micA while the pipeline uses micB.
  devices_.push_back(AudioDevice{"micB", "Desk", DeviceType::Capture, false});
  RunDue(500ms);
  EXPECT_TRUE(log_->Take().empty());

  // Not listed: nothing, and nothing is retried.
  devices_ = {};
  mic_->onFinished(DeviceType::Capture, "micB");
  RunDue(500ms);
  // The device is listed again only after the restart fell due. Five more seconds bring no calls,
  // so the list is looked at once per event.
  devices_ = {AudioDevice{"micB", "Desk", DeviceType::Capture, false}};
  RunDue(5000ms);
  EXPECT_TRUE(log_->Take().empty());
  EXPECT_EQ(clock_->PendingCount(), 0u);

  // Not running: nothing.
  service->StopPipeline(true);
  log_->Take();
  // micB is listed and was the device in use, so the stop just before is the only reason left for
  // doing nothing.
  mic_->onFinished(DeviceType::Capture, "micB");
  RunDue(500ms);
  EXPECT_TRUE(log_->Take().empty());
}

TEST_F(EngineServiceTest, RestartPipelinesOrder) {
  auto service = Make();
  ASSERT_TRUE(Init(*service, true));
  ASSERT_TRUE(Init(*service, false));
  // The microphone has a pipeline but has had no request, so the first restart must leave it
  // alone.
  service->Synthesis(Speaker(true, ProductType::NC, "spkA"));
  log_->Take();
  service->RestartPipelines();
  EXPECT_EQ(log_->Take(), (std::vector<std::string>{"spk Stop", "spk Start"}));
  service->Synthesis(Mic(true, ProductType::NC, "micA"));
  log_->Take();
  service->RestartPipelines();
  // The speaker stops first and starts last, so the microphone is stopped and started while the
  // speaker is down.
  EXPECT_EQ(log_->Take(), (std::vector<std::string>{"spk Stop", "mic Stop", "mic Start", "spk Start"}));
}

// Every restart (a stop with a start after it) holds the pipeline's audio system from before
// the stop until after the start, so the start does not set it up from nothing; nothing stays
// held afterwards, and a stop without a start holds nothing.
TEST_F(EngineServiceTest, ARestartHoldsTheAudioSystemFromStopToStart) {
  auto service = Make();
  ASSERT_TRUE(Init(*service, true));
  ASSERT_TRUE(Init(*service, false));
  service->Synthesis(Mic(true, ProductType::NC, "micA"));
  service->Synthesis(Speaker(true, ProductType::NC, "spkA"));
  devices_ = {AudioDevice{"micA", "Headset", DeviceType::Capture, false}};
  struct Row {
    const char* what;
    std::function<void()> act;
    int micRestarts;  // stops and starts, each made while held
    int speakerRestarts;
  };
  // The rows build on each other: micA is the device in use until the third row moves to micB, and
  // the AT product set in the second row is kept, so the third changes the device alone.
  const std::vector<Row> rows = {
      {"lost device back", [&] { mic_->onFinished(DeviceType::Capture, "micA"); RunDue(500ms); }, 1, 0},
      {"product change", [&] { service->Synthesis(Mic(true, ProductType::AT, "micA")); }, 1, 0},
      {"device change, and the other direction", [&] { service->Synthesis(Mic(true, ProductType::AT, "micB")); }, 1, 1},
      {"both for an enrolment", [&] { service->RestartPipelines(); }, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The counters go back to zero before each row, so the numbers expected are those of one
    // action and not a running sum.
    for (FakePipeline* p : {mic_, speaker_}) p->stopsHeld = p->startsHeld = 0;
    row.act();
    EXPECT_EQ(mic_->stopsHeld, row.micRestarts);
    EXPECT_EQ(mic_->startsHeld, row.micRestarts);
    EXPECT_EQ(speaker_->stopsHeld, row.speakerRestarts);
    EXPECT_EQ(speaker_->startsHeld, row.speakerRestarts);
    EXPECT_EQ(*mic_->holdsAlive + *speaker_->holdsAlive, 0);
    EXPECT_TRUE(mic_->running);
  }
  // holdsTaken keeps counting over the whole test, so an unchanged sum after the stop shows that
  // no hold was taken, not even one already released.
  const int taken = mic_->holdsTaken + speaker_->holdsTaken;
  service->StopPipeline(true);
  EXPECT_EQ(mic_->holdsTaken + speaker_->holdsTaken, taken);
  EXPECT_FALSE(mic_->running);
}

TEST_F(EngineServiceTest, EmbeddingStoredBeforeARequestReachesTheNextAtLoad) {
  auto service = Make();
  // False means that nothing was reloaded, not that the embedding was lost: it is stored even
  // before Initialize. The sizes 4, 8 and 3 used in this test tell which embedding reached a load.
  EXPECT_FALSE(service->ApplySpeakerEmbedding(SpeakerEmbeddingInfo{std::vector<float>(4, 0.5f), true}));
  EXPECT_TRUE(service->SpeakerEmbeddingSet());
  ASSERT_TRUE(Init(*service, true));
  const SpeakerEmbeddingInfo embedding{std::vector<float>(8, 0.25f), true};
  EXPECT_FALSE(service->ApplySpeakerEmbedding(embedding));  // no request yet
  service->Synthesis(Mic(true, ProductType::NC, "micA"));
  EXPECT_FALSE(service->ApplySpeakerEmbedding(embedding));  // not AT
  EXPECT_FALSE(mic_->loads.back().speakerValid);

  // The change to AT is the first load that carries the embedding. It has the 8 values passed
  // while NC was in use, although that call returned false.
  service->Synthesis(Mic(true, ProductType::AT, "micA"));
  EXPECT_TRUE(mic_->loads.back().speakerValid);
  EXPECT_EQ(mic_->loads.back().speakerSize, 8u);

  mic_->failLoads = 1;
  const size_t before = mic_->loads.size();
  // With AT in use the embedding causes a reload at once. The result is true although the load
  // fails, and the fake records the failed attempt too, hence one more entry.
  EXPECT_TRUE(service->ApplySpeakerEmbedding(SpeakerEmbeddingInfo{std::vector<float>(3, 1.0f), true}));
  ASSERT_EQ(mic_->loads.size(), before + 1);
  EXPECT_EQ(mic_->loads.back().speakerSize, 3u);
  EXPECT_EQ(mic_->loads.back().frameMs, 100);
  EXPECT_FALSE(mic_->loads.back().hasOverride);
  // The failed reload is retried by the next request, with the new embedding.
  log_->Take();
  // Nothing in the request changed, so the mask is 0, but the failed reload is still owed and is
  // made now with the 3 values.
  EXPECT_EQ(service->Synthesis(Mic(true, ProductType::AT, "micA")), 0);
  ASSERT_EQ(mic_->loads.size(), before + 2);
  EXPECT_EQ(mic_->loads.back().speakerSize, 3u);
  EXPECT_EQ(log_->Take(), (std::vector<std::string>{std::string("mic LoadModel(") + kAt + ",Masculine,100)",
                                                     "mic EnableSynthesis(1)"}));
}

TEST_F(EngineServiceTest, PersonalisationOffGivesItsReason) {
  auto service = Make();
  std::vector<float> samples(16000, 0.1f);
  std::string reason;
  EXPECT_FALSE(service->GetSpeakerEmbedding(samples, 1, reason).isValid);
  EXPECT_EQ(reason, "Personalisation Disabled");
  // The feature depends on the models found by Initialize, so without that call it cannot be
  // switched on.
  EXPECT_FALSE(service->SetVoicePersonalisationFeature(true));  // no catalogue yet
}

// Each parameter pairs the name of an AT model file with whether personalisation can be switched
// on when that is the AT model in the folder.
class PersonalisationThreshold : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(PersonalisationThreshold, NeedsAnAtModelOfVersionFour) {
  test::TempDir dir;
  std::ofstream(dir / GetParam().first).put('x');
  std::ofstream(dir / kOutboundNc).put('x');
  asio::io_context io;
  EngineService::Options options;
  // Each fake gets a log of its own that is never read, since this test looks only at return
  // values and reasons.
  options.makePipeline = [](bool isMic, StreamFinishedHandler h) {
    return std::make_unique<FakePipeline>(isMic, std::move(h), std::make_shared<test::PipelineLog>());
  };
  EngineService service(io, {}, {}, std::move(options));
  ASSERT_TRUE(service.Initialize(true, dir.path().string(), dir.path().string(), ""));
  EXPECT_EQ(service.SetVoicePersonalisationFeature(true), GetParam().second);
  EXPECT_EQ(service.GetVoicePersonalisationFeature(), GetParam().second);
  if (!GetParam().second) {
    std::vector<float> samples(100);
    std::string reason;
    service.GetSpeakerEmbedding(samples, 1, reason);
    EXPECT_EQ(reason, "Personalisation Disabled");
  }
}

// 4.0 is the lowest version here that is accepted and 3.9 lies just below it, so the pair pins the
// limit from both sides.
INSTANTIATE_TEST_SUITE_P(Versions, PersonalisationThreshold,
                         ::testing::Values(std::make_pair("AT3.9.BASE.US.OV.hdf5", false),
                                           std::make_pair("AT4.0.BASE.US.OV.hdf5", true),
                                           std::make_pair("AT4.2.BASE.US.OV.hdf5", true)));

// Every 600th tick of 2 s is a due point; a report leaves only when a pipeline dropped frames.
TEST_F(EngineServiceTest, PerformanceReportOnlyWithDrops) {
  // Declared before the service, so the vector its callback writes to is still there while the
  // service is destroyed.
  std::vector<SystemPerformanceInfo> reports;
  auto service = Make([&](SystemPerformanceInfo info) { reports.push_back(info); });
  ASSERT_TRUE(Init(*service, true));
  ASSERT_NE(service->Sampler(), nullptr);
  // 600 ticks of 2 s are 20 minutes. The due point is reached but no frames were dropped, so no
  // report is sent.
  for (int i = 0; i < 600; ++i) RunDue(2000ms);
  EXPECT_EQ(service->Sampler()->TotalSamples(), 600);
  EXPECT_TRUE(reports.empty());

  mic_->drops = 7;  // the speaker pipeline does not exist: 0
  // After 1,199 ticks in all the drops are already there, yet they wait for the next due point
  // instead of causing a report themselves.
  for (int i = 0; i < 599; ++i) RunDue(2000ms);
  EXPECT_TRUE(reports.empty());
  RunDue(2000ms);
  ASSERT_EQ(reports.size(), 1u);
  // The duration counts from the start and not from the last due point: 1,200 ticks of 2 s are
  // 2,400 s, or 40 minutes, although the first due point passed without a report.
  EXPECT_EQ(reports[0].durationMinutes, 40);
  EXPECT_EQ(reports[0].totalFrameDrops, 7);
  EXPECT_EQ(reports[0].totalFrameDropsIncomingFlow, 0);
  EXPECT_EQ(reports[0].systemCpuP50, 50);
  EXPECT_EQ(reports[0].processCpuP50, 20);
  EXPECT_EQ(reports[0].processMemoryMB, 80);
}

}  // namespace
}  // namespace vader
