/*
 * Checks how DeriveActivationPreferences merges the workspace configuration and portal preferences
 * held in an AgentInfo with the user's LocalPreferences into one ActivationEventData. The
 * derivation tests fill both inputs, call the function and read the settings back from the result.
 * A workspace request for synthesis is followed directly only while toggling is set to false;
 * otherwise a local preference comes before the portal one. An unset optional and a set-false one
 * mean different things, so the tables list both.
 */
#include <gtest/gtest.h>

#include "sdk/agent/agent_events.h"

namespace vader {
namespace {

// A fresh record pairs product AT with model NC, and volume change is the one flag here that
// starts true. Tests that leave productType alone therefore derive for AT.
TEST(ActivationEventData, DefaultRecord) {
  ActivationEventData d;
  EXPECT_EQ(d.productType, ProductType::AT);
  EXPECT_EQ(d.voiceType, VoiceType::Masculine);
  EXPECT_EQ(d.modelType, ProductType::NC);
  EXPECT_TRUE(d.isVolumeChangeEnabled);
  EXPECT_FALSE(d.success || d.synthEnabled || d.synthToggle || d.incSynthEnabled || d.incSynthToggle ||
               d.feedbackEnabled || d.isVaderDeviceFound || d.isWidgetEnabled || d.isSpeakerVoicePersonalised);
}

using Opt = std::optional<bool>;
// An empty optional is not the same as false: an unset toggle flag counts as toggling allowed,
// while false forbids it.
constexpr std::nullopt_t kUnset = std::nullopt;

// In the member comments C is agent.appConfig, L is LocalPreferences and P is
// agent.agentPreferences.
struct SynthRow {
  const char* name;
  ProductType product;
  Opt toggle;           // C.isSynthesisToggleAbilityEnabled
  Opt requested;        // C.requestedSynthState
  std::optional<std::string> localModel;
  Opt localSynth;       // L.isSynthesisEnabled
  bool portalSynth;     // P.isSynthesisEnabled
  bool expectSynth;
  ProductType expectModel;
  bool expectToggle;
};

// Synthesis and model are decided together: model AT is expected only with synthesis on. With
// product AT, toggling allowed and the preference off, the result becomes NC switched on if there
// is no local model, the local model is "NC" or the request is false. A local "AT" with a true or
// null request, or a cleared "" with a true one, leaves synthesis off.
TEST(DeriveActivationPreferences, SynthesisAndModelTable) {
  // Traced example, toggle false with request true: both preferences are false, but the request
  // decides, so synthesis is on, the local "AT" is kept and the toggle stays false.
  const SynthRow rows[] = {
      // Defaults: toggle set false, requested set false: the workspace asks for off, and AT with
      // conversion off runs as NC on.
      {"defaults", ProductType::AT, false, false, std::nullopt, kUnset, false, true, ProductType::NC, false},
      {"toggle unset: preference decides over requested", ProductType::AT, kUnset, false, "AT", kUnset, true,
       true, ProductType::AT, true},
      {"toggle unset, preference off, local AT", ProductType::AT, kUnset, true, "AT", kUnset, false, false,
       ProductType::NC, true},
      {"toggle false + requested true wins over preferences", ProductType::AT, false, true, "AT", false, false,
       true, ProductType::AT, false},
      {"toggle false + requested null: preferences decide", ProductType::AT, false, kUnset, "AT", false, true,
       false, ProductType::NC, false},
      {"toggle true, pref off, no local model", ProductType::AT, true, kUnset, std::nullopt, kUnset, false, true,
       ProductType::NC, true},
      {"local AT, requested null", ProductType::AT, true, kUnset, "AT", kUnset, false, false, ProductType::NC,
       true},
      {"local cleared model, requested true", ProductType::AT, true, true, "", kUnset, false, false,
       ProductType::NC, true},
      {"local NC model", ProductType::AT, true, true, "NC", kUnset, false, true, ProductType::NC, true},
      {"local AT but requested false", ProductType::AT, true, false, "AT", kUnset, false, true, ProductType::NC,
       true},
      {"local synth wins over portal", ProductType::AT, true, true, "AT", true, false, true, ProductType::AT,
       true},
      {"local synth off wins over portal on", ProductType::AT, true, true, "AT", false, true, false,
       ProductType::NC, true},
      {"product NC keeps synth off", ProductType::NC, true, true, std::nullopt, kUnset, false, false,
       ProductType::NC, true},
      {"product NC with synth on", ProductType::NC, true, true, "AT", kUnset, true, true, ProductType::NC, true},
  };
  // All records are built anew for each row, so a setting from one row cannot decide the next.
  for (const auto& row : rows) {
    AgentInfo agent;
    agent.appConfig.isSynthesisToggleAbilityEnabled = row.toggle;
    agent.appConfig.requestedSynthState = row.requested;
    agent.agentPreferences.isSynthesisEnabled = row.portalSynth;
    LocalPreferences local;
    local.modelType = row.localModel;
    local.isSynthesisEnabled = row.localSynth;
    ActivationEventData result;
    // productType is an input although it sits in the result, so it has to be set before the call.
    result.productType = row.product;
    DeriveActivationPreferences(result, agent, local);
    EXPECT_EQ(result.synthEnabled, row.expectSynth) << row.name;
    EXPECT_EQ(result.modelType, row.expectModel) << row.name;
    EXPECT_EQ(result.synthToggle, row.expectToggle) << row.name;
  }
}

// Incoming synthesis follows the same precedence without any model choice. In the last row the
// unset toggle counts as allowed, so the request for true is passed over, no local value exists
// and the portal's false decides.
TEST(DeriveActivationPreferences, IncomingDirection) {
  struct Row {
    Opt toggle, requestedIncoming, local;
    bool portal, expect;
  } rows[] = {
      {false, true, false, false, true},    // workspace's request wins while toggling is forbidden
      {false, kUnset, kUnset, true, true},  // no request: portal preference
      {true, false, true, false, true},     // toggling allowed: local preference
      {kUnset, true, kUnset, false, false},
  };
  for (const auto& row : rows) {
    AgentInfo agent;
    agent.appConfig.isSynthesisToggleAbilityEnabled = row.toggle;
    agent.appConfig.requestedIncomingSynthState = row.requestedIncoming;
    agent.agentPreferences.isIncomingSynthesisEnabled = row.portal;
    LocalPreferences local;
    local.isIncomingSynthesisEnabled = row.local;
    ActivationEventData result;
    DeriveActivationPreferences(result, agent, local);
    EXPECT_EQ(result.incSynthEnabled, row.expect);
  }
}

TEST(DeriveActivationPreferences, VoiceDevicesAndCopiedFlags) {
  AgentInfo agent;
  agent.agentPreferences.agentVoice = 5;
  agent.agentPreferences.isFeedbackSubmissionEnabled = true;
  agent.appConfig.isIncomingSynthAbilityEnabledV2 = true;
  agent.appConfig.widgetConfiguration = {true, true};
  agent.appConfig.isVolumeOptimizationEnabled = true;
  // The record starts with this flag true, so a false result shows that the workspace value was
  // copied.
  agent.appConfig.isVolumeChangeEnabled = false;
  agent.appConfig.isVoicePersonalisationEnabled = true;
  // A non-empty embedding marks the speaker voice as personalised. The local embedding is still
  // unset for the first call, so the portal's text counts.
  agent.agentPreferences.speakerEnrollment.speakerEmbedding = "AAAAAA==";
  LocalPreferences local;
  local.preferredMicId = "mic-1";
  local.preferredSpkId = "spk-2";

  ActivationEventData result;
  DeriveActivationPreferences(result, agent, local);
  EXPECT_EQ(result.voiceType, VoiceType::Masculine);  // portal's 5 normalised
  EXPECT_EQ(result.prefMicId, "mic-1");
  EXPECT_EQ(result.prefSpkId, "spk-2");
  EXPECT_TRUE(result.feedbackEnabled);
  EXPECT_TRUE(result.incSynthToggle);
  EXPECT_TRUE(result.isWidgetEnabled && result.isWidgetCloseable);
  EXPECT_TRUE(result.isVolumeOptimizationEnabled);
  EXPECT_FALSE(result.isVolumeChangeEnabled);
  EXPECT_TRUE(result.isVoicePersonalisationEnabled);
  EXPECT_TRUE(result.isSpeakerVoicePersonalised);

  local.gender = 0;                 // local voice wins
  local.speakerEmbedding = "";      // a local (empty) embedding wins over the portal's
  // The result of the first call is passed in again, so the derivation has to write false over the
  // earlier true and not merely set flags that apply.
  DeriveActivationPreferences(result, agent, local);
  EXPECT_EQ(result.voiceType, VoiceType::Feminine);
  EXPECT_FALSE(result.isSpeakerVoicePersonalised);
}

}  // namespace
}  // namespace vader
