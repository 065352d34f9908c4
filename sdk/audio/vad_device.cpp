/*
 * Finds the virtual audio device's folder, opens a transport to it and sends it control requests.
 * OpenVadDevice leaves the handle in the caller's holder; the jack and close calls fetch it from
 * there, while VadIoctl uses a handle the caller already has. An empty handle is refused before a
 * request goes out, so a jack request needs a successful open first.
 */
#include "sdk/audio/vad_device.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "platform/virtual_audio_fifo.h"
#include "sdk/core/process_utils.h"

namespace vader {

// The local static is built on the first call, and the language makes that thread-safe.
VadHandleHolder& VadDeviceHandle() {
  static VadHandleHolder holder;
  return holder;
}

std::string GetVadDevicePath() {
  const std::filesystem::path dir = platform::VirtualAudioDeviceDir();
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (ec) {
    errno = ec.value();  // the caller reports it
    return "";
  }
  if (!std::filesystem::is_directory(status)) {
    errno = ENOTDIR;
    return "";
  }
  return dir.string();
}

bool OpenVadDevice(VadHandleHolder& holder, platform::PulseConnector connector) {
  // Cleared so that a value left by some earlier call is not reported as the cause.
  errno = 0;
  const std::string path = GetVadDevicePath();
  if (path.empty()) {
    // Copied before logging, because the calls made for the log line may change errno.
    const int err = errno;
    spdlog::error("{}: Can't get device path. Err:{}/{}", "Initialize", err, GetWindowsErrorText(err));
    return false;
  }
  int err = 0;
  VadHandle handle = platform::OpenVirtualAudioFifoDevice(path, &err, std::move(connector));
  // Stored even when null, so a failed open leaves the holder empty.
  holder.Set(handle);
  if (!handle) {
    spdlog::error("{} Can't open Vad device. Err: {}/{}", "Initialize", err, GetWindowsErrorText(err));
    return false;
  }
  return true;
}

void CloseVadDevice(VadHandleHolder& holder) {
  // Closed before the holder lets go: dropping this reference alone would leave copies held
  // elsewhere usable.
  if (VadHandle handle = holder.Get()) handle->Close();
  holder.Set(nullptr);
}

bool JackInDevice(VadHandleHolder& holder, bool on, bool capture) {
  return JackInDeviceImpl(holder.Get(), capture ? static_cast<int32_t>(IOCTL_VAD_CAPTURE_JACK)
                                                : static_cast<int32_t>(IOCTL_VAD_RENDER_JACK),
                          on ? 1 : 0);
}

bool JackInDeviceImpl(const VadHandle& handle, int32_t code, int32_t on) {
  if (!handle) {
    spdlog::error("{}: Invalid device handle", "JackInDeviceImpl");
    return false;
  }
  const int32_t value = on;
  int32_t answer = 0;
  uint32_t returned = 0;
  int err = 0;
  if (handle->Ioctl(static_cast<uint32_t>(code), &value, sizeof(value), &answer, sizeof(answer),
                    &returned, &err)) {
    spdlog::info("{} code:{} on:{} success", "JackInDeviceImpl", code, on);
    return true;
  }
  spdlog::error("{} code:{} on:{} Err: {}/{}", "JackInDeviceImpl", code, on, err, GetWindowsErrorText(err));
  return false;
}

bool VadIoctl(const VadHandle& handle, uint32_t code, const void* in, uint32_t inSize, void* out,
              uint32_t outSize, uint32_t* bytesReturned, int* error) {
  // Both result pointers are optional; they are filled here because Ioctl is not reached.
  if (!handle) {
    if (bytesReturned != nullptr) *bytesReturned = 0;
    if (error != nullptr) *error = EBADF;
    return false;
  }
  return handle->Ioctl(code, in, inSize, out, outSize, bytesReturned, error);
}

}  // namespace vader
