#pragma once
// The virtual audio device: discovery, the process-wide handle, and the jack-in request that
// plugs its microphone (capture) or speaker (render) endpoint in or out.
//
// On Linux the device is the user-space stand-in of platform/virtual_audio_fifo.h, found by
// its folder (VADER_VAD_DIR, default <runtime folder>/vad). The handle is a shared transport
// object: closing it makes every holder's later request fail, and it can never lead a holder
// to some other file the way a reused descriptor number could.
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/pulse_client.h"
#include "platform/virtual_audio_transport.h"

namespace vader {

inline constexpr uint32_t IOCTL_VAD_SPEAKER_READ = platform::kVadSpeakerRead;
inline constexpr uint32_t IOCTL_VAD_RENDER_JACK = platform::kVadRenderJack;
inline constexpr uint32_t IOCTL_VAD_MIC_WRITE = platform::kVadMicWrite;
inline constexpr uint32_t IOCTL_VAD_CAPTURE_JACK = platform::kVadCaptureJack;

using VadHandle = platform::VadTransportPtr;

// Holds one opened device. Thread-safe; an empty holder is "no device".
class VadHandleHolder {
 public:
  VadHandle Get() const {
    std::lock_guard lock(mutex_);
    return handle_;
  }
  void Set(VadHandle handle) {
    std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
  }

 private:
  mutable std::mutex mutex_;
  VadHandle handle_;
};

// The process-wide handle, empty until OpenVadDevice fills it.
VadHandleHolder& VadDeviceHandle();

// The device's folder, or "" when there is none.
std::string GetVadDevicePath();

// Opens the device into the holder; false (logged) when it cannot be found or opened. Its
// endpoints are plugged in through `connector`'s sound server (the owner's choice).
bool OpenVadDevice(VadHandleHolder& holder, platform::PulseConnector connector);
// Closes an open device and empties the holder.
void CloseVadDevice(VadHandleHolder& holder);

// Plugs the capture (virtual microphone) or render (virtual speaker) endpoint in or out.
bool JackInDevice(VadHandleHolder& holder, bool on, bool capture);
bool JackInDeviceImpl(const VadHandle& handle, int32_t code, int32_t on);

// One request on a handle; a null handle fails with EBADF.
bool VadIoctl(const VadHandle& handle, uint32_t code, const void* in, uint32_t inSize, void* out,
              uint32_t outSize, uint32_t* bytesReturned, int* error);

}  // namespace vader
