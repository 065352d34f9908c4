/*
 * Lists and selects audio devices, and converts durations and sample formats. Devices come from
 * the sound server, while their suggested latency comes from PortAudio's ALSA entries, so
 * PortAudio must be initialised before a lookup. GetInputDevice and GetOutputDevice lead to
 * GetDevice, which searches the filtered list for a given id or asks the server for its default
 * when the id is empty. The conversion functions need neither the library nor a server.
 */
#include "sdk/audio/audio_utils.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include <spdlog/spdlog.h>

#include "platform/pulse_client.h"
#include "sdk/audio/audio_engine_exception.h"

namespace vader {
namespace {

// PortAudio's default low latency of the ALSA PCM that leads to the sound server; the
// fallback is what that PCM reports on a usual system.
double PulseLatency(bool output) {
  // PortAudio numbers devices across all its host APIs, so the loop has to pick out the ALSA ones
  // by this index.
  const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
  const PaDeviceIndex count = Pa_GetDeviceCount();
  std::optional<double> fallback;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr || info->hostApi != alsa || info->name == nullptr) continue;
    const double latency = output ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
    // "pulse" wins at once, whereas "default" is only remembered because "pulse" may come later in
    // the list.
    if (std::string(info->name) == "pulse") return latency;
    if (std::string(info->name) == "default") fallback = latency;
  }
  // Latencies are in seconds, so this last resort is 10 ms. A negative device count skips the loop
  // and also ends here.
  return fallback.value_or(0.01);
}

PortAudioDevice MakeDevice(const platform::PulseDeviceInfo& d, bool output, double latency) {
  PortAudioDevice device;
  device.deviceUid = d.name;
  device.name = d.description;
  // This is the server's number for the device, not a PortAudio device index.
  device.index = static_cast<int32_t>(d.index);
  // A six-channel device is described as having two channels, and a mono one keeps its single
  // channel.
  device.channelCount = static_cast<uint16_t>(std::min<uint32_t>(d.channels, 2));
  device.defaultSampleRate = static_cast<uint16_t>(d.rate);
  device.suggestedLatency = latency;
  device.isOutput = output ? 1 : 0;
  return device;
}

// Every device of the direction as the server lists it (monitors included), or nothing when
// PortAudio is not initialised or no server answers.
std::optional<std::vector<platform::PulseDeviceInfo>> ServerDevices(
    const platform::PulseConnector& connector, bool output,
    std::optional<platform::PulseServerInfo>* serverInfo = nullptr) {
  // Both calls report errors as negative numbers, so a count of zero devices still goes on to ask
  // the server.
  if (Pa_GetDeviceCount() < 0 || Pa_HostApiTypeIdToHostApiIndex(paALSA) < 0) return std::nullopt;
  std::string error;
  auto client = connector("Vader audio devices", &error);
  if (!client) {
    spdlog::debug("AudioUtils: no sound server: {}", error);
    return std::nullopt;
  }
  auto devices = output ? client->ListSinks() : client->ListSources();
  if (!devices) {
    spdlog::debug("AudioUtils: {}", client->LastError());
    return std::nullopt;
  }
  if (serverInfo != nullptr) *serverInfo = client->GetServerInfo();
  return devices;
}

const char* DirectionWord(int32_t direction) { return direction == 0 ? "Input" : "Output"; }

}  // namespace

std::vector<PortAudioDevice> AudioUtils::GetDevices(int32_t direction, const platform::PulseConnector& connector) {
  spdlog::debug("AudioUtils::GetDevices()");
  std::vector<PortAudioDevice> result;
  const bool output = direction != 0;
  auto devices = ServerDevices(connector, output);
  if (!devices) return result;
  // Looked up once, since the value depends on the direction and not on the single device.
  const double latency = PulseLatency(output);
  for (const auto& d : *devices) {
    spdlog::debug("AudioUtils::GetDevices() device name [{}]", d.description);
    // A sink's monitor is playback audio, not an input of its own.
    if (d.isMonitor || d.channels == 0) continue;
    result.push_back(MakeDevice(d, output, latency));
  }
  return result;
}

