#pragma once
// The exception of the audio pipeline: a message and a PortAudio error code (or 0).
#include <cstdint>
#include <exception>
#include <string>

class AudioEngineException : public std::exception {
 public:
  explicit AudioEngineException(std::string message) : message_(std::move(message)) {}
  AudioEngineException(std::string message, int32_t errorCode)
      : code(errorCode), message_(std::move(message)) {}
  AudioEngineException(const AudioEngineException&) = default;
  AudioEngineException& operator=(const AudioEngineException&) = default;

  const char* what() const noexcept override { return message_.c_str(); }

  int32_t code = 0;

 private:
  std::string message_;
};
