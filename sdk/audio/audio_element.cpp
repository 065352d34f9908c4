/*
 * Creates the audio element for a requested kind and passes the end of a stream on to its owner,
 * hiding the concrete source and sink classes from callers.
 */
#include "sdk/audio/audio_element.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "sdk/audio/ioctl_audio_elements.h"
#include "sdk/audio/portaudio_elements.h"

namespace vader {

std::string_view GetEnumName(AudioElementType value) {
  switch (value) {
    case AudioElementType::PortAudioSource:
      return "PortAudioSource";
    case AudioElementType::PortAudioSink:
      return "PortAudioSink";
    case AudioElementType::FifoSource:
      return "FifoSource";
    case AudioElementType::FifoSink:
      return "FifoSink";
  }
  return "";
}

void StreamFinishedCallbackProc(void* userData, DeviceType type) {
  if (userData == nullptr) return;
  try {
    // The pointer must have been an IStreamFinishedCallback* when it became void*. One taken from
    // a derived class with several bases could hold another address, and this cast would not
    // adjust it.
    static_cast<IStreamFinishedCallback*>(userData)->OnStreamFinished(type);
  } catch (const std::exception& e) {
    spdlog::error("StreamFinishedCallbackProc exception: {}", e.what());
  } catch (...) {
    spdlog::error("StreamFinishedCallbackProc unknown exception");
  }
}

std::unique_ptr<IAudioElement> GetAudioElement(AudioElementType kind, const platform::PulseConnector& connector) {
  switch (kind) {
    case AudioElementType::PortAudioSource:
      return std::make_unique<PortAudioSource>(connector);
    case AudioElementType::PortAudioSink:
      return std::make_unique<PortAudioSink>(connector);
    case AudioElementType::FifoSource:
      return std::make_unique<IoctlAudioSource>();
    case AudioElementType::FifoSink:
      return std::make_unique<IoctlAudioSink>();
  }
  // Without a default case, compilers can warn about an unhandled enumerator. Only a value cast
  // from outside the enum gets here, and callers must check for null.
  spdlog::error("GetAudioElement: Failed to create AudioElement for {}", GetEnumName(kind));
  return nullptr;
}

}  // namespace vader
