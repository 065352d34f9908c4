// The host's request handlers and event senders on a real messenger, driven as the UI code
// drives them: requests written with the UI side's codec, replies read with it.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include "apps/native_api/native_api.h"
#include "apps/ui_engine/event_loop_thread.h"
#include "tests/apps/native_api/test_values.h"
#include "tests/support/fake_native_api.h"
#include "tests/support/wait_for.h"

namespace vader_api {
namespace {

using vader::test::Bytes;
using vader::test::FakeNativeApi;
using vader::test::Hex;
using vader::test::ToHex;

// Runs fn and returns the text of the std::exception it throws. A normal return gives "no
// exception", so an expected text built from a call that stopped throwing shows up as a mismatch.
// Anything not derived from std::exception passes through.
template <typename Fn> std::string ExceptionText(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// A default Value holds no List, so std::get throws std::bad_variant_access. Taking the text from
// the library at run time keeps the expectations independent of which standard library is used.
const std::string kVariantText = ExceptionText([] { (void)std::get<List>(Value().v); });
// The standard library's text for element i of a list of n elements.
std::string OutOfRangeText(size_t i, size_t n) {
  // The parentheses make a list of n default values, where braces would make a list holding the
  // one number n. Library texts may mention both index and size, so both have to match the failing
  // access.
  return ExceptionText([&] { (void)List(n).at(i); });
}
const std::string kAnyCastText = ExceptionText([] { throw std::bad_any_cast(); });

class NativeApiHostTest : public ::testing::Test {
 protected:
  void SetUp() override { NativeApi::RegisterHandlers(&messenger_, &api_); }

  // Sends a request on an operation's channel and waits for its reply (bounded).
  Bytes Request(const std::string& channel, const Bytes& request) {
    // The promise is shared with the callback because a reply may still arrive after the wait
    // below has given up. A promise on this stack frame would be gone by then.
    auto promise = std::make_shared<std::promise<Bytes>>();
    auto future = promise->get_future();
    messenger_.Send(channel, request, [promise](Bytes reply) { promise->set_value(reply); });
    // A timeout returns empty bytes, which look just like a real empty reply. The recorded failure
    // is what tells the two apart.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply on " << channel;
      return {};
    }
    return future.get();
  }
  // Makes a full round trip through the UI side's codec. Tests that need malformed bytes, or that
  // expect an empty reply, use Request instead.
  Value Call(const std::string& op, const Value& request) {
    const Bytes reply = Request(NativeApiChannel(op), NativeApiCodec::GetInstance().EncodeMessage(request));
    return NativeApiCodec::GetInstance().DecodeMessage(reply);
  }
  // Builds the reply expected when a handler fails with this text, so the tests compare whole
  // replies and not just messages.
  static Value HostError(const std::string& text) {
    return ErrorReply(HandlerFailure(kHostPolicy, text));
  }

  FakeNativeApi api_;  // outlives the messenger and the loop that call it
  vader::ui_engine::EventLoopThread loop_;
  // Constructed from loop_, so it must be declared after it. Members are destroyed in reverse
  // order, which takes the messenger down before the loop and the loop before api_.
  vader::ui_engine::Messenger messenger_{loop_};
};

TEST_F(NativeApiHostTest, OperationsWithoutArgumentsAnswerWhateverTheRequestHolds) {
  api_.devices = {AudioDevice{"d1", "Speaker", DeviceType::kRender, false}};
  api_.modelVersion = "nc-3.1";
  // Results come back wrapped in a one-element list. The devices are therefore a list inside a
  // list, and an operation without a result answers a list holding null.
  const std::pair<const char*, Value> ops[] = {
      {"getDevices", List{List{AudioDevice{"d1", "Speaker", DeviceType::kRender, false}}}},
      {"cachedActivateUser", List{true}},
      {"autoActivateUser", List{true}},
      {"deactivateUser", List{true}},
      {"getModelVersion", List{"nc-3.1"}},
      {"shouldDisplayWidget", List{api_.widget}},
      {"stopSpeakerEnrollment", List{Value()}},
  };
  // A null, an empty list, a list of unrelated values and a value that is no list: none of them
  // may change the answer of an operation that takes no arguments.
  const Value requests[] = {Value(), List{}, List{1, "x", Value()}, "not a list"};
  for (const auto& [op, expected] : ops) {
    for (const Value& request : requests) {
      EXPECT_EQ(Call(op, request), expected) << op;
    }
    // A message without payload too.
    EXPECT_EQ(NativeApiCodec::GetInstance().DecodeMessage(Request(NativeApiChannel(op), {})),
              expected) << op;
  }
  // Each request must reach its operation exactly once: 7 operations times 4 values plus the
  // message without payload gives 35 calls.
  EXPECT_EQ(api_.calls().size(), std::size(ops) * (std::size(requests) + 1));
}

TEST_F(NativeApiHostTest, ArgumentsAreCheckedInOrderWithTheirOwnTexts) {
  // A valid record, but of the wrong type for "initialize", where it has to fail the cast to
  // InitParams.
  const SynthesisParams synth{true, ProductType::kAT, "mic", GenderVoiceType::kFeminine,
                              SynthesisContext::kUser, "", true};
  struct Case {
    const char* op;
    Value request;
    Value reply;
  };
  // The text depends on how an argument fails. A missing element gives the list's range error, a
  // null gives the argument's name, a wrong kind gives the variant text and a wrong custom type
  // gives the any_cast text. Checks run left to right: {"w", null, true} passes the first argument
  // and reports user_id_arg, while two nulls for submitFeedback report only the first. {"w"} alone
  // fails reading index 1 of a list of size 1.
  const Case cases[] = {
      {"initialize", List{Value()}, HostError("params_arg unexpectedly null.")},
      {"initialize", List{}, HostError(OutOfRangeText(0, 0))},
      {"initialize", List{synth}, HostError(kAnyCastText)},
      {"initialize", Value(), HostError(kVariantText)},
      {"initialize", List{"text"}, HostError(kVariantText)},
      {"synthesisToggle", List{Value()}, HostError("params_arg unexpectedly null.")},
      {"getGroupInfo", List{Value()}, HostError("group_id_arg unexpectedly null.")},
      {"activateUser", List{"w", Value(), true}, HostError("user_id_arg unexpectedly null.")},
      {"activateUser", List{Value()}, HostError("workspace_id_arg unexpectedly null.")},
      {"activateUser", List{"w"}, HostError(OutOfRangeText(1, 1))},
      {"activateUser", List{"w", "u", Value()},
       HostError("skip_last_login_arg unexpectedly null.")},
      {"activateUser", List{"w", "u", 1}, HostError(kVariantText)},
      {"submitFeedback", List{true}, HostError(OutOfRangeText(1, 1))},
      {"submitFeedback", List{1, "x"}, HostError(kVariantText)},
      {"submitFeedback", List{Value(), Value()},
       HostError("is_good_sentiment_arg unexpectedly null.")},
      {"submitFeedback", List{true, Value()}, HostError("description_arg unexpectedly null.")},
      {"sendTelemetryEvent", List{Value(), "{}"}, HostError("event_name_arg unexpectedly null.")},
      {"sendTelemetryEvent", List{"e", Value()},
       HostError("event_attributes_arg unexpectedly null.")},
      {"getProxyForUrl", List{Value()}, HostError("url_arg unexpectedly null.")},
      {"setTaskbarOverlay", List{Value()}, HostError("overlay_type_arg unexpectedly null.")},
      {"setTaskbarOverlay", List{ProductType::kAT}, HostError(kAnyCastText)},
      {"startSpeakerEnrollment", List{Value()}, HostError("device_id_arg unexpectedly null.")},
  };
  // The request's bytes go into the message because several cases share the same operation name.
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.op, c.request), c.reply) << c.op << " " << ToHex(
        NativeApiCodec::GetInstance().EncodeMessage(c.request));
  }
  EXPECT_TRUE(api_.calls().empty()) << "no operation may run on a rejected request";

  // The exact bytes of one of them.
  EXPECT_EQ(ToHex(Request(NativeApiChannel("initialize"), Hex("0C 01 00"))),
            ToHex(EncodeMessage(HostError("params_arg unexpectedly null."), kHostPolicy)));
}

