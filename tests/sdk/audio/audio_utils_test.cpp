/*
 * Checks sample conversion, the creation of audio elements, the handling of a finished stream, and
 * device lists and lookups with and without a sound server. The conversion tests compare tables of
 * values. The device tests share a fixture that points the environment at a bare directory, so
 * devices can only come from an in-memory server that a test fills and passes in as a connector.
 * The last test checks the frequency estimate itself, since a wrong measure would mislead tests
 * that rely on it.
 */
#include "sdk/audio/audio_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/pulse_client_fake.h"
#include "sdk/audio/audio_element.h"
#include "sdk/audio/audio_engine_exception.h"
#include "sdk/audio/portaudio_elements.h"
#include "tests/sdk/audio/audio_test_helpers.h"
#include "tests/sdk/audio/tone_measure.h"
#include "tests/support/temp_dir.h"

namespace vader {
namespace {

using test::LogCapture;

TEST(AudioUtilsTest, FloatToInt16ClampsTruncatesAndMapsNaNToZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The scale is 32768 and the fraction is cut towards zero: 0.99999 becomes 32767.67 and then
  // 32767, and -100.5 / 32768 becomes -100, not -101. The range is not symmetric, so 1.0 scales to
  // 32768 and is clamped to 32767, while -1.0 fits exactly as -32768.
  const std::vector<std::pair<float, int16_t>> cases = {
      {1.0f, 32767},      {-1.0f, -32768},    {0.99999f, 32767},   {-0.5f, -16384},
      {0.5f, 16384},      {1.5f, 32767},      {-1.5f, -32768},     {-0.99999f, -32767},
      {-1e-6f, 0},        {1e-6f, 0},         {0.0f, 0},           {nan, 0},
      {-nan, 0},          {inf, 32767},       {-inf, -32768},      {100.0f / 32768.0f, 100},
      {-100.5f / 32768.0f, -100},
  };
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.first);
  // The fill value is none of the expected results, so an element left unwritten fails the
  // comparison.
  std::vector<int16_t> out(in.size(), 12345);
  AudioUtils::FloatToInt16(in.data(), in.size(), out.data());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out[i], cases[i].second) << "input " << cases[i].first;
  }
}

TEST(AudioUtilsTest, Int16ToFloatDividesBy32768AndRoundTrips) {
  const std::vector<int16_t> in = {-32768, -16384, -1, 0, 1, 16384, 32767};
  std::vector<float> out(in.size());
  AudioUtils::Int16ToFloat(in.data(), in.size(), out.data());
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], -0.5f);
  EXPECT_EQ(out[5], 0.5f);
  std::vector<int16_t> back(in.size());
  // Dividing by 32768, a power of two, is exact in float for every 16-bit value. The truncation on
  // the way back therefore has no fraction to lose, and the samples must match exactly.
  AudioUtils::FloatToInt16(out.data(), out.size(), back.data());
  EXPECT_EQ(back, in);
}

TEST(AudioUtilsTest, MsToSamples) {
  EXPECT_EQ(AudioUtils::MsToSamples(16000, 20), 320);
  EXPECT_EQ(AudioUtils::MsToSamples(44100, 20), 882);
  EXPECT_EQ(AudioUtils::MsToSamples(48000, 20), 960);
  // 11025 Hz for 20 ms is 220.5 samples, and the half is dropped.
  EXPECT_EQ(AudioUtils::MsToSamples(11025, 20), 220);
  EXPECT_EQ(AudioUtils::MsToSamples(48000, 100), 4800);
}

