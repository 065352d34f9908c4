// Latency of one inter-app message: from IpcPipe::Send in one process to the receiving
// process's handler, against a bare connect-write-close of the same bytes over a Unix socket
// to a bare accept-read loop, measured in the same run. Both processes read the same
// monotonic clock, so each message carries its send time.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "ipc/ipc_pipe.h"
#include "platform/local_socket.h"
#include "platform/locations.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 2000;
// The first 100 samples of each side are left out of the percentiles; 2000 messages leave 1900.
constexpr int kWarmup = 100;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A small message of fixed length whose "t" is the send time.
std::string Message(int64_t t) {
  // Zero padding to 20 digits holds any non-negative int64_t and keeps the length constant: 71
  // characters, which fit the buffer with the terminator.
  char buf[96];
  std::snprintf(buf, sizeof buf, R"({"msgType":203,"body":{"t":%020lld,"isSynthEnabled":true}})",
                static_cast<long long>(t));
  return buf;
}

int64_t SendTime(const std::string& m) {
  const auto p = m.find("\"t\":");
  // The pattern is 4 characters long, so the digits start at p + 4; atoll skips no padding
  // specially, it reads the zeros as decimal and stops at the comma.
  return p == std::string::npos ? 0 : std::atoll(m.c_str() + p + 4);
}

// Shared by the listening and the sending side so that both build the same name. len goes with the
// address to bind and connect, since an abstract name is delimited by its length, not by a
// terminator.
sockaddr_un RawAddress(socklen_t& len) {
  sockaddr_un sa{};
  vader::platform::MakeSockaddr(
      vader::platform::LocalSocketAddress::Abstract(vader::platform::SocketNamespace() +
                                                    ".bench-raw"),
      sa, len);
  return sa;
}

// One connection carries one message: closing it is what tells the reader that the message is
// complete.
bool RawSend(const std::string& data) {
  socklen_t len = 0;
  const sockaddr_un sa = RawAddress(len);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0 &&
            ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

// The child's role. The two ways alternate, with a pause after each send, so both sides see
// similar load. A failed send ends the run with 1, which the parent reports.
int RunSender() {
  vader::IpcPipe client(vader::kIpcServerNone);
  for (int i = 0; i < kMessages; ++i) {
    if (!client.Send(vader::kIpcServerMainApp, Message(NowNs()))) return 1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!RawSend(Message(NowNs()))) return 1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  RawSend("quit");
  return 0;
}

struct Latencies {
  std::mutex mutex;
  std::vector<double> micros;
  void Add(int64_t sentNs) {
    // The clock is read before the lock, so waiting for the mutex does not count as latency.
    const double us = static_cast<double>(NowNs() - sentNs) / 1000.0;
    std::lock_guard<std::mutex> lock(mutex);
    micros.push_back(us);
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return micros.size();
  }
};

class Receiver : public vader::IpcPipe {
 public:
  explicit Receiver(Latencies& out) : IpcPipe(vader::kIpcServerMainApp), out_(out) {}
  // Stopped and joined here, while this part of the object still exists, because the handler is an
  // override that writes through out_.
  ~Receiver() override {
    Stop();
    Join();
  }
  void OnPipeDataReceived(std::string message) override { out_.Add(SendTime(message)); }

 private:
  Latencies& out_;
};

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // With 1900 values, q = 0.5 picks index 950; q = 1 would give 1900 and is held to 1899. v must
  // not be empty, which main ensures by its sample check.
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  // The same executable plays both roles: the parent receives and starts itself again with "send".
  if (argc > 1 && std::strcmp(argv[1], "send") == 0) return RunSender();

  ::setenv("VADER_SOCKET_NAMESPACE", ("vader-bench-" + std::to_string(::getpid())).c_str(), 1);
  Latencies ipc, raw;
  // Declared after ipc, so it is destroyed before the samples it writes to.
  Receiver receiver(ipc);
  if (!receiver.Start()) {
    std::fprintf(stderr, "cannot serve the main app's endpoint\n");
    return 1;
  }
  // The baseline's receiving side: a bare blocking accept-read loop.
  socklen_t len = 0;
  const sockaddr_un sa = RawAddress(len);
  // Listening starts before the sender does, so early connections wait in the backlog until the
  // reader accepts them.
  const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 ||
      ::listen(listenFd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "cannot listen for the baseline\n");
    return 1;
  }
  std::thread rawReader([&] {
    std::string m;
    char buf[1024];
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      m.clear();
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) m.append(buf, static_cast<size_t>(n));
      ::close(fd);
      // The only way out of the loop, so each path to the join below needs a "quit" sent first.
      if (m == "quit") return;
      raw.Add(SendTime(m));
    }
  });

  const auto self = vader::platform::ExecutablePath();
  auto sender = vader::platform::Process::Start({self.string(), "send"});
  std::optional<vader::platform::ExitStatus> status;
  if (sender) status = sender->Wait(std::chrono::minutes(2));
  if (!status.has_value() || !status.value().Success()) {
    // Only a sender that started but gave no exit status within two minutes is killed.
    if (sender && !status) sender->Kill(SIGKILL);
    RawSend("quit");  // the sender did not get to it: end the baseline's reader
  }
  rawReader.join();
  ::close(listenFd);
  if (!status || !status->Success()) {
    std::fprintf(stderr, "sender failed\n");
    return 1;
  }
  // The sender's exit does not show that the last messages reached the handler, so they get up to
  // five seconds. The baseline needs no such wait: its reader has been joined.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (ipc.Size() < kMessages && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // No more deliveries while the figures are read.
  receiver.Stop();
  receiver.Join();
  if (ipc.Size() <= kWarmup || raw.Size() <= kWarmup) {
    std::fprintf(stderr, "too few messages arrived\n");
    return 1;
  }
  // Both writing sides have been joined, so the vectors are read without the mutex.
  std::vector<double> a(ipc.micros.begin() + kWarmup, ipc.micros.end());
  std::vector<double> b(raw.micros.begin() + kWarmup, raw.micros.end());
  vader::bench::Report("ipc_send_to_handler_median_us", Percentile(a, 0.5), Percentile(b, 0.5));
  vader::bench::Report("ipc_send_to_handler_p99_us", Percentile(a, 0.99), Percentile(b, 0.99));
  return 0;
}
