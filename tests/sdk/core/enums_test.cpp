/*
 * Checks the functions that turn enum values into texts and back, including integers that match no
 * enumerator. Val makes such values by a plain cast, and ExpectNames runs one table per enum type,
 * so listed and unlisted values share the same rows. Unlisted values and unknown texts give a
 * fallback that depends on the type, not an error. The round-trip tests then tie both directions
 * together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/enums.h"

namespace vader {
namespace {

// Casts without a range check, which is the point: the tests need values outside the listed ones.
template <typename E>
E Val(int32_t v) {
  return static_cast<E>(v);
}

struct NameCase {
  int32_t value;
  const char* name;
};

// E appears in no parameter, so each caller must name it. The raw value in the message tells which
// row failed.
template <typename E>
void ExpectNames(const std::vector<NameCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(GetEnumName(Val<E>(c.value)), c.name) << "value " << c.value;
  }
}

// A fallback can share its text with a listed value, so a name does not always identify one value:
// mechanisms 0, 3 and 99 all give "UAK", and environments 3 and 4 both give "prod".
TEST(EnumNames, EveryValueAndOutOfRangeValues) {
  ExpectNames<ActivateMechanism>({{0, "UAK"}, {1, "AA"}, {2, "SSO"}, {3, "UAK"}, {-1, "UAK"}, {99, "UAK"}});
  ExpectNames<AudioDeviceState>({{0, "Inactive"}, {1, "Active"}, {2, "Expired"}, {-1, "Expired"}, {99, "Expired"}});
  ExpectNames<EnvironmentType>({{0, "dev"}, {1, "staging"}, {2, "uat"}, {3, "prod"}, {4, "prod"}, {-1, "prod"}});
  ExpectNames<ProductType>({{0, "NC"}, {1, "AT"}, {2, "Unknown"}, {-1, "Unknown"}, {99, "Unknown"}});
  ExpectNames<SynthesisContext>({{0, "User"}, {1, "UserPreference"}, {2, "Admin"}, {3, "Application"},
                                 {4, "Cache"}, {5, "Deactivation"}, {6, "None"}, {7, "???"}, {-1, "???"}});
  ExpectNames<UserProfileType>({{0, "Unknown"}, {1, "AAD"}, {2, "AD"}, {3, "LocalOrWorkgroup"}, {4, "Unknown"},
                                {-1, "Unknown"}});
  ExpectNames<VoicePersonalisationType>({{0, "Manual"}, {1, "Auto"}, {2, "Unknown"}, {-1, "Unknown"}});
  ExpectNames<VoiceType>({{0, "Feminine"}, {1, "Masculine"}, {2, "Feminine"}, {-1, "Feminine"}});
}

TEST(EnumNames, NamesAreStaticText) {
  // Views of static storage: the same pointer every time, valid after the call.
  EXPECT_EQ(GetEnumName(ProductType::AT).data(), GetEnumName(ProductType::AT).data());
  // Two different unlisted values must share the same storage for their fallback text, not just
  // equal characters.
  EXPECT_EQ(GetEnumName(Val<SynthesisContext>(42)).data(), GetEnumName(Val<SynthesisContext>(-7)).data());
}

TEST(EnumNames, SynthesisContextReasons) {
  const std::vector<NameCase> cases = {{0, "Set by User"},
                                       {1, "Toggled based on the user's preference"},
                                       {2, "Set by Admin"},
                                       {3, "Toggled due to application"},
                                       {4, "Toggled from cache"},
                                       {5, "User deactivated"},
                                       {6, "None"},
                                       {7, "???"},
                                       {-1, "???"}};
  // Both functions are held to the same table, so their texts must stay identical for each value.
  for (const auto& c : cases) {
    EXPECT_EQ(GetSynthesisContextReason(Val<SynthesisContext>(c.value)), c.name);
    EXPECT_EQ(SynthesisContextDescription(Val<SynthesisContext>(c.value)), c.name);
  }
}

TEST(EnumParsers, ExactCaseSensitiveTexts) {
  // Each text goes through all three parsers, and the numbers are the results expected from each.
  // A text that a parser does not know gives 3 for the mechanism, 2 for the product and 0 for the
  // profile, so "NC" gives 3, 0, 0.
  struct Case {
    const char* text;
    int32_t mechanism, product, profile;
  };
  // Matching is exact: lower case, a space on either side or a trailing newline makes a text
  // unknown.
  const std::vector<Case> cases = {
      {"UAK", 0, 2, 0}, {"AA", 1, 2, 0},  {"SSO", 2, 2, 0}, {"sso", 3, 2, 0},     {"", 3, 2, 0},
      {"NC", 3, 0, 0},  {"AT", 3, 1, 0},  {"nc", 3, 2, 0},  {"NC ", 3, 2, 0},     {" AT", 3, 2, 0},
      {"AAD", 3, 2, 1}, {"AD", 3, 2, 2},  {"LocalOrWorkgroup", 3, 2, 3},          {"Unknown", 3, 2, 0},
      {"aad", 3, 2, 0}, {"UAK\n", 3, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(ParseActivateMechanism(c.text)), c.mechanism) << c.text;
    EXPECT_EQ(static_cast<int32_t>(ParseProductType(c.text)), c.product) << c.text;
    EXPECT_EQ(static_cast<int32_t>(ParseUserProfileType(c.text)), c.profile) << c.text;
  }
}

TEST(EnumParsers, NameParseNameRoundTrip) {
  // The range goes past the listed values at both ends. Names are compared instead of values
  // because the fallback does not survive as a number: mechanism 3 is named "UAK", which parses to
  // 0, whose name is "UAK" again.
  for (int32_t v = -1; v <= 4; ++v) {
    const auto m = Val<ActivateMechanism>(v);
    EXPECT_EQ(GetEnumName(ParseActivateMechanism(std::string(GetEnumName(m)))), GetEnumName(m));
    const auto p = Val<ProductType>(v);
    EXPECT_EQ(GetEnumName(ParseProductType(std::string(GetEnumName(p)))), GetEnumName(p));
    const auto u = Val<UserProfileType>(v);
    EXPECT_EQ(GetEnumName(ParseUserProfileType(std::string(GetEnumName(u)))), GetEnumName(u));
  }
  // Listed values come back unchanged from their texts.
  for (int32_t v = 0; v <= 2; ++v)
    EXPECT_EQ(static_cast<int32_t>(ParseActivateMechanism(std::string(GetEnumName(Val<ActivateMechanism>(v))))), v);
  for (int32_t v = 0; v <= 2; ++v)
    EXPECT_EQ(static_cast<int32_t>(ParseProductType(std::string(GetEnumName(Val<ProductType>(v))))), v);
  for (int32_t v = 0; v <= 3; ++v)
    EXPECT_EQ(static_cast<int32_t>(ParseUserProfileType(std::string(GetEnumName(Val<UserProfileType>(v))))), v);
  // An unrecognised mechanism is written back as "UAK".
  EXPECT_EQ(GetEnumName(ParseActivateMechanism("OAUTH")), "UAK");
}

TEST(EnumParsers, NormalizeVoiceType) {
  EXPECT_EQ(NormalizeVoiceType(0), VoiceType::Feminine);
  // Each nonzero value tried becomes Masculine, out of range or not. This differs from
  // GetEnumName, which names the unlisted voice type 2 "Feminine".
  for (int32_t v : {1, 2, -1, 99, INT32_MIN}) EXPECT_EQ(NormalizeVoiceType(v), VoiceType::Masculine) << v;
}

}  // namespace
}  // namespace vader