PortAudioDevice AudioUtils::GetInputDevice(const std::string& deviceId, const platform::PulseConnector& connector) {
  return GetDevice(deviceId, 0, connector);
}

PortAudioDevice AudioUtils::GetOutputDevice(const std::string& deviceId, const platform::PulseConnector& connector) {
  return GetDevice(deviceId, 1, connector);
}

// Direction 0 means input and any other value output. The two kinds of request fail differently:
// an id that is not found throws, even when the cause is an absent server, while a missing default
// returns an unfilled device that the caller has to recognise.
PortAudioDevice AudioUtils::GetDevice(const std::string& deviceId, int32_t direction,
                                      const platform::PulseConnector& connector) {
  const char* word = DirectionWord(direction);
  spdlog::debug("AudioUtils::Get{}Device() {}", word, deviceId);
  if (!deviceId.empty()) {
    spdlog::debug("Requested {} device: '{}'", word, deviceId);
    const std::vector<PortAudioDevice> devices = GetDevices(direction, connector);
    spdlog::debug("{} Devices from PortAudio:", word);
    for (const auto& d : devices) {
      spdlog::debug("{} device: '{}' '{}' {} {} {}", word, d.deviceUid, d.name, d.channelCount,
                    d.defaultSampleRate, d.suggestedLatency);
    }
    spdlog::debug("");
    for (const auto& d : devices) {
      if (d.deviceUid == deviceId) {
        spdlog::info("Selected device: '{}' '{}' {} {} {}", d.deviceUid, d.name, d.channelCount,
                     d.defaultSampleRate, d.suggestedLatency);
        spdlog::debug("");
        return d;
      }
    }
    throw AudioEngineException("Couldn't retrieve device from collection");
  }

  // Empty id: the server's default device of the direction.
  PortAudioDevice device;
  const bool output = direction != 0;
  std::optional<platform::PulseServerInfo> info;
  // This searches the unfiltered list, so a monitor set as the server's default source is accepted
  // here, although asking for it by id would throw.
  if (auto devices = ServerDevices(connector, output, &info); devices && info) {
    const std::string& wanted = output ? info->defaultSinkName : info->defaultSourceName;
    for (const auto& d : *devices) {
      if (!wanted.empty() && d.name == wanted) {
        device = MakeDevice(d, output, PulseLatency(output));
        break;
      }
    }
  }
  spdlog::info("Selected device: {} {} {} {} {}", device.deviceUid, device.name,
               device.channelCount, device.defaultSampleRate, device.suggestedLatency);
  return device;
}

int32_t AudioUtils::MsToSamples(int32_t sampleRate, int32_t milliseconds) {
  // The product is taken in 64 bits: 48,000 Hz times 60,000 ms is 2,880,000,000, too large for 32
  // bits, while the result of 2,880,000 fits. Fractions are dropped, so 1 ms at 44,100 Hz gives 44
  // samples.
  return static_cast<int32_t>(static_cast<int64_t>(sampleRate) * milliseconds / 1000);
}

void AudioUtils::FloatToInt16(const float* input, size_t count, int16_t* output) {
  for (size_t i = 0; i < count; ++i) {
    // An input of 1.0 scales to 32768, one above the largest int16_t, and is clipped to 32767,
    // while -1.0 lands exactly on -32768. Values between the limits are cut toward zero, so 1.6
    // becomes 1.
    const float x = input[i] * 32768.0f;
    if (x >= 32767.0f) {
      output[i] = 32767;
    } else if (x <= -32768.0f) {
      output[i] = -32768;
    } else if (std::isnan(x)) {
      output[i] = 0;  // converting NaN to an integer would be undefined
    } else {
      output[i] = static_cast<int16_t>(x);
    }
  }
}

void AudioUtils::Int16ToFloat(const int16_t* input, size_t count, float* output) {
  // Dividing by a power of two is exact here, so FloatToInt16 turns each result back into the same
  // integer. The range is -1.0 up to just under 1.0.
  for (size_t i = 0; i < count; ++i) output[i] = static_cast<float>(input[i]) / 32768.0f;
}

}  // namespace vader
