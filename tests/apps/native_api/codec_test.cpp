// The wire format: golden bytes on both sides, the points where the sides differ, and hostile
// input that must fail cleanly.
#include <gtest/gtest.h>

#include <optional>

#include "apps/native_api/codec.h"
#include "apps/native_api/envelope.h"
#include "tests/apps/native_api/test_values.h"

namespace vader_api {
namespace {

using vader::test::Bytes;
using vader::test::Concat;
using vader::test::Hex;
using vader::test::TextBytes;
using vader::test::ToHex;

// Pins the byte form of the messages between the host and the UI side, and how each side's policy
// writes and reads it. A table of values with their expected bytes is encoded under both policies
// and read back by both readers, and the same table is later cut short to test truncation. Other
// tests send records across, list inputs on which the readers disagree, feed in false sizes and
// deep nesting, and read whole replies through the envelope functions. The main difference in
// writing is that the UI widens 32-bit integers to 64 bits.
const CodecPolicy* const kPolicies[] = {&kHostPolicy, &kUiPolicy};

struct Golden {
  const char* name;
  Value value;
  Bytes host;                       // what the host writes
  // Empty can serve as the mark for "same as the host" because an encoded value has at least its
  // type byte.
  Bytes ui;                         // what the UI side writes (empty: the same as the host)
  // Needed for the map row. A plain integer widened by the UI reads back as int64, which does not
  // compare equal to the int32 that was written.
  std::optional<Value> uiReadsAs{}; // what the UI's bytes read back as, when not `value`
};

// The two forms differ only in the enumeration index: the host writes type byte 03 and four bytes,
// the UI type byte 04 and eight.
const Bytes kDeviceHost = Hex("8C 0C 04 07 03 69 64 31 07 03 4D 69 63 85 03 00 00 00 00 01");
const Bytes kDeviceUi =
    Hex("8C 0C 04 07 03 69 64 31 07 03 4D 69 63 85 04 00 00 00 00 00 00 00 00 01");
const AudioDevice kDevice{"id1", "Mic", DeviceType::kCapture, true};

std::vector<Golden> GoldenTable() {
  // The two long texts reach the wider size forms. A size of 300 is written as FE and two bytes,
  // 2C 01, and 70000 as FF and four bytes, 70 11 01 00, low byte first. The shorter texts need a
  // single size byte.
  const std::string t300(300, 'a');
  const std::string t70000(70000, 'z');
  const std::string widgetReason = "Foreground window not found";
  // Two rows need care. In the double row the value's type byte ends at offset 3, so five zero
  // bytes bring the eight bytes of 1.5 to offset 8, counted from the message start. In the handler
  // error rows the host writes the message first and then "Error", while the UI writes "error"
  // first and then the message.
  return {
      {"AudioDevice", kDevice, kDeviceHost, kDeviceUi},
      {"getDevices reply with one device", List{List{kDevice}},
       Concat(Hex("0C 01 0C 01"), kDeviceHost), Concat(Hex("0C 01 0C 01"), kDeviceUi)},
      {"getDevices reply, no devices", List{List{}}, Hex("0C 01 0C 00"), {}},
      {"stopSpeakerEnrollment reply", List{Value()}, Hex("0C 01 00"), {}},
      {"event success reply", List{}, Hex("0C 00"), {}},
      {"SpeakerEnrollmentResult kDeviceNotFound", SpeakerEnrollmentResult::kDeviceNotFound,
       Hex("89 03 01 00 00 00"), Hex("89 04 01 00 00 00 00 00 00 00")},
      {"startSpeakerEnrollment reply kSuccess", List{SpeakerEnrollmentResult::kSuccess},
       Hex("0C 01 89 03 00 00 00 00"), Hex("0C 01 89 04 00 00 00 00 00 00 00 00")},
      {"empty text", "", Hex("07 00"), {}},
      {"text of 300 bytes", t300, Concat(Hex("07 FE 2C 01"), TextBytes(t300)), {}},
      {"text of 70000 bytes", t70000, Concat(Hex("07 FF 70 11 01 00"), TextBytes(t70000)), {}},
      {"initialize [null] error reply",
       ErrorReply(HandlerFailure(kHostPolicy, "params_arg unexpectedly null.")),
       Concat(Concat(Hex("0C 03 07 1D"), TextBytes("params_arg unexpectedly null.")),
              Hex("07 05 45 72 72 6F 72 00")),
       {}},
      {"activateUser request", List{"w1", "u1", true},
       Hex("0C 03 07 02 77 31 07 02 75 31 01"), {}},
      {"reply true", List{true}, Hex("0C 01 01"), {}},
      {"InitParams", InitParams{"c", "m", AppEnvironment::kProd},
       Hex("92 0C 03 07 01 63 07 01 6D 81 03 03 00 00 00"),
       Hex("92 0C 03 07 01 63 07 01 6D 81 04 03 00 00 00 00 00 00 00")},
      {"setTaskbarOverlay(kOn) request", List{TaskbarOverlayType::kOn},
       Hex("0C 01 88 03 01 00 00 00"), Hex("0C 01 88 04 01 00 00 00 00 00 00 00")},
      {"HeartbeatEventData", HeartbeatEventData{true, false, std::nullopt, true, true, false, true},
       Hex("91 0C 07 01 02 00 01 01 02 01"), {}},
      {"VoicePersonalisationResult",
       VoicePersonalisationResult{SpeakerEnrollmentResult::kError,
                                  VoicePersonalisationType::kAuto},
       Hex("8B 0C 02 89 03 02 00 00 00 8A 03 01 00 00 00"),
       Hex("8B 0C 02 89 04 02 00 00 00 00 00 00 00 8A 04 01 00 00 00 00 00 00 00")},
      {"shouldDisplayWidget reply", List{WidgetDisplayData{false, "", "", widgetReason}},
       Concat(Hex("0C 01 95 0C 04 02 07 00 07 00 07 1B"), TextBytes(widgetReason)), {}},
      {"host handler error", ErrorReply(HandlerFailure(kHostPolicy, "boom")),
       Hex("0C 03 07 04 62 6F 6F 6D 07 05 45 72 72 6F 72 00"), {}},
      {"UI handler error", ErrorReply(HandlerFailure(kUiPolicy, "boom")),
       Hex("0C 03 07 05 65 72 72 6F 72 07 04 62 6F 6F 6D 00"), {}},
      {"double aligned from the message start", List{1.5},
       Hex("0C 01 06 00 00 00 00 00 00 00 00 00 00 00 F8 3F"), {}},
      {"map", Map{{"a", 1}}, Hex("0D 01 07 01 61 03 01 00 00 00"),
       Hex("0D 01 07 01 61 04 01 00 00 00 00 00 00 00"), Value(Map{{"a", int64_t{1}}})},
      {"int64 record field", AutoUpdateEventData{false, "", "", "", "", -2, 5, "", "", true},
       Hex("90 0C 0A 02 07 00 07 00 07 00 07 00 04 FE FF FF FF FF FF FF FF"
           "04 05 00 00 00 00 00 00 00 07 00 07 00 01"),
       {}},
  };
}

TEST(NativeApiCodec, GoldenBytesOnBothSides) {
  for (const Golden& g : GoldenTable()) {
    SCOPED_TRACE(g.name);
    const Bytes& ui = g.ui.empty() ? g.host : g.ui;
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(ToHex(EncodeMessage(g.value, kHostPolicy)), ToHex(g.host));
    EXPECT_EQ(ToHex(EncodeMessage(g.value, kUiPolicy)), ToHex(ui));
    for (const CodecPolicy* reader : kPolicies) {
      // Readers keep the integer width they find. The host's bytes therefore give back the
      // original value on either side, even for the map.
      EXPECT_EQ(DecodeMessage(g.host, *reader), g.value);
      // The expected value depends on who wrote the bytes, not on who reads them, because the
      // widening happens while writing.
      EXPECT_EQ(DecodeMessage(ui, *reader), g.uiReadsAs.value_or(g.value));
    }
  }
}

TEST(NativeApiCodec, EveryRecordCrossesBetweenTheSides) {
  for (const Value& sample : vader::test::SampleRecords()) {
    SCOPED_TRACE(ToHex(EncodeMessage(sample, kHostPolicy)));
    // Records compare equal although the UI writes their enumeration indexes in eight bytes: the
    // reader turns an index of either width back into its enumeration.
    EXPECT_EQ(DecodeMessage(EncodeMessage(sample, kHostPolicy), kUiPolicy), sample);
    EXPECT_EQ(DecodeMessage(EncodeMessage(sample, kUiPolicy), kHostPolicy), sample);
    // Inside an event envelope too.
    const Value event = List{sample};
    EXPECT_EQ(DecodeMessage(EncodeMessage(event, kHostPolicy), kUiPolicy), event);
  }
  // Every standard kind survives a round trip on each side.
  const Value all = List{Value(), true, false, int32_t{-7}, int64_t{1} << 50, 2.25, "t",
                         Value::Bytes{1, 2, 3}, Value::Int32List{1, -1},
                         Value::Int64List{int64_t{1} << 40}, Value::DoubleList{0.5, -0.5},
                         Map{{1, "one"}}, Value::FloatList{1.5f}, Value::Int32List{}};
  for (const CodecPolicy* policy : kPolicies) {
    const Value back = DecodeMessage(EncodeMessage(all, *policy), *policy);
    const List& items = back.Get<List>();
    // A fatal check, since the loop below indexes both lists with the same i.
    ASSERT_EQ(items.size(), all.Get<List>().size());
    for (size_t i = 0; i < items.size(); ++i) {
      const Value& want = all.Get<List>()[i];
      // Policies are told apart by address, which works because the array holds pointers to the
      // two shared constants.
      if (policy == &kUiPolicy && want.Is<int32_t>()) {
        EXPECT_EQ(items[i], Value(int64_t{want.Get<int32_t>()}));  // the UI widens integers
      } else if (policy == &kUiPolicy && want.Is<Map>()) {
        // Integer keys of a map are widened too. The elements of an Int32List are not, so typed
        // lists fall through to the plain comparison below.
        EXPECT_EQ(items[i], Value(Map{{int64_t{1}, "one"}}));
      } else {
        EXPECT_EQ(items[i], want) << i;
      }
    }
  }
}

// Reads bytes on both sides: nullopt where the read fails.
std::optional<Value> Read(const Bytes& bytes, const CodecPolicy& policy) {
  // Only a DecodeError becomes nullopt, so any other exception still fails the test. A null that
  // was read successfully comes back as Value(), which is different from nullopt.
  try {
    return DecodeMessage(bytes, policy);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

TEST(NativeApiCodec, WhereTheSidesReadDifferently) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Nullopt expects the read to fail, while Value() expects it to succeed with null.
    std::optional<Value> host;
    std::optional<Value> ui;
  };
  // The host is mostly the more lenient reader: it keeps unknown indexes, reads an unknown type
  // byte as null and ignores bytes after the value. The oversized enumeration is 4294967297, whose
  // low 32 bits are 1, hence kAT. The int64 field goes the other way: the host refuses an int32
  // there and the UI accepts it. Both drop a surplus record field but refuse a missing one.
  const Case cases[] = {
      {"ActivationMechanism index 3", Hex("83 03 03 00 00 00"), ActivationMechanism::kUnknown,
       ActivationMechanism::kUnknown},
      {"ActivationMechanism index 4: the host keeps it", Hex("83 04 04 00 00 00 00 00 00 00"),
       static_cast<ActivationMechanism>(4), std::nullopt},
      {"negative index", Hex("83 03 FF FF FF FF"), static_cast<ActivationMechanism>(-1),
       std::nullopt},
      {"enumeration over 32 bits keeps the low 32 bits on the host",
       Hex("82 04 01 00 00 00 01 00 00 00"), ProductType::kAT, std::nullopt},
      {"enumeration null", Hex("82 00"), Value(), Value()},
      {"enumeration of text", Hex("82 07 01 61"), std::nullopt, std::nullopt},
      {"int32 in an int64 field",
       Hex("90 0C 0A 02 07 00 07 00 07 00 07 00 03 07 00 00 00 04 05 00 00 00 00 00 00 00"
           "07 00 07 00 01"),
       std::nullopt, AutoUpdateEventData{false, "", "", "", "", 7, 5, "", "", true}},
      {"AudioDevice list of 3 (never read past the list)",
       Hex("8C 0C 03 07 03 69 64 31 07 03 4D 69 63 85 03 00 00 00 00"), std::nullopt,
       std::nullopt},
      {"AudioDevice list of 5", Concat(Hex("8C 0C 05 07 03 69 64 31 07 03 4D 69 63 85 03 00 00 00 00 01"), Hex("07 00")),
       kDevice, kDevice},
      {"record payload not a list", Hex("8F 01"), std::nullopt, std::nullopt},
      {"record field of an enumeration of another type",
       Hex("8C 0C 04 07 00 07 00 82 03 00 00 00 00 01"), std::nullopt, std::nullopt},
      {"type byte 5 reads like text on the host", Hex("05 02 31 32"), Value("12"), std::nullopt},
      {"unknown type byte: null on the host", Hex("0C 02 20 01"), List{Value(), true},
       std::nullopt},
      {"bytes after the value", Hex("01 00"), Value(true), std::nullopt},
      {"empty typed list, host form", Hex("09 00"), Value::Int32List{}, std::nullopt},
      {"empty typed list, UI form", Hex("09 00 00 00"), Value::Int32List{}, Value::Int32List{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.bytes, kHostPolicy), c.host);
    EXPECT_EQ(Read(c.bytes, kUiPolicy), c.ui);
  }
  // The written forms of an empty typed list.
  EXPECT_EQ(EncodeMessage(Value::Int32List{}, kHostPolicy), Hex("09 00"));
  // The UI pads to a multiple of four after the size even when no elements follow: type and size
  // take two bytes, so two zeros are added. The host reads both forms, but the UI refuses the
  // short one, as the table above shows.
  EXPECT_EQ(EncodeMessage(Value::Int32List{}, kUiPolicy), Hex("09 00 00 00"));
}

TEST(NativeApiCodec, HostileInputFailsWithoutReadingPastTheMessage) {
  // Most of these claim more data than the message holds. The claim has to be checked against the
  // remaining bytes before memory is reserved for it, because a failed allocation would throw
  // something other than DecodeError and fail the test.
  std::vector<Bytes> hostile = {
      Hex("0C FF FF FF FF FF"),          // a list of 4 G elements in 6 bytes
      Hex("0D FF FF FF FF 7F 00 00"),    // a map likewise
      Hex("07 FF FF FF FF 7F 61"),       // a text longer than the message
      Hex("08 FE FF FF 00"),             // bytes likewise
      Hex("09 FF FF FF FF 3F 00 00"),    // an int32 list whose byte count overflows 32 bits
      Hex("0A FF FF FF FF 1F 00 00 00"), // int64 list
      Hex("0B 05"),                      // double list without its alignment bytes
      Hex("0E FE"),                      // a size cut short
      Hex("06 00"),                      // a double cut short
      Hex("8C"),                         // a custom type without its value
      Hex("91 0C FF 00 00 00 01"),       // a record list claiming more fields than bytes
  };
  // One hundred thousand lists of one element, each inside the last, ending in a null. The bytes
  // are well formed, so only the nesting limit can refuse them. A reader that called itself for
  // each level without a limit could run out of stack.
  Bytes deep;
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(0x0C);
    deep.push_back(0x01);
  }
  deep.push_back(0x00);
  hostile.push_back(deep);
  Bytes deepCustom(5000, 0x8C);  // custom values nested in custom values
  hostile.push_back(deepCustom);
  for (const Bytes& bytes : hostile) {
    // Shows at most 12 bytes, as the nested list message is 200001 bytes long.
    SCOPED_TRACE(ToHex(Bytes(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 12))));
    for (const CodecPolicy* policy : kPolicies) {
      EXPECT_THROW(DecodeMessage(bytes, *policy), DecodeError);
    }
  }
  // Every proper prefix of every golden message is a clean failure.
  for (const Golden& g : GoldenTable()) {
    // Each prefix is copied and read twice, so the work grows with the square of the length. This
    // leaves out the 70000-byte text but keeps the one of 300 bytes.
    if (g.host.size() > 400) continue;
    // Starts at 1 because the empty message has its own check after the loop.
    for (size_t n = 1; n < g.host.size(); ++n) {
      const Bytes prefix(g.host.begin(), g.host.begin() + static_cast<std::ptrdiff_t>(n));
      for (const CodecPolicy* policy : kPolicies) {
        // Holds for the host as well: it tolerates surplus bytes after a value, but not missing
        // ones.
        EXPECT_THROW(DecodeMessage(prefix, *policy), DecodeError) << g.name << " " << n;
      }
    }
  }
  EXPECT_THROW(DecodeMessage(Bytes{}, kHostPolicy), DecodeError);
}