TEST(AudioElementTest, KindNamesAndFactory) {
  EXPECT_EQ(GetEnumName(AudioElementType::PortAudioSource), "PortAudioSource");
  EXPECT_EQ(GetEnumName(AudioElementType::PortAudioSink), "PortAudioSink");
  EXPECT_EQ(GetEnumName(AudioElementType::FifoSource), "FifoSource");
  EXPECT_EQ(GetEnumName(AudioElementType::FifoSink), "FifoSink");
  // The values just outside the four kinds, 4 and -1, give an empty name instead of reading past
  // the names.
  EXPECT_EQ(GetEnumName(static_cast<AudioElementType>(4)), "");
  EXPECT_EQ(GetEnumName(static_cast<AudioElementType>(-1)), "");

  for (int k = 0; k < 4; ++k) {
    auto e = GetAudioElement(static_cast<AudioElementType>(k), platform::DefaultPulseConnector());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<int>(e->kind), k);
    // Kinds 2 and 3 report one channel without having been started; the first two are left out of
    // this check.
    if (k >= 2) {
      EXPECT_EQ(e->GetChannelCount(), 1);
    }
  }
  LogCapture log;
  // An unknown kind gives a null pointer and an error line, not an exception, so callers have to
  // test the result.
  EXPECT_EQ(GetAudioElement(static_cast<AudioElementType>(7), platform::DefaultPulseConnector()), nullptr);
  EXPECT_NE(log.Text().find("error GetAudioElement: Failed to create AudioElement for "),
            std::string::npos);
}

TEST(AudioElementTest, ExceptionCarriesMessageAndCode) {
  const AudioEngineException plain("Couldn't retrieve device from collection");
  EXPECT_STREQ(plain.what(), "Couldn't retrieve device from collection");
  EXPECT_EQ(plain.code, 0);
  const AudioEngineException withCode("OutStream failed", -9996);
  // Message and code must both survive a copy, because throwing or catching by value may copy the
  // exception.
  const AudioEngineException copy(withCode);
  EXPECT_STREQ(copy.what(), "OutStream failed");
  EXPECT_EQ(copy.code, -9996);
}

// Notes the direction before it throws, so calls that end in an exception are counted too. The int
// it can throw is not a std::exception, so only a catch-all handler stops it.
class RecordingOwner : public IStreamFinishedCallback {
 public:
  void OnStreamFinished(DeviceType type) override {
    calls.push_back(type);
    if (throwStd) throw std::runtime_error("owner broke");
    if (throwOther) throw 42;
  }
  std::vector<DeviceType> calls;
  bool throwStd = false;
  bool throwOther = false;
};

TEST(AudioElementTest, StreamFinishedProcPassesDirectionAndSwallowsExceptions) {
  LogCapture log;
  StreamFinishedCallbackProc(nullptr, DeviceType::Render);  // ignored

  RecordingOwner owner;
  StreamFinishedCallbackProc(&owner, DeviceType::Render);
  StreamFinishedCallbackProc(&owner, DeviceType::Capture);
  owner.throwStd = true;
  EXPECT_NO_THROW(StreamFinishedCallbackProc(&owner, DeviceType::Capture));
  owner.throwStd = false;
  owner.throwOther = true;
  EXPECT_NO_THROW(StreamFinishedCallbackProc(&owner, DeviceType::Render));
  // All four calls with an owner arrived, including the two that threw, and the null owner added
  // none.
  EXPECT_EQ(owner.calls, (std::vector<DeviceType>{DeviceType::Render, DeviceType::Capture,
                                                  DeviceType::Capture, DeviceType::Render}));
  EXPECT_NE(log.Text().find("error StreamFinishedCallbackProc exception: owner broke"),
            std::string::npos);
  EXPECT_NE(log.Text().find("error StreamFinishedCallbackProc unknown exception"),
            std::string::npos);
}

// No sound server at all: the lists are empty, lookups fail, and a default-device start fails
// with a PortAudio code, without leaving PortAudio initialised.
class NoServerTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in the order of declaration, and the three
  // below read its path.
  test::TempDir home_{"vader-noserver"};
  // Names a socket that is never created in the new directory, so a connection attempt fails.
  test::ScopedEnv server_{"PULSE_SERVER", "unix:" + (home_.path() / "none").string()};
  // With the home and runtime directories moved as well, the PulseAudio client finds neither the
  // user's settings nor a default socket of the machine running the test.
  test::ScopedEnv homeEnv_{"HOME", home_.path().string()};
  test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", home_.path().string()};
};