TEST_F(NativeApiHostTest, OperationsReceiveTheirArgumentsAndAnswerTheirResults) {
  // A false among the true results shows that the operation's own answer travels back and not a
  // fixed success value.
  api_.boolResults["activateUser"] = false;
  api_.proxy = "http://127.0.0.1:3128";
  api_.enrollment = SpeakerEnrollmentResult::kDeviceNotFound;
  const InitParams init{"/cfg", "/models", AppEnvironment::kStaging};
  const SynthesisParams synth{true, ProductType::kAT, "mic", GenderVoiceType::kFeminine,
                              SynthesisContext::kAdmin, "why", false};
  struct Case {
    const char* op;
    List args;
    Value reply;
  };
  const Case cases[] = {
      {"initialize", {init}, List{true}},
      {"synthesisToggle", {synth}, List{true}},
      {"getGroupInfo", {"g-7"}, List{true}},
      {"activateUser", {"w1", "u1", true}, List{false}},
      {"submitFeedback", {false, "too quiet"}, List{true}},
      {"sendTelemetryEvent", {"ev", "{\"a\":1}"}, List{true}},
      {"getProxyForUrl", {"https://example.invalid/"}, List{"http://127.0.0.1:3128"}},
      {"setTaskbarOverlay", {TaskbarOverlayType::kOff}, List{true}},
      {"startSpeakerEnrollment", {"mic-2"}, List{SpeakerEnrollmentResult::kDeviceNotFound}},
  };
  // Call waits for each reply before the next request goes out, so the fake records the calls in
  // table order. The comparison by index below depends on that.
  for (const Case& c : cases) EXPECT_EQ(Call(c.op, c.args), c.reply) << c.op;
  const auto calls = api_.calls();
  // This has to stop the test on a mismatch, since the loop uses the index of a recorded call to
  // read the cases array.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].operation, cases[i].op);
    // Compared as Value, a mismatch is printed as bytes by PrintTo from test_values.h.
    EXPECT_EQ(Value(calls[i].args), Value(cases[i].args)) << cases[i].op;
  }
  // Result bytes the UI relies on.
  api_.devices.clear();
  // 0C 00 is an empty list, so 0C 01 0C 00 is a one-element list holding it. Having no devices
  // still gives an inner list, not a null.
  EXPECT_EQ(ToHex(Request(NativeApiChannel("getDevices"), Hex("00"))), "0C 01 0C 00");
  // A list holding null marks success without a result. It differs from the empty reply that an
  // unanswered or undecodable request gets.
  EXPECT_EQ(ToHex(Request(NativeApiChannel("stopSpeakerEnrollment"), Hex("00"))), "0C 01 00");
}

