#pragma once
// What the pipeline benchmarks under a private sound server share: the server (a PulseAudio
// daemon, or PipeWire with its PulseAudio server) with this process pointed at it, the virtual
// device plugged in, the test model (flip and halve, 64 samples late), the speaker's sink kept
// awake, raw-file helpers, a watcher that stamps when recorded audio arrives, and the loop that
// measures once on each server.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/virtual_audio_fifo.h"
#include "sdk/audio/converter_engine.h"
#include "sdk/audio/vad_device.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/pipewire_server.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait_for.h"

namespace vader::bench {

constexpr int kRecordRate = 16000;

using Clock = std::chrono::steady_clock;

enum class Server { PulseAudio, PipeWire };
// "pulseaudio" or "pipewire", for figure names.
inline const char* ServerName(Server server) { return server == Server::PulseAudio ? "pulseaudio" : "pipewire"; }

class PulseBench {
 public:
  explicit PulseBench(Server server = Server::PulseAudio) {
    if (server == Server::PulseAudio) {
      if (test::PulseDaemon::ProgramPath().empty()) {
        error_ = "pulseaudio is not installed (scripts/setup installs it)";
        return;
      }
      daemon_ = std::make_unique<test::PulseDaemon>();
      if (!daemon_->Running()) {
        error_ = "the private sound server did not start: " + daemon_->Error();
        return;
      }
    } else {
      if (!test::PipeWireServer::Installed()) {
        error_ = "pipewire-pulse is not installed (scripts/setup installs it)";
        return;
      }
      pipewire_ = std::make_unique<test::PipeWireServer>();
      if (!pipewire_->Running()) {
        error_ = "the private PipeWire server did not start: " + pipewire_->Error();
        return;
      }
    }
    env_.push_back(std::make_unique<test::ScopedEnv>("PULSE_SERVER", ServerAddress()));
    env_.push_back(std::make_unique<test::ScopedEnv>("HOME", HomeDir().string()));
    env_.push_back(std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", RuntimeDir().string()));
    const auto vadDir = Dir() / "vad";
    std::filesystem::create_directories(vadDir);
    ::chmod(vadDir.c_str(), 0700);
    env_.push_back(std::make_unique<test::ScopedEnv>("VADER_VAD_DIR", vadDir.string()));
    if (!OpenVadDevice(VadDeviceHandle(), platform::DefaultPulseConnector()) ||
        !JackInDevice(VadDeviceHandle(), true, true) ||
        !JackInDevice(VadDeviceHandle(), true, false)) {
      error_ = "the virtual device could not be plugged in";
      return;
    }
    vadOpen_ = true;
    models_ = Dir() / "models";
    std::filesystem::create_directories(models_);
    try {
      test::WriteConverter(models_ / "flip.hdf5", {.model = "vc_delay_flip"});
    } catch (const std::exception& ex) {
      error_ = std::string(ex.what()) + " (scripts/bench and ctest generate the fixtures)";
      return;
    }
    // The test daemon's headset is a null sink; idle, it renders two seconds ahead, and a
    // stream that starts then waits out the rest of that block (1-2 s) before its next
    // request. A silent stream of low latency keeps it rendering in small blocks, as a real
    // sound card does; the block it was in must have run out first. (PipeWire's null sinks
    // follow its graph's clock.)
    if (!daemon_) return;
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

  // The server's address, folders and clients, whichever server it is.
  std::string ServerAddress() const { return daemon_ ? daemon_->ServerAddress() : pipewire_->ServerAddress(); }
  std::filesystem::path Dir() const { return daemon_ ? daemon_->Dir() : pipewire_->Dir(); }
  std::filesystem::path HomeDir() const { return daemon_ ? daemon_->HomeDir() : pipewire_->HomeDir(); }
  std::filesystem::path RuntimeDir() const { return daemon_ ? daemon_->RuntimeDir() : pipewire_->RuntimeDir(); }
  platform::RunResult RunClient(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return daemon_ ? daemon_->RunClient(argv, timeout) : pipewire_->RunClient(argv, timeout);
  }
  std::optional<platform::Process> StartClient(const std::vector<std::string>& argv) const {
    return daemon_ ? daemon_->StartClient(argv) : pipewire_->StartClient(argv);
  }

  // A pipeline on the test model: the microphone one reads `device`, the speaker one plays to it.
  std::unique_ptr<ConverterEngine> Pipeline(bool isMic, const std::string& device, bool converted) {
    auto e = std::make_unique<ConverterEngine>(isMic, platform::DefaultPulseConnector(), nullptr);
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
    return StartClient({"parec", "-d", device, "--raw", "--format=s16le",
                                 "--rate=" + std::to_string(kRecordRate), "--channels=1", "--latency-msec=10",
                                 file.string()});
  }

 private:
  long SinkLatencyUs(const std::string& sink) {
    std::istringstream lines(RunClient({"pactl", "list", "sinks"}).output);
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
  std::unique_ptr<test::PipeWireServer> pipewire_;
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  bool vadOpen_ = false;
  std::filesystem::path models_;
  std::optional<platform::Process> keepAwake_;
};

// Runs `measure` on each server in turn (PulseAudio, then PipeWire), on a PulseBench of its own;
// `measure` reports its figures and answers false when it could not measure. A server that does
// not come up is named on stderr and the other still runs. The program's exit code: 0 when
// every server measured.
inline int ForEachServer(const std::function<bool(PulseBench& bench, const std::string& server)>& measure) {
  int rc = 0;
  for (const auto server : {Server::PulseAudio, Server::PipeWire}) {
    const std::string name = ServerName(server);
    PulseBench bench(server);
    if (!bench.Error().empty()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), bench.Error().c_str());
      rc = 1;
      continue;
    }
    if (!measure(bench, name)) rc = 1;
  }
  return rc;
}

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

// Stamps the growth of files: when each byte count was first seen.
class Watcher {
 public:
  explicit Watcher(std::vector<std::filesystem::path> files) : files_(std::move(files)), marks_(files_.size()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto now = Clock::now();
        for (size_t f = 0; f < files_.size(); ++f) {
          std::error_code ec;
          const auto size = std::filesystem::file_size(files_[f], ec);
          std::lock_guard lock(mutex_);
          if (!ec && (marks_[f].empty() || size > marks_[f].back().first)) marks_[f].push_back({size, now});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling resolution
      }
    });
  }
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }
  // When the sample at `index` (16-bit mono) reached file f: its chunk's arrival. (A source
  // that delivers in bursts, as the virtual microphone does with whole conversion frames,
  // has its samples when the burst comes, not earlier.)
  std::optional<Clock::time_point> TimeOf(size_t f, size_t index) {
    std::lock_guard lock(mutex_);
    const uintmax_t byte = (index + 1) * 2;
    for (const auto& [size, when] : marks_[f]) {
      if (size >= byte) return when;
    }
    return std::nullopt;
  }
  // The sample index that reached file f at `when` (the last one by then).
  size_t IndexAt(size_t f, Clock::time_point when) {
    std::lock_guard lock(mutex_);
    size_t index = 0;
    for (const auto& [size, at] : marks_[f]) {
      if (at > when) break;
      index = size / 2;
    }
    return index;
  }
  // Every growth of file f seen so far: the byte count and when it was first seen.
  std::vector<std::pair<uintmax_t, Clock::time_point>> Stamps(size_t f) {
    std::lock_guard lock(mutex_);
    return marks_[f];
  }

 private:
  std::vector<std::filesystem::path> files_;
  std::vector<std::vector<std::pair<uintmax_t, Clock::time_point>>> marks_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The delay of each impulse (a peak of at least 0.4) that the input recording (file 0 of
// `watch`) holds from sample `from` on, to its largest sample in the output recording (file 1)
// within 600 ms, in samples at kRecordRate: the arrival of each one's chunk, so both
// recorders' bias cancels out. The search ends 20 ms before the next impulse reached the
// input, so an impulse lost on the way is left out (fewer lags), never matched with the next
// one. Impulses must be 100 ms apart or more.
inline std::vector<double> ImpulseLags(const std::vector<float>& in, const std::vector<float>& out, Watcher& watch,
                                       size_t from) {
  using std::chrono::milliseconds;
  std::vector<Clock::time_point> arrivals;
  for (size_t i = from; i < in.size();) {
    if (std::fabs(in[i]) < 0.4f) {
      ++i;
      continue;
    }
    size_t peak = i;
    for (size_t j = i; j < std::min(in.size(), i + 160); ++j) {
      if (std::fabs(in[j]) > std::fabs(in[peak])) peak = j;
    }
    i += kRecordRate / 10;
    if (const auto tin = watch.TimeOf(0, peak)) arrivals.push_back(*tin);
  }
  std::vector<double> lags;
  for (size_t k = 0; k < arrivals.size(); ++k) {
    const auto tin = arrivals[k];
    auto until = tin + milliseconds(600);
    if (k + 1 < arrivals.size()) until = std::min(until, arrivals[k + 1] - milliseconds(20));
    const size_t first = watch.IndexAt(1, tin - milliseconds(20));
    const size_t last = std::min(out.size(), watch.IndexAt(1, until));
    size_t best = first;
    for (size_t j = first; j < last; ++j) {
      if (std::fabs(out[j]) > std::fabs(out[best])) best = j;
    }
    if (best >= out.size() || std::fabs(out[best]) < 0.1f) continue;
    const auto tout = watch.TimeOf(1, best);
    if (!tout) continue;
    lags.push_back(std::chrono::duration<double>(*tout - tin).count() * kRecordRate);
  }
  return lags;
}

}  // namespace vader::bench
