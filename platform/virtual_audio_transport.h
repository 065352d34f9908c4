#pragma once
// The virtual audio device as the SDK sees it: one object that answers the device's four
// buffered I/O control requests. The Linux device is a user-space stand-in (see
// virtual_audio_fifo.h); tests script their own.
#include <cstdint>
#include <filesystem>
#include <memory>

namespace vader::platform {

// Request codes: device type 0x23, buffered, read and write access.
inline constexpr uint32_t kVadSpeakerRead = 0x23D200;  // out: int32 header + 4N bytes
inline constexpr uint32_t kVadRenderJack = 0x23D204;   // in: int32 1 plug / 0 unplug
inline constexpr uint32_t kVadMicWrite = 0x23D208;     // in: 4N bytes, queued for the
                                                       // endpoint's clock
inline constexpr uint32_t kVadCaptureJack = 0x23D20C;  // in: int32 1 plug / 0 unplug

// Device-side audio: 16 kHz, s16le, two interleaved channels.
inline constexpr int kVadSampleRate = 16000;
inline constexpr int kVadChannels = 2;

class VadTransport {
 public:
  virtual ~VadTransport() = default;

  // Runs one request. True on success with *bytesReturned set; false with *error set to an
  // errno value. Safe to call from several threads at once.
  virtual bool Ioctl(uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* bytesReturned, int* error) = 0;

  // Closes the device: every later request fails with EBADF. Holders that still keep the
  // object can never reach a different device through it.
  virtual void Close() = 0;
};

using VadTransportPtr = std::shared_ptr<VadTransport>;

}  // namespace vader::platform
