// Native API costs against baselines measured in the same run:
//  - host encode + UI decode of an ActivationEventData event, and of a getDevices reply with
//    50 devices, against a plain memcpy of the same byte count (ns per message);
//  - a messenger round trip from this thread to the owner thread and back, against posting a
//    bare task to the same owner thread and waiting for it (ns per round trip).
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "apps/native_api/codec.h"
#include "apps/ui_engine/event_loop_thread.h"
#include "apps/ui_engine/messenger.h"
#include "bench/bench_report.h"

namespace {

using namespace vader_api;

// Keeps the compiler from dropping work whose result is unused.
void Sink(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

void BenchCodec(const std::string& name, const Value& message, int n) {
  const size_t bytes = EncodeMessage(message, kHostPolicy).size();
  const double codec = vader::bench::MicrosPerCall(n, [&](int) {
    const std::vector<uint8_t> wire = EncodeMessage(message, kHostPolicy);
    const Value back = DecodeMessage(wire, kUiPolicy);
    Sink(&back);
  });
  std::vector<uint8_t> src(bytes, 0x5A);
  const double copy = vader::bench::MicrosPerCall(n, [&](int) {
    std::vector<uint8_t> dst(bytes);
    std::memcpy(dst.data(), src.data(), bytes);
    Sink(dst.data());
  });
  vader::bench::Report(name + "_ns_per_message", codec * 1000, copy * 1000);
}

// Waits for one signal from another thread.
class Signal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
    raised_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

void BenchMessenger(int n) {
  vader::ui_engine::EventLoopThread loop;
  vader::ui_engine::Messenger messenger(loop);
  messenger.SetMessageHandler("echo", [](const vader::ui_engine::Bytes& m,
                                         vader::ui_engine::BinaryReply reply) { reply(m); });
  const vader::ui_engine::Bytes message = EncodeMessage(List{true}, kHostPolicy);
  Signal signal;
  const double roundTrip = vader::bench::MicrosPerCall(n, [&](int) {
    messenger.Send("echo", message, [&](vader::ui_engine::Bytes) { signal.Raise(); });
    signal.Wait();
  });
  const double bare = vader::bench::MicrosPerCall(n, [&](int) {
    loop.Post([&] { signal.Raise(); });
    signal.Wait();
  });
  vader::bench::Report("messenger_round_trip_ns", roundTrip * 1000, bare * 1000);
}

}  // namespace

int main() {
  const ActivationEventData activation{
      true, false, false, "Activated", "WORKSTATION-17", "{0.0.1.00000000}.{mic}",
      "{0.0.0.00000000}.{spk}", "agent-4711", "workspace-0815", ProductType::kAT,
      GenderVoiceType::kMasculine, true, true, false, true, true, true, true, false, true,
      false, ProductType::kAT};
  BenchCodec("native_api_activation_event", List{activation}, 200000);

  List devices;
  for (int i = 0; i < 50; ++i) {
    devices.emplace_back(AudioDevice{"{0.0.1.00000000}.{device-" + std::to_string(i) + "}",
                                     "Microphone Array (Device " + std::to_string(i) + ")",
                                     i % 2 ? DeviceType::kRender : DeviceType::kCapture, i == 0});
  }
  BenchCodec("native_api_get_devices_50", List{devices}, 20000);

  BenchMessenger(20000);
  return 0;
}