TEST_F(NativeApiHostTest, ErrorsAndFailuresOfOperationsBecomeErrorReplies) {
  // An error reported by the operation becomes a three-element list of code, message and details,
  // and the details keep their own structure. A thrown exception takes the other path and gives
  // the same reply as a rejected argument.
  api_.errors["getModelVersion"] = NativeApiError("sdk-error", "not ready", List{1, "x"});
  api_.errors["stopSpeakerEnrollment"] = NativeApiError("busy", "recording", Value());
  api_.throws["initialize"] = "Cannot create log file";
  EXPECT_EQ(Call("getModelVersion", Value()),
            (List{"sdk-error", "not ready", List{1, "x"}}));
  // Null details still take their place, so the error list has three elements here too.
  EXPECT_EQ(Call("stopSpeakerEnrollment", Value()), (List{"busy", "recording", Value()}));
  EXPECT_EQ(Call("initialize", List{InitParams{"a", "b", AppEnvironment::kDev}}),
            HostError("Cannot create log file"));
  // The messenger keeps serving afterwards.
  EXPECT_EQ(Call("deactivateUser", Value()), List{true});
}

TEST_F(NativeApiHostTest, UndecodableRequestsGetAnEmptyReplyAndReachNoOperation) {
  // Decoding comes before any argument check, so these get no error list. The getDevices row
  // announces five elements and carries one, which shows that even an operation that ignores its
  // arguments needs a decodable request.
  const std::pair<const char*, Bytes> cases[] = {
      // InitParams of two fields: a short record is a decoding error, not a read past the list.
      {"initialize", Hex("0C 01 92 0C 02 07 00 07 00")},
      {"initialize", Hex("0C 01 92 0C 03 07 00 07 00 81 07 00")},
      {"getDevices", Hex("0C 05 01")},
      {"setTaskbarOverlay", Hex("0C 01 88 04 01 00")},
  };
  for (const auto& [op, bytes] : cases) {
    EXPECT_TRUE(Request(NativeApiChannel(op), bytes).empty()) << op << " " << ToHex(bytes);
  }
  EXPECT_TRUE(api_.calls().empty());
}

