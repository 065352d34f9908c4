#pragma once
// The user-space virtual audio device. It lives in one folder and is exposed to every
// application by PulseAudio:
//  - the virtual microphone is a module-pipe-source reading <dir>/virtual_mic.fifo, into which
//    microphone writes go;
//  - the virtual speaker is a module-pipe-sink (clocked by the system clock) writing
//    <dir>/virtual_speaker.fifo, from which speaker reads come;
//  - plugging an endpoint in or out loads or unloads its module, so the endpoint really
//    appears or vanishes.
#include <filesystem>
#include <memory>

#include "platform/pulse_client.h"
#include "platform/locations.h"  // VirtualAudioDeviceDir
#include "platform/virtual_audio_transport.h"

namespace vader::platform {

inline constexpr const char* kVirtualMicFifoName = "virtual_mic.fifo";
inline constexpr const char* kVirtualSpeakerFifoName = "virtual_speaker.fifo";
inline constexpr const char* kVirtualMicSourceName = "vader_virtual_mic";
inline constexpr const char* kVirtualSpeakerSinkName = "vader_virtual_speaker";
// Friendly names; the suite finds its virtual endpoints by the "Vader Virtual Audio" text.
inline constexpr const char* kVirtualMicDescription = "Microphone (Vader Virtual Audio)";
inline constexpr const char* kVirtualSpeakerDescription = "Speakers (Vader Virtual Audio)";

// Pipe size of the speaker FIFO (~256 ms of device audio) instead of the default 64 KiB
// (~1 s), so audio written while nobody read never turns into a second of added latency.
// The pipe sink writes a page (4096 B) per tick and drops the whole page when it does not
// fit, so a pipe of one or two pages would lose most of the audio.
inline constexpr int kVirtualSpeakerPipeBytes = 16384;
// Pipe size of the microphone FIFO (~256 ms): room for a burst of converted blocks.
inline constexpr int kVirtualMicPipeBytes = 16384;

// Opens the device in `dir`. Null with *error (an errno value) when `dir` is no folder.
// The returned object is safe to use from several threads. Jack-in requests reach the sound
// server through `connector` (the real server when empty).
VadTransportPtr OpenVirtualAudioFifoDevice(const std::filesystem::path& dir, int* error,
                                           PulseConnector connector = {});

}  // namespace vader::platform
