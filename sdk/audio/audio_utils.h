#pragma once
// Sound-card devices as the audio elements see them, and sample helpers.
//
// On Linux, PortAudio reaches the sound server through ALSA's "pulse" plug-in, and the device
// id everywhere in the suite is the PulseAudio source (input) or sink (output) name. The list
// therefore comes from the sound server, reached through the connector the caller passes (one
// client per call); PortAudio must still be initialised, as its owners initialise it around
// every use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pulse_client.h"

namespace vader {

struct PortAudioDevice {
  std::string deviceUid;       // PulseAudio source/sink name
  std::string name;            // friendly name (the server's description)
  int32_t index = 0;           // the server's device index
  uint16_t channelCount = 0;   // capped at 2
  uint16_t defaultSampleRate = 0;  // only logged
  double suggestedLatency = 0.0;   // seconds
  int32_t isOutput = 0;
};

struct AudioUtils {
  // 0: input devices (sources, without sinks' monitors); 1: output devices (sinks). Empty
  // while PortAudio is not initialised or no sound server answers.
  static std::vector<PortAudioDevice> GetDevices(int32_t direction, const platform::PulseConnector& connector);

  // Throw AudioEngineException "Couldn't retrieve device from collection" for an unknown id.
  // An empty id gives the server's default device, or an empty record when there is none.
  static PortAudioDevice GetInputDevice(const std::string& deviceId, const platform::PulseConnector& connector);
  static PortAudioDevice GetOutputDevice(const std::string& deviceId, const platform::PulseConnector& connector);

  // rate * ms / 1000, truncated.
  static int32_t MsToSamples(int32_t sampleRate, int32_t milliseconds);

  // x = s * 32768 (single precision); >= 32767 gives 32767, <= -32768 gives -32768, NaN
  // gives 0, otherwise truncated toward zero.
  static void FloatToInt16(const float* input, size_t count, int16_t* output);
  // s / 32768.
  static void Int16ToFloat(const int16_t* input, size_t count, float* output);

 private:
  static PortAudioDevice GetDevice(const std::string& deviceId, int32_t direction,
                                   const platform::PulseConnector& connector);
};

}  // namespace vader
