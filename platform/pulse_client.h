#pragma once
// A small synchronous client of the PulseAudio server: device lists, server defaults and
// module loading. Each call runs the client's own main loop until the answer arrives or the
// time limit passes, so callers on any thread get a plain result. Never spawns a server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace vader::platform {

// One source (capture) or sink (playback) of the server.
struct PulseDeviceInfo {
  uint32_t index = 0;
  std::string name;         // the server's unique device name: the device id of the suite
  std::string description;  // the friendly name shown to people
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t ownerModule = UINT32_MAX;  // UINT32_MAX when no module owns it
  bool isMonitor = false;             // a sink's monitor source
};

struct PulseServerInfo {
  std::string defaultSinkName;
  std::string defaultSourceName;
};

class PulseClient {
 public:
  // Connects to the server named by PULSE_SERVER, else the user's own server. Returns null
  // (with `error` filled when given) when no server answers within `timeout`, which also
  // bounds each later request.
  static std::unique_ptr<PulseClient> Connect(
      const std::string& appName, std::string* error = nullptr,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  // nullopt when the request fails or times out (see LastError).
  std::optional<std::vector<PulseDeviceInfo>> ListSources();
  std::optional<std::vector<PulseDeviceInfo>> ListSinks();
  std::optional<PulseServerInfo> GetServerInfo();
  std::optional<uint32_t> LoadModule(const std::string& name, const std::string& argument);
  bool UnloadModule(uint32_t index);

  const std::string& LastError() const { return lastError_; }

 private:
  PulseClient(pa_mainloop* loop, pa_context* context, std::chrono::milliseconds timeout);
  // Runs the loop until *done or the time limit; unrefs the operation. False on time-out or
  // a dead connection.
  bool Await(pa_operation* op, const bool* done, const char* what);
  // Await for a list request whose callback sets *failed on an error entry.
  bool AwaitList(pa_operation* op, const bool* done, const bool* failed, const char* what);

  pa_mainloop* loop_;
  pa_context* context_;
  std::chrono::milliseconds timeout_;
  std::string lastError_;
};

// Quotes a value for a module argument ("..."); nullopt when the text holds characters that
// the server's argument parser would treat specially (quotes, backslashes, control bytes).
std::optional<std::string> QuotePulseModuleValue(const std::string& value);

}  // namespace vader::platform