TEST_F(NoServerTest, ListsAreEmptyWithoutPortAudioOrServer) {
  // PortAudio not initialised.
  EXPECT_TRUE(AudioUtils::GetDevices(0, platform::DefaultPulseConnector()).empty());
  // 0 selects capture devices and 1 playback devices, as the test with the in-memory server shows.
  EXPECT_TRUE(AudioUtils::GetDevices(1, platform::DefaultPulseConnector()).empty());
  // A try block is used instead of EXPECT_THROW so that the text and the code can be checked; the
  // code stays 0 because no PortAudio error is passed on.
  try {
    AudioUtils::GetInputDevice("hsmic", platform::DefaultPulseConnector());
    FAIL() << "found a device";
  } catch (const AudioEngineException& e) {
    EXPECT_STREQ(e.what(), "Couldn't retrieve device from collection");
    EXPECT_EQ(e.code, 0);
  }

  // From here PortAudio is initialised, and the results must still be empty: the devices come from
  // the server, not from PortAudio's own list.
  PortAudioInitialization pa;
  ASSERT_TRUE(pa.Initialized());
  EXPECT_TRUE(AudioUtils::GetDevices(0, platform::DefaultPulseConnector()).empty());
  EXPECT_THROW(AudioUtils::GetOutputDevice("headset", platform::DefaultPulseConnector()), AudioEngineException);
  // An empty id asks for the default device. With no server that gives an empty record, whereas a
  // device asked for by id throws.
  const PortAudioDevice none = AudioUtils::GetInputDevice("", platform::DefaultPulseConnector());
  EXPECT_TRUE(none.deviceUid.empty());
  EXPECT_TRUE(none.name.empty());
  EXPECT_EQ(none.channelCount, 0);
}

TEST_F(NoServerTest, DefaultDeviceStartFailsWithAPortAudioCodeAndReleasesPortAudio) {
  {
    // The inner block ends the guard's life before the final check. PortAudio counts its
    // initialisations, and Pa_GetDeviceCount returns a negative error only when none is left, so
    // one kept by a failed start would show there.
    PortAudioInitialization pa;
    ASSERT_TRUE(pa.Initialized());
    for (auto kind : {AudioElementType::PortAudioSource, AudioElementType::PortAudioSink}) {
      auto element = GetAudioElement(kind, platform::DefaultPulseConnector());
      // The failure comes back as a return value, and PortAudio's error codes are negative. Stop
      // must then cope with an element whose stream never opened.
      const int32_t err = element->Start("", 48000, 960, nullptr, nullptr);
      EXPECT_LT(err, 0) << GetEnumName(kind);
      element->Stop();
      element->Stop();  // a second stop does nothing
    }
  }
  // The guard terminated PortAudio when the failed start's owner gave up.
  EXPECT_LT(Pa_GetDeviceCount(), 0);
}

platform::PulseDeviceInfo ServerDevice(std::string name, std::string description, uint32_t channels,
                                       uint32_t rate) {
  platform::PulseDeviceInfo d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.channels = channels;
  d.rate = rate;
  return d;
}

