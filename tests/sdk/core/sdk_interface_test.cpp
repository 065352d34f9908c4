// The SDK's public records and interfaces: defaults a host relies on, the slot layout of the
// two interfaces, and the widening of the basic creation parameters.
#include <gtest/gtest.h>

#include <type_traits>

#include "sdk/core/service.h"
#include "sdk/core/vader_sdk.h"

namespace vader {
namespace {

TEST(SdkInterface, DefaultRecordsAskForWhatTheHostExpects) {
  const SynthesisParams synthesis;
  EXPECT_FALSE(synthesis.enabled);
  EXPECT_TRUE(synthesis.isMic);
  EXPECT_EQ(synthesis.gender, VoiceType::Masculine);
  EXPECT_EQ(static_cast<int32_t>(synthesis.context), 6);
  EXPECT_EQ(static_cast<int32_t>(synthesis.productType), 0);
  EXPECT_TRUE(synthesis.deviceId.empty());

  const HeartbeatEventData heartbeat;
  EXPECT_TRUE(heartbeat.isSynthesisToggleAbilityEnabled);
  EXPECT_FALSE(heartbeat.requestedSynthState.has_value());
  EXPECT_FALSE(heartbeat.requestedIncomingSynthState.has_value());

  const AppInitParams app;
  EXPECT_EQ(app.env_type, EnvironmentType::Prod);
  EXPECT_EQ(app.config_dir, "./");
  EXPECT_EQ(app.model_dir, "./");
}

TEST(SdkInterface, EnumerationsCrossAsInt32) {
  static_assert(std::is_same_v<std::underlying_type_t<ProductType>, int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<VoiceType>, int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<SynthesisContext>, int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<SpeakerEnrollmentResult>, int32_t>);
  static_assert(std::is_same_v<std::underlying_type_t<DeviceType>, int32_t>);
}

// The app interface extends the basic one in one table: a pointer to it is also a pointer to
// the basic interface, and the server interface has nothing but its destructor.
TEST(SdkInterface, AppInterfaceIsTheBasicOne) {
  static_assert(std::is_base_of_v<IVaderSdk, IVaderAppSdk>);
  static_assert(std::has_virtual_destructor_v<IVaderSdk>);
  static_assert(std::has_virtual_destructor_v<IVaderServerSdk>);
  static_assert(std::is_polymorphic_v<IVaderServerSdk> && sizeof(IVaderServerSdk) == sizeof(void*));
  static_assert(std::has_virtual_destructor_v<IService>);
}

TEST(SdkInterface, BasicParametersWidenWithTheExtraCallbacksEmpty) {
  InitParams basic;
  basic.env_type = EnvironmentType::Uat;
  basic.config_dir = "/cfg/";
  basic.model_dir = "/models/";
  int calls = 0;
  basic.devices_callback = [&](const std::vector<AudioDevice>&) { ++calls; };
  basic.activation_callback = [&](const ActivationEventData&) { calls += 10; };
  basic.voice_personalisation_callback = [&](const VoicePersonalisationResult&) { calls += 100; };

  const AppInitParams app = ToAppInitParams(basic);
  EXPECT_EQ(app.env_type, EnvironmentType::Uat);
  EXPECT_EQ(app.config_dir, "/cfg/");
  EXPECT_EQ(app.model_dir, "/models/");
  ASSERT_TRUE(app.devices_callback && app.activation_callback && app.voice_personalisation_callback);
  EXPECT_FALSE(app.deactivation_callback);
  EXPECT_FALSE(app.auto_update_callback);
  EXPECT_FALSE(app.group_info_callback);
  app.devices_callback({});
  app.activation_callback(ActivationEventData{});
  app.voice_personalisation_callback(VoicePersonalisationResult{});
  EXPECT_EQ(calls, 111);
}

}  // namespace
}  // namespace vader