TEST_F(NativeApiHostTest, RemovedHandlersLeaveRequestsUnansweredAndSuffixesNameChannels) {
  // Registering with a null api removes the handlers that SetUp installed. The messenger then
  // answers each request with empty bytes, so Request returns without running into its timeout.
  NativeApi::RegisterHandlers(&messenger_, nullptr);
  for (const std::string& op : NativeApi::OperationNames()) {
    EXPECT_TRUE(Request(NativeApiChannel(op), Hex("00")).empty()) << op;
  }
  // The seven operations without arguments and the nine with arguments tested above. Update this
  // number when an operation is added or removed.
  EXPECT_EQ(NativeApi::OperationNames().size(), 16u);

  NativeApi::RegisterHandlers(&messenger_, &api_, "second");
  // Registering under a suffix leaves the plain channels alone, so this one still has no handler.
  EXPECT_TRUE(Request(NativeApiChannel("getModelVersion"), Hex("00")).empty());
  // The channel is spelled out in full to pin the name itself: the suffix follows the operation
  // after a dot.
  EXPECT_EQ(NativeApiCodec::GetInstance().DecodeMessage(
                Request("dev.vader.vader_app.NativeApi.getModelVersion.second", Hex("00"))),
            List{"1.0.0"});
}

// The UI side of an event channel: answers each event with fixed bytes and keeps what came.
class EventSink {
 public:
  // The handler keeps a pointer to this sink, and the sink does not unregister itself. It must
  // therefore stay alive until the handler is removed or no more events can arrive.
  EventSink(vader::ui_engine::Messenger& m, const std::string& channel, Bytes answer) {
    m.SetMessageHandler(channel, [this, answer](const Bytes& message,
                                                vader::ui_engine::BinaryReply reply) {
      {
        // The event is stored before the reply goes out, so a sender that has seen its outcome
        // will also find the event in received(). The lock is released first, so the reply never
        // runs under it.
        std::lock_guard lock(mu_);
        received_.push_back(NativeApiCodec::GetInstance().DecodeMessage(message));
      }
      reply(answer);
    });
  }
  // Returns a copy, so the caller can inspect it while further events arrive.
  std::vector<Value> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::vector<Value> received_;
};

// Collects the outcome of one event: nullopt for success, the error otherwise. Both callbacks
// point back to this object, which must outlive them, and it serves a single event because a
// promise can be set only once.
struct Outcome {
  std::promise<std::optional<NativeApiError>> promise;
  std::atomic<int> calls{0};
  NativeEvents::SuccessCallback success() {
    return [this] {
      // Counted before the promise is set, so the count is already up to date when Wait returns.
      ++calls;
      promise.set_value(std::nullopt);
    };
  }
  NativeEvents::ErrorCallback error() {
    return [this](const NativeApiError& e) {
      ++calls;
      promise.set_value(e);
    };
  }
  // May be called once per Outcome, since a promise hands out its future only once. On timeout it
  // returns an error that equals none of the expected outcomes.
  std::optional<NativeApiError> Wait() {
    auto f = promise.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome";
      return NativeApiError("timeout", "", Value());
    }
    return f.get();
  }
};