TEST(NativeApiCodec, NestingUpToTheLimitStillReads) {
  Value v = true;
  // Puts exactly kMaxNestingDepth lists around the bool. The limit is inclusive, so a reader that
  // stopped one level early would fail here.
  for (int i = 0; i < kMaxNestingDepth; ++i) v = List{v};
  for (const CodecPolicy* policy : kPolicies) {
    EXPECT_EQ(DecodeMessage(EncodeMessage(v, *policy), *policy), v);
  }
}

TEST(NativeApiCodec, SharedInstancesCarryTheirSidesRules) {
  EXPECT_EQ(&NativeApiCodecSerializer::GetInstance(), &NativeApiCodecSerializer::GetInstance());
  // Compares addresses, so the instance must refer to the shared policy constant and not to a copy
  // of it.
  EXPECT_EQ(&NativeApiCodecSerializer::GetInstance().policy(), &kHostPolicy);
  EXPECT_EQ(&NativeApiCodec::GetInstance().policy(), &kUiPolicy);
  // A reply without payload reads as null.
  EXPECT_TRUE(NativeApiCodec::GetInstance().DecodeMessage(Bytes{}).IsNull());
}

TEST(NativeApiEnvelope, RepliesReadOnBothSides) {
  const std::string channel = NativeApiChannel("getModelVersion");
  EXPECT_EQ(channel, "dev.vader.vader_app.NativeApi.getModelVersion");
  // The optional second argument is added to the channel name as one more part after a dot.
  EXPECT_EQ(NativeApiChannel("initialize", "2"), "dev.vader.vader_app.NativeApi.initialize.2");
  EXPECT_EQ(NativeEventsChannel("heartbeatEvent"),
            "dev.vader.vader_app.NativeEvents.heartbeatEvent");

  // Host reading event replies.
  EXPECT_FALSE(ReadEventReply(Hex("0C 00"), kHostPolicy, "ch"));
  // A list with one element is a success too, and the element itself is ignored.
  EXPECT_FALSE(ReadEventReply(Hex("0C 01 01"), kHostPolicy, "ch"));
  // The host's wording puts the channel in single quotes and carries a text as details. The UI's
  // version further down uses double quotes and null details.
  const NativeApiError hostConnection{"channel-error",
                                      "Unable to establish connection on channel: 'ch'.",
                                      Value(std::string())};
  // No bytes, a bool, a list cut short and a text: none is a readable list, so each becomes the
  // connection error. The decoding failure of the cut list must not escape as an exception.
  for (const Bytes& bad : {Bytes{}, Hex("01"), Hex("0C 05"), Hex("07 01 61")}) {
    EXPECT_EQ(ReadEventReply(bad, kHostPolicy, "ch"), hostConnection) << ToHex(bad);
  }
  // The 5 comes back as int64 because the UI policy widened it when writing.
  EXPECT_EQ(ReadEventReply(EncodeMessage(List{"c", "m", 5}, kUiPolicy), kHostPolicy, "ch"),
            NativeApiError("c", "m", int64_t{5}));
  // A malformed error list still reads as an error, with what it holds.
  EXPECT_EQ(ReadEventReply(EncodeMessage(List{1, Value()}, kUiPolicy), kHostPolicy, "ch"),
            NativeApiError("", "", Value()));

  // UI reading call replies.
  const auto ok = ReadCallReply(Hex("0C 01 07 01 61"), kUiPolicy, channel, true);
  ASSERT_FALSE(ok.has_error());
  EXPECT_EQ(ok.value(), Value("a"));
  const auto nullResult = ReadCallReply(Hex("0C 01 00"), kUiPolicy, channel, true);
  // The last argument says whether the call must return something. With true a null result is an
  // error, and with false the same bytes are accepted below.
  ASSERT_TRUE(nullResult.has_error());
  EXPECT_EQ(nullResult.error(),
            NativeApiError("null-error",
                           "Host platform returned null value for non-null return value.",
                           Value()));
  EXPECT_FALSE(ReadCallReply(Hex("0C 01 00"), kUiPolicy, channel, false).has_error());
  const auto none = ReadCallReply(Bytes{}, kUiPolicy, channel, false);
  // Allowing a null result does not excuse a missing reply: no bytes at all still means that the
  // channel could not be reached.
  ASSERT_TRUE(none.has_error());
  EXPECT_EQ(none.error(),
            NativeApiError("channel-error",
                           "Unable to establish connection on channel: "
                           "\"dev.vader.vader_app.NativeApi.getModelVersion\".",
                           Value()));
  const auto failed = ReadCallReply(Hex("0C 03 07 01 63 00 01"), kUiPolicy, channel, true);
  ASSERT_TRUE(failed.has_error());
  // The three elements are code, message and details. A null message stays absent on the UI side,
  // while the host's reading of a malformed error above gives an empty text.
  EXPECT_EQ(failed.error(), NativeApiError("c", std::nullopt, true));
}

}  // namespace
}  // namespace vader_api
