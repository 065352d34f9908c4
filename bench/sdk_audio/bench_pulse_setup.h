#pragma once
// What the pipeline benchmarks under a private PulseAudio daemon share: the daemon with this
// process pointed at it, the virtual device plugged in, the test model (flip and halve, 64
// samples late), the speaker's sink kept awake, and raw-file helpers.
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/virtual_audio_fifo.h"
#include "sdk/audio/converter_engine.h"
#include "sdk/audio/vad_device.h"
#include "tests/sdk/audio/model_fixtures.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader::bench {

constexpr int kRecordRate = 16000;

class PulseBench {
 public:
  PulseBench() {
    if (test::PulseDaemon::ProgramPath().empty()) {
      error_ = "pulseaudio is not installed (scripts/setup installs it)";
      return;
    }
    daemon_ = std::make_unique<test::PulseDaemon>();
    if (!daemon_->Running()) {
      error_ = "the private sound server did not start: " + daemon_->Error();
      return;
    }
    env_.push_back(std::make_unique<test::ScopedEnv>("PULSE_SERVER", daemon_->ServerAddress()));
    env_.push_back(std::make_unique<test::ScopedEnv>("HOME", daemon_->HomeDir().string()));
    env_.push_back(std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", daemon_->RuntimeDir().string()));
    const auto vadDir = daemon_->Dir() / "vad";
    std::filesystem::create_directories(vadDir);
    ::chmod(vadDir.c_str(), 0700);
    env_.push_back(std::make_unique<test::ScopedEnv>("VADER_VAD_DIR", vadDir.string()));
    if (!OpenVadDevice(VadDeviceHandle()) || !JackInDevice(VadDeviceHandle(), true, true) ||
        !JackInDevice(VadDeviceHandle(), true, false)) {
      error_ = "the virtual device could not be plugged in";
      return;
    }
    vadOpen_ = true;
    models_ = daemon_->Dir() / "models";
    std::filesystem::create_directories(models_);
    try {
      test::WriteConverter(models_ / "flip.hdf5", {.model = "vc_delay_flip"});
    } catch (const std::exception& ex) {
      error_ = std::string(ex.what()) + " (run ctest once: it generates the fixtures)";
      return;
    }
    // The test daemon's headset is a null sink; idle, it renders two seconds ahead, and a
    // stream that starts then waits out the rest of that block (1-2 s) before its next
    // request. A silent stream of low latency keeps it rendering in small blocks, as a real
    // sound card does; the block it was in must have run out first.
    keepAwake_ = daemon_->StartClient({"pacat", "-d", "headset", "--raw", "--format=s16le", "--rate=16000",
                                       "--channels=2", "--latency-msec=10", "/dev/zero"});
    if (!keepAwake_ || !test::WaitFor([&] { return SinkLatencyUs("headset") < 50000; }, std::chrono::seconds(5))) {
      error_ = "the headset sink did not come to a low latency";
    }
  }
  ~PulseBench() {
    if (keepAwake_) {
      keepAwake_->Kill(SIGKILL);
      keepAwake_->Wait(std::chrono::seconds(3));
    }
    if (vadOpen_) CloseVadDevice(VadDeviceHandle());
  }
  PulseBench(const PulseBench&) = delete;
  PulseBench& operator=(const PulseBench&) = delete;

  const std::string& Error() const { return error_; }
  test::PulseDaemon& Daemon() { return *daemon_; }

  // A pipeline on the test model: the microphone one reads `device`, the speaker one plays to it.
  std::unique_ptr<ConverterEngine> Pipeline(bool isMic, const std::string& device, bool converted) {
    auto e = std::make_unique<ConverterEngine>(isMic, nullptr);
    e->Initialize(models_.string(), models_.string(), 20);
    e->LoadModel("flip.hdf5", "voice", isMic ? 100 : 50, nullptr, nullptr);
    if (isMic) {
      e->UseInputDevice(device);
    } else {
      e->UseOutputDevice(device);
    }
    e->EnableSynthesis(converted);
    return e;
  }

  // parec of `device` at 16 kHz mono with a 10 ms latency into `file`.
  std::optional<platform::Process> Record(const std::string& device, const std::filesystem::path& file) {
    return daemon_->StartClient({"parec", "-d", device, "--raw", "--format=s16le",
                                 "--rate=" + std::to_string(kRecordRate), "--channels=1", "--latency-msec=10",
                                 file.string()});
  }

 private:
  long SinkLatencyUs(const std::string& sink) {
    std::istringstream lines(daemon_->RunClient({"pactl", "list", "sinks"}).output);
    bool inSink = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Name: ") != std::string::npos) inSink = line.find("Name: " + sink) != std::string::npos;
      const auto at = line.find("Latency: ");
      if (inSink && at != std::string::npos && line.find("configured") != std::string::npos) {
        return std::stol(line.substr(at + 9));
      }
    }
    return 1L << 40;  // not listed: not low
  }

  std::string error_;
  std::unique_ptr<test::PulseDaemon> daemon_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  bool vadOpen_ = false;
  std::filesystem::path models_;
  std::optional<platform::Process> keepAwake_;
};

inline std::vector<float> ReadMono(const std::filesystem::path& file) {
  std::vector<float> out;
  for (const int16_t v : test::ReadS16File(file)) out.push_back(v / 32768.0f);
  return out;
}

inline std::vector<int16_t> StereoS16(const std::vector<float>& mono) {
  std::vector<int16_t> out(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) {
    out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(std::lround(mono[i] * 32767.0f));
  }
  return out;
}

// One direction of conversion as the pulse benchmarks drive it on the test daemon.
struct PipelinePath {
  bool isMic;
  std::string device;  // the pipeline's physical end
  std::string feed;    // the sink the stimulus is played into
  int feedRate;
  std::string input;   // where the pipeline's input is recorded
  std::string output;  // where its output is recorded
};

// The microphone path (test microphone -> virtual microphone) and the speaker path (virtual
// speaker -> headset), named "mic" and "speaker".
inline std::vector<std::pair<std::string, PipelinePath>> PipelinePaths() {
  const std::string speaker = platform::kVirtualSpeakerSinkName;
  return {{"mic", PipelinePath{true, "testmic", "testfeed", 48000, "testmic", platform::kVirtualMicSourceName}},
          {"speaker", PipelinePath{false, "headset", speaker, 16000, speaker + ".monitor", "headset.monitor"}}};
}

}  // namespace vader::bench
