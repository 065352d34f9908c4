// The native API's records: field order, encode/decode lists, equality and hashing.
#include <gtest/gtest.h>

#include <unordered_set>

#include "apps/native_api/codec.h"
#include "apps/native_api/types.h"
#include "tests/apps/native_api/test_values.h"

namespace vader_api {
namespace {

using vader::test::SampleRecords;

// Records must behave alike under both policies except where a test says otherwise, so most checks
// run over this pair.
const CodecPolicy* const kPolicies[] = {&kHostPolicy, &kUiPolicy};

// Decodes a record's list as the record type a custom value holds.
Value DecodeAs(const Value& sample, const List& list, const CodecPolicy& policy) {
  // The visit uses the sample only to pick the record type; its field values play no part.
  // Enumerations have no field list to decode and give null, which would not equal any sample.
  return std::visit(
      [&](const auto& r) -> Value {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_enum_v<T>) {
          return Value();
        } else {
          return T::decode(list, policy);
        }
      },
      sample.Get<CustomValue>());
}

// Gives the bare field list of the record held by the sample, without its type. Enumerations have
// no fields and give an empty list.
List EncodeOf(const Value& sample) {
  return std::visit(
      [](const auto& r) -> List {
        if constexpr (std::is_enum_v<std::decay_t<decltype(r)>>) {
          return {};
        } else {
          return r.encode();
        }
      },
      sample.Get<CustomValue>());
}

TEST(NativeApiRecords, EncodeListsDecodeBackOnBothSidesAndExtraElementsAreIgnored) {
  for (const Value& sample : SampleRecords()) {
    SCOPED_TRACE(sample.Get<CustomValue>().index() + kFirstCustomType);
    List list = EncodeOf(sample);
    for (const CodecPolicy* policy : kPolicies) {
      EXPECT_EQ(DecodeAs(sample, list, *policy), sample);
      // Extra elements at the end must be ignored, so a peer that appends a field can still talk
      // to this one. Missing elements are an error, as the rejection test shows.
      List longer = list;
      longer.emplace_back("an element a newer peer may add");
      EXPECT_EQ(DecodeAs(sample, longer, *policy), sample);
    }
  }
}

TEST(NativeApiRecords, FieldCountsAndPositionsAreTheWireOrder) {
  ActivationEventData a;
  a.incSynthEnabled = true;
  a.modelType = ProductType::kAT;
  const List l = a.encode();
  // Stops the test before the fixed indexes below could read past a shorter list.
  ASSERT_EQ(l.size(), 22u);
  // Only incSynthEnabled was set to true, so swapping these two neighbours of the same type would
  // fail both checks.
  EXPECT_EQ(l[13], Value(true));   // incSynthEnabled comes before
  EXPECT_EQ(l[14], Value(false));  // incSynthToggle
  EXPECT_EQ(l[21], Value(ProductType::kAT));
  // The other ProductType field keeps its default, which shows that modelType went to the last
  // position and not here.
  EXPECT_EQ(l[9], Value(ProductType::kNC));

  // Field counts in the order of SampleRecords(): 2 for VoicePersonalisationResult, 4 for
  // AudioDevice, 22 for ActivationEventData and so on. A new field changes the number here and the
  // wire format for both sides.
  const size_t expected[] = {2, 4, 22, 5, 1, 10, 7, 3, 7, 7, 4};
  const auto samples = SampleRecords();
  ASSERT_EQ(samples.size(), std::size(expected));
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(EncodeOf(samples[i]).size(), expected[i]);

  AutoUpdateEventData u;
  u.forceUpdateDays = 3;
  // Even a value as small as 3 must be written as a 64-bit integer, because the host's decoder
  // rejects a 32-bit one in this field.
  EXPECT_TRUE(u.encode()[5].Is<int64_t>());
}

TEST(NativeApiRecords, HeartbeatAbsentStateIsNullAndComesBackAbsent) {
  // One state is absent and the next is false, so the test can tell "not requested" from
  // "requested off" after the round trip.
  HeartbeatEventData h{true, true, std::nullopt, false, true, true, true};
  const List l = h.encode();
  EXPECT_TRUE(l[2].IsNull());
  EXPECT_EQ(l[3], Value(false));
  for (const CodecPolicy* policy : kPolicies) {
    const HeartbeatEventData back = HeartbeatEventData::decode(l, *policy);
    EXPECT_FALSE(back.requestedSynthState.has_value());
    EXPECT_EQ(back.requestedIncomingSynthState, std::optional<bool>(false));
  }
}

TEST(NativeApiRecords, DecodeRejectsShortListsAndWrongKinds) {
  struct Case {
    const char* what;
    List list;
    bool hostFails;
    bool uiFails;
  };
  const List device = AudioDevice{"id", "Mic", DeviceType::kCapture, true}.encode();
  // Takes the list by value and returns the changed copy, so each case differs from the valid
  // record in one element. The index must lie within the list.
  auto with = [](List l, size_t i, Value v) {
    l[i] = std::move(v);
    return l;
  };
  const List update = AutoUpdateEventData{}.encode();
  // Each row breaks one rule of AudioDevice. The first keeps 3 of its 4 fields; the last two show
  // that an enumeration must arrive as its own custom type, neither as another enumeration nor as
  // a plain integer.
  const Case cases[] = {
      {"short list", List(device.begin(), device.begin() + 3), true, true},
      {"empty list", List{}, true, true},
      {"text where a bool stands", with(device, 3, "true"), true, true},
      {"null in a non-null field", with(device, 0, Value()), true, true},
      {"integer where a bool stands", with(device, 3, 1), true, true},
      {"enumeration of another type", with(device, 2, ProductType::kNC), true, true},
      {"bare integer for an enumeration", with(device, 2, int64_t{0}), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only DecodeError counts as a rejection. Any other exception leaves the lambda and fails the
    // test.
    EXPECT_EQ(c.hostFails, [&] {
      try { AudioDevice::decode(c.list, kHostPolicy); } catch (const DecodeError&) { return true; }
      return false;
    }());
    EXPECT_EQ(c.uiFails, [&] {
      try { AudioDevice::decode(c.list, kUiPolicy); } catch (const DecodeError&) { return true; }
      return false;
    }());
  }
  // A 32-bit integer in an int64 field: only the UI side accepts it.
  const List narrow = with(update, 5, int32_t{9});
  EXPECT_THROW(AutoUpdateEventData::decode(narrow, kHostPolicy), DecodeError);
  // The UI side widens the 32-bit 9 to the field's 64-bit type and keeps its value.
  EXPECT_EQ(AutoUpdateEventData::decode(narrow, kUiPolicy).forceUpdateDays, 9);
  // A nullable bool takes null or bool only.
  EXPECT_THROW(HeartbeatEventData::decode(with(HeartbeatEventData{}.encode(), 2, "x"), kUiPolicy),
               DecodeError);
}

TEST(NativeApiRecords, EqualRecordsHashEqualAndTypesNeverCompareAcross) {
  const SynthesisParams a{true, ProductType::kAT, "mic", GenderVoiceType::kMasculine,
                          SynthesisContext::kUser, "r", true};
  SynthesisParams b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<SynthesisParams>()(a), std::hash<SynthesisParams>()(b));
  b.reason = "other";
  EXPECT_NE(a, b);
  // Unequal records may share a hash in principle; this check holds for these two values and shows
  // that the last text field takes part in the hash.
  EXPECT_NE(std::hash<SynthesisParams>()(a), std::hash<SynthesisParams>()(b));

  // The same index, the same field values: custom values of different types differ.
  EXPECT_NE(Value(ProductType::kAT), Value(GenderVoiceType::kMasculine));
  // An enumeration never equals a plain integer, whatever its underlying number.
  EXPECT_NE(Value(DeviceType::kRender), Value(int32_t{1}));

  std::unordered_set<Value> set;
  for (const Value& v : SampleRecords()) set.insert(v);
  // The lookups use freshly built samples, so they succeed only if equality and hashing go by
  // content.
  for (const Value& v : SampleRecords()) EXPECT_EQ(set.count(v), 1u);
  // No two samples may be equal, or the set would hold fewer than the 11 inserted.
  EXPECT_EQ(set.size(), SampleRecords().size());

  // Maps compare and hash without regard to order.
  const Value m1 = Map{{"a", 1}, {"b", true}};
  const Value m2 = Map{{"b", true}, {"a", 1}};
  EXPECT_EQ(m1, m2);
  // Equal maps need equal hashes, or an unordered_set could hold the same map twice.
  EXPECT_EQ(HashValue(m1), HashValue(m2));
  EXPECT_NE(m1, Value(Map{{"a", 1}, {"b", false}}));
}

}  // namespace
}  // namespace vader_api