TEST_F(NativeApiHostTest, EventRepliesAreJudged) {
  NativeEvents events(&messenger_);
  const ActivationEventData data{true, false, false, "", "m", "", "", "u", "w", ProductType::kAT,
                                 GenderVoiceType::kMasculine, true, true, false, false, true,
                                 true, true, true, false, false, ProductType::kAT};
  const std::string channel = NativeEventsChannel("activationEvent");
  struct Case {
    const char* name;
    std::optional<Bytes> answer;  // nullopt: no UI handler
    std::optional<NativeApiError> outcome;
  };
  // Shared by every case in which no usable list comes back. The text names the full channel, so
  // it changes with the event.
  const NativeApiError connection{
      "channel-error",
      "Unable to establish connection on channel: "
      "'dev.vader.vader_app.NativeEvents.activationEvent'.",
      Value(std::string())};
  // The length of the list decides: zero or one element means success, two or three mean an error.
  // In the last row the two elements are not the texts an error needs, so the outcome is an error
  // with blank fields and null details, not a connection error.
  const Case cases[] = {
      {"empty list", Hex("0C 00"), std::nullopt},
      {"one element", Hex("0C 01 01"), std::nullopt},
      {"error triple", EncodeMessage(List{"bad", "no listener", 3}, kUiPolicy),
       NativeApiError("bad", "no listener", int64_t{3})},
      {"no handler", std::nullopt, connection},
      {"empty reply", Bytes{}, connection},
      {"not a list", Hex("01"), connection},
      {"undecodable", Hex("0C 09"), connection},
      {"malformed error list", Hex("0C 02 03 01 00 00 00 01"), NativeApiError("", "", Value())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null for the case without a handler, so that event meets an empty channel.
    std::unique_ptr<EventSink> sink;
    if (c.answer) sink = std::make_unique<EventSink>(messenger_, channel, *c.answer);
    Outcome outcome;
    events.activationEvent(data, outcome.success(), outcome.error());
    EXPECT_EQ(outcome.Wait(), c.outcome);
    // Exactly one of the two callbacks may run, and only once.
    EXPECT_EQ(outcome.calls.load(), 1);
    if (sink) {
      ASSERT_EQ(sink->received().size(), 1u);
      EXPECT_EQ(sink->received()[0], List{data});
    }
    // Removes the handler while the sink it points to is still alive, and leaves the channel empty
    // for the next case.
    messenger_.SetMessageHandler(channel, nullptr);
  }
}

TEST_F(NativeApiHostTest, EveryEventTravelsAsAOneElementListFromAnyThread) {
  NativeEvents events(&messenger_);
  const auto samples = vader::test::SampleRecords();
  const std::vector<AudioDevice> devices = {{"a", "A", DeviceType::kCapture, true},
                                            {"b", "B", DeviceType::kRender, false}};
  // The indexes follow the order of SampleRecords(). updateDevices is the one event whose payload
  // is itself a list, so it arrives as a list within the one-element list.
  const std::pair<const char*, Value> expected[] = {
      {"updateDevices", List{devices[0], devices[1]}},
      {"activationEvent", samples[2]},
      {"deactivationEvent", samples[3]},
      {"feedbackEvent", samples[4]},
      {"autoUpdateEvent", samples[5]},
      {"heartbeatEvent", samples[6]},
      {"groupInfoEvent", samples[9]},
      {"voicePersonalisationEvent", samples[0]},
  };
  // All sinks are in place before the threads start, because an event on a channel without a
  // handler would count as an error.
  std::vector<std::unique_ptr<EventSink>> sinks;
  for (const auto& [name, value] : expected) {
    sinks.push_back(std::make_unique<EventSink>(messenger_, NativeEventsChannel(name), Hex("0C 00")));
  }
  constexpr int kRounds = 25;
  // Atomic because replies may be counted while the test thread reads the totals.
  std::atomic<int> successes{0}, errors{0};
  auto ok = [&] { ++successes; };
  auto bad = [&](const NativeApiError&) { ++errors; };
  auto sendAll = [&] {
    for (int i = 0; i < kRounds; ++i) {
      events.updateDevices(devices, ok, bad);
      // std::get throws if the sample at this index is of another type, so a reordered
      // SampleRecords() fails here.
      events.activationEvent(std::get<ActivationEventData>(samples[2].Get<CustomValue>()), ok, bad);
      events.deactivationEvent(std::get<DeactivationEventData>(samples[3].Get<CustomValue>()), ok, bad);
      events.feedbackEvent(std::get<FeedbackEventData>(samples[4].Get<CustomValue>()), ok, bad);
      events.autoUpdateEvent(std::get<AutoUpdateEventData>(samples[5].Get<CustomValue>()), ok, bad);
      events.heartbeatEvent(std::get<HeartbeatEventData>(samples[6].Get<CustomValue>()), ok, bad);
      events.groupInfoEvent(std::get<GroupInfoEventData>(samples[9].Get<CustomValue>()), ok, bad);
      events.voicePersonalisationEvent(
          std::get<VoicePersonalisationResult>(samples[0].Get<CustomValue>()), ok, bad);
    }
  };
  // Both threads send through the same NativeEvents object at once, which is the concurrent use
  // under test.
  std::thread a(sendAll), b(sendAll);
  a.join();
  b.join();
  // 2 threads times 25 rounds times 8 events makes 400 replies.
  const int total = 2 * kRounds * static_cast<int>(std::size(expected));
  // Joining the threads only shows that all events were handed over. Replies can come later, so
  // the total is polled.
  EXPECT_TRUE(vader::test::WaitFor([&] { return successes.load() == total; }));
  EXPECT_EQ(errors.load(), 0);
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto got = sinks[i]->received();
    // Each channel must see 50 events, 25 from each thread, with none lost or delivered to another
    // channel.
    ASSERT_EQ(got.size(), 2u * kRounds) << expected[i].first;
    EXPECT_EQ(got.front(), List{expected[i].second}) << expected[i].first;
  }
}

}  // namespace
}  // namespace vader_api