// With no real server the lists and lookups come from the server they are given, here the
// in-memory one: sinks' monitors and devices without channels are no devices, channels are
// capped at two, an empty id is the server's default, and a server that stops answering
// gives empty lists again.
TEST_F(NoServerTest, DeviceListsAndLookupsComeFromTheGivenServer) {
  const auto server = platform::FakePulseServer::Create();
  server->AddSource(ServerDevice("deskmic", "Desk Microphone", 1, 48000));
  server->AddSource(ServerDevice("arraymic", "Array Microphone", 4, 16000));
  server->AddSource(ServerDevice("deadmic", "No Channels", 0, 48000));
  server->AddSink(ServerDevice("headset", "Headset", 2, 44100));
  server->AddSink(ServerDevice("hdmi", "HDMI Output", 8, 48000));
  server->SetDefault(true, "arraymic");
  server->SetDefault(false, "hdmi");
  const platform::PulseConnector connector = server->Connector();
  // "id|name|index|channels|rate|output", the index as the server gave it.
  const auto row = [&](bool isSource, const std::string& id, const std::string& name, int channels, int rate) {
    // The index is read back from the server, so the expected rows do not depend on how it numbers
    // its devices.
    return id + "|" + name + "|" + std::to_string(server->Device(isSource, id)->index) + "|" +
           std::to_string(channels) + "|" + std::to_string(rate) + "|" + (isSource ? "0" : "1");
  };
  const auto rows = [](const std::vector<PortAudioDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) {
      // The latency is no part of the row text, so it is checked here for each listed device.
      EXPECT_GT(d.suggestedLatency, 0.0) << d.deviceUid;
      out.push_back(d.deviceUid + "|" + d.name + "|" + std::to_string(d.index) + "|" +
                    std::to_string(d.channelCount) + "|" + std::to_string(d.defaultSampleRate) + "|" +
                    std::to_string(d.isOutput));
    }
    return out;
  };

  PortAudioInitialization pa;
  ASSERT_TRUE(pa.Initialized());
  // The devices appear in the order they were added. The four channels of arraymic are cut to two,
  // and deadmic is missing because it has none.
  EXPECT_EQ(rows(AudioUtils::GetDevices(0, connector)),
            (std::vector<std::string>{row(true, "deskmic", "Desk Microphone", 1, 48000),
                                      row(true, "arraymic", "Array Microphone", 2, 16000)}));
  EXPECT_EQ(rows(AudioUtils::GetDevices(1, connector)),
            (std::vector<std::string>{row(false, "headset", "Headset", 2, 44100),
                                      row(false, "hdmi", "HDMI Output", 2, 48000)}));

  // Neither default is the first device added, so returning the first entry of the list would fail
  // here.
  EXPECT_EQ(AudioUtils::GetInputDevice("", connector).deviceUid, "arraymic");
  EXPECT_EQ(AudioUtils::GetOutputDevice("", connector).deviceUid, "hdmi");
  EXPECT_EQ(AudioUtils::GetInputDevice("deskmic", connector).name, "Desk Microphone");
  EXPECT_EQ(AudioUtils::GetOutputDevice("headset", connector).channelCount, 2);
  // Each id is refused for its own reason: a sink's monitor, a source without channels, and a
  // playback device looked up as an input.
  for (const char* id : {"headset.monitor", "deadmic", "headset"}) {
    EXPECT_THROW(AudioUtils::GetInputDevice(id, connector), AudioEngineException) << id;
  }
  EXPECT_THROW(AudioUtils::GetOutputDevice("deskmic", connector), AudioEngineException);

  // Only the listing of sources fails, so the capture list turns empty while the playback list
  // keeps its two entries.
  server->FailRequests("ListSources");
  EXPECT_TRUE(AudioUtils::GetDevices(0, connector).empty());
  EXPECT_EQ(AudioUtils::GetDevices(1, connector).size(), 2u);
  server->FailRequests("");
  server->SetReachable(false);
  EXPECT_TRUE(AudioUtils::GetDevices(0, connector).empty());
  // Earlier this same default lookup found hdmi; with the server out of reach it gives an empty
  // record and does not throw.
  EXPECT_TRUE(AudioUtils::GetOutputDevice("", connector).deviceUid.empty());
}

// The measure the playback tests use: silence cut into a tone (late blocks) leaves its
// frequency as it is, where a plain count over the recording would not.
TEST(AudioTestMeasure, FrequencyAcrossGapsIgnoresSilenceAndItsPhaseJumps) {
  std::vector<float> x;
  size_t n = 0;
  for (int block = 0; block < 50; ++block) {
    // The counter n does not move during a gap, so the tone goes on from the phase where it
    // stopped. Measured by position in the recording, its phase jumps at each gap.
    for (int i = 0; i < 960; ++i, ++n) x.push_back(static_cast<float>(0.4 * std::sin(2.0 * M_PI * 1000.0 * double(n) / 48000.0)));
    // A gap follows every fifth block, ten in all, from 337 samples after block 4 to 382 after
    // block 49. The lengths differ so that the estimate cannot rely on a fixed one.
    if (block % 5 == 4) x.insert(x.end(), 333 + block, 0.0f);  // a gap of silence, any length
  }
  EXPECT_NEAR(test::EstimateFrequencyAcrossGaps(x, 48000), 1000.0, 0.05);
  // The plain count spreads the periods of one second of tone over about 51200 samples, silence
  // included, which comes to roughly 937 Hz. The bound of 990 proves that the signal really tests
  // the handling of gaps.
  EXPECT_LT(test::EstimateFrequency(x, 48000), 990.0) << "the gaps matter to a plain count";
}

}  // namespace
}  // namespace vader
