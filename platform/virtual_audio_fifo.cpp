#include "platform/virtual_audio_fifo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/locations.h"
#include "platform/pulse_client.h"
#include "platform/thread_priority.h"

namespace vader::platform {
namespace fs = std::filesystem;

namespace {

// Opens `path` (non-blocking, close-on-exec) and checks that it is a FIFO; -1 with *err set
// otherwise (ENODEV: something else is there). `st`, when given, receives what fstat says.
int OpenFifo(const fs::path& path, int flags, int* err, struct stat* st = nullptr) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat own {};
  if (st == nullptr) st = &own;
  if (::fstat(fd, st) != 0 || !S_ISFIFO(st->st_mode)) {
    ::close(fd);
    *err = ENODEV;
    return -1;
  }
  return fd;
}

// The module argument that creates one endpoint, or "" when the path cannot be passed safely.
std::string EndpointModuleArgument(bool capture, const fs::path& fifo) {
  const auto file = QuotePulseModuleValue(fifo.string());
  if (!file) return "";
  const std::string format = " format=s16le rate=" + std::to_string(kVadSampleRate) +
                             " channels=" + std::to_string(kVadChannels);
  if (capture) {
    return std::string("source_name=") + kVirtualMicSourceName + " file=" + *file + format +
           " source_properties='device.description=\"" + kVirtualMicDescription + "\"'";
  }
  return std::string("sink_name=") + kVirtualSpeakerSinkName + " file=" + *file + format +
         " use_system_clock_for_timing=yes" +
         " sink_properties='device.description=\"" + kVirtualSpeakerDescription + "\"'";
}

// A mutex with priority inheritance. The microphone's clock thread runs at real-time
// priority and shares the buffer with writers at normal priority: a writer preempted while it
// holds the lock is raised until it lets go, instead of holding the clock up for as long as
// a loaded machine keeps it waiting (every recorder would hear that as a gap).
class PriorityInheritanceMutex {
 public:
  PriorityInheritanceMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~PriorityInheritanceMutex() { pthread_mutex_destroy(&mutex_); }
  PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
  PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace

// ---- VirtualMicBuffer ----

VirtualMicBuffer::VirtualMicBuffer() : ring_(kCapacityFrames * kFrameBytes) {}

void VirtualMicBuffer::Clear() {
  read_ = count_ = starved_ = windowTicks_ = windowLowest_ = 0;
}

void VirtualMicBuffer::Discard(size_t frames) {
  frames = std::min(frames, count_);
  read_ = (read_ + frames) % kCapacityFrames;
  count_ -= frames;
  dropped_ += frames;
}

void VirtualMicBuffer::Push(const unsigned char* data, size_t frames) {
  if (frames > kCapacityFrames) {  // only the newest fit
    dropped_ += frames - kCapacityFrames;
    data += (frames - kCapacityFrames) * kFrameBytes;
    frames = kCapacityFrames;
  }
  if (count_ + frames > kCapacityFrames) Discard(count_ + frames - kCapacityFrames);
  const size_t write = (read_ + count_) % kCapacityFrames;
  const size_t first = std::min(frames, kCapacityFrames - write);
  std::memcpy(ring_.data() + write * kFrameBytes, data, first * kFrameBytes);
  std::memcpy(ring_.data(), data + first * kFrameBytes, (frames - first) * kFrameBytes);
  count_ += frames;
}

VirtualMicBuffer::Tick VirtualMicBuffer::NextTick(unsigned char* out, size_t fifoFrames) {
  Tick tick;
  // A reader that stopped reading keeps only the newest audio in the FIFO.
  if (fifoFrames + kTickFrames > kFifoLimitFrames) {
    tick.drainFrames = fifoFrames + kTickFrames - kFifoLimitFrames;
    fifoFrames -= tick.drainFrames;
    unread_ += tick.drainFrames;
  }
  // Backlog: the level never went below the limit during a whole window. The oldest audio
  // is in the FIFO, so the cut starts there.
  const size_t level = fifoFrames + count_;
  windowLowest_ = windowTicks_ == 0 ? level : std::min(windowLowest_, level);
  if (++windowTicks_ >= kWindowTicks) {
    if (windowLowest_ > kBacklogLimitFrames) {
      size_t cut = windowLowest_ - kKeepFrames;
      const size_t fromFifo = std::min(cut, fifoFrames);
      tick.drainFrames += fromFifo;
      dropped_ += fromFifo;
      cut -= fromFifo;
      Discard(cut);
    }
    windowTicks_ = 0;
  }
  const size_t bytes = kTickFrames * kFrameBytes;
  if (count_ >= kTickFrames) {
    const size_t first = std::min(kTickFrames, kCapacityFrames - read_);
    std::memcpy(out, ring_.data() + read_ * kFrameBytes, first * kFrameBytes);
    std::memcpy(out + first * kFrameBytes, ring_.data(), (kTickFrames - first) * kFrameBytes);
    read_ = (read_ + kTickFrames) % kCapacityFrames;
    count_ -= kTickFrames;
    starved_ = 0;
    return tick;
  }
  std::memset(out, 0, bytes);
  tick.silence = true;
  ++silentTicks_;
  if (count_ > 0 && ++starved_ >= kStaleTicks) {
    read_ = count_ = starved_ = 0;  // a leftover, not a loss: not counted
  }
  return tick;
}

namespace {

class FifoDevice final : public VadTransport {
 public:
  FifoDevice(const fs::path& dir, PulseConnector connector)
      : micPath_(dir / kVirtualMicFifoName),
        speakerPath_(dir / kVirtualSpeakerFifoName),
        connector_(std::move(connector)) {}

  ~FifoDevice() override { Close(); }

  bool Ioctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
             uint32_t* bytesReturned, int* error) override {
    uint32_t returned = 0;
    int err = 0;
    bool ok = false;
    if (closed_.load()) {
      err = EBADF;
    } else {
      switch (code) {
        case kVadSpeakerRead:
          ok = SpeakerRead(out, outSize, &returned, &err);
          break;
        case kVadMicWrite:
          ok = MicWrite(in, inSize, &err);
          break;
        case kVadRenderJack:
        case kVadCaptureJack:
          ok = Jack(code == kVadCaptureJack, in, inSize, out, outSize, &returned, &err);
          break;
        default:
          err = EINVAL;
          break;
      }
    }
    if (bytesReturned != nullptr) *bytesReturned = ok ? returned : 0;
    if (error != nullptr) *error = ok ? 0 : err;
    return ok;
  }

  void Close() override {
    closed_.store(true);
    StopMicClock();
    CloseSpeaker();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kTick = std::chrono::milliseconds(kVirtualMicTickMs);
  // A clock thread held up longer than this (a suspended machine, a stopped process) starts
  // afresh instead of writing the whole missed time at once: 200 ms of catch-up is what a
  // loaded machine needs, more would only be a burst of stale silence.
  static constexpr int64_t kMaxCatchUpTicks = 20;
  // How often the clock looks whether its FIFO was replaced behind its back (another process
  // plugged the endpoint out and in): every 500 ms.
  static constexpr int64_t kReplacedCheckTicks = 50;

  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Closes the speaker's FIFO under its lock; the next read opens it afresh.
  void CloseSpeaker() {
    std::lock_guard lock(speakerMutex_);
    CloseFd(speakerFd_);
  }

  // Speaker read: header +4N with the frames when that much audio waits in the FIFO, else
  // header -available and no frames. An unplugged speaker answers as silence would: "none yet".
  bool SpeakerRead(void* out, uint32_t outSize, uint32_t* returned, int* err) {
    if (out == nullptr || outSize < 4 || (outSize - 4) % 4 != 0) {
      *err = EINVAL;
      return false;
    }
    const uint32_t want = outSize - 4;
    auto* bytes = static_cast<unsigned char*>(out);
    std::lock_guard lock(speakerMutex_);
    // Checked again under the lock: a request racing Close must not reopen the FIFO.
    if (closed_.load()) {
      *err = EBADF;
      return false;
    }
    if (speakerFd_ < 0 && !OpenSpeaker(err)) {
      if (*err != ENOENT) return false;
      const int32_t header = 0;
      std::memcpy(bytes, &header, 4);
      *returned = 4;
      return true;
    }
    int available = 0;
    if (::ioctl(speakerFd_, FIONREAD, &available) < 0) {
      *err = errno;
      CloseFd(speakerFd_);
      return false;
    }
    if (static_cast<uint32_t>(available) >= want) {
      uint32_t got = 0;
      while (got < want) {
        const ssize_t n = ::read(speakerFd_, bytes + 4 + got, want - got);
        if (n > 0) {
          got += static_cast<uint32_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          *err = n == 0 ? EIO : errno;
          CloseFd(speakerFd_);
          return false;
        }
      }
      const auto header = static_cast<int32_t>(want);
      std::memcpy(bytes, &header, 4);
      *returned = outSize;
      return true;
    }
    // Little audio: the endpoint may have been unplugged (or replaced) behind our back.
    if (FifoReplaced(speakerPath_, speakerDev_, speakerIno_)) CloseFd(speakerFd_);
    const int32_t header = -available;
    std::memcpy(bytes, &header, 4);
    *returned = 4;
    return true;
  }

  bool OpenSpeaker(int* err) {
    struct stat st {};
    const int fd = OpenFifo(speakerPath_, O_RDONLY, err, &st);
    if (fd < 0) return false;
    // Whatever is already there is stale. The pipe can only shrink once it is (nearly) empty,
    // so drain, shrink, and drain what came in meanwhile.
    std::vector<unsigned char> scratch(4096);
    while (::read(fd, scratch.data(), scratch.size()) > 0) {
    }
    (void)::fcntl(fd, F_SETPIPE_SZ, kVirtualSpeakerPipeBytes);  // best effort
    while (::read(fd, scratch.data(), scratch.size()) > 0) {
    }
    speakerDev_ = st.st_dev;
    speakerIno_ = st.st_ino;
    speakerFd_ = fd;
    return true;
  }

  // Microphone write: queued for the clock thread, which passes it to the FIFO in time. An
  // endpoint that is not plugged in (no clock runs) refuses with ENOENT.
  bool MicWrite(const void* in, uint32_t inSize, int* err) {
    if (in == nullptr || inSize % VirtualMicBuffer::kFrameBytes != 0) {
      *err = EINVAL;
      return false;
    }
    const auto* frames = static_cast<const unsigned char*>(in);
    const size_t count = inSize / VirtualMicBuffer::kFrameBytes;
    std::lock_guard lock(micMutex_);
    if (closed_.load()) {
      *err = EBADF;
      return false;
    }
    if (!micClockRunning_) {
      *err = ENOENT;
      return false;
    }
    micBuffer_.Push(frames, count);
    return true;
  }

  // Starts the clock thread when it is not running. Never called under micMutex_.
  void StartMicClock() {
    std::lock_guard clockLock(micClockMutex_);
    if (closed_.load() || micClock_.joinable()) return;
    {
      std::lock_guard lock(micMutex_);
      micBuffer_.Clear();
      micClockRunning_ = true;
    }
    try {
      micClock_ = std::thread(&FifoDevice::RunMicClock, this);
    } catch (const std::system_error& e) {
      spdlog::error("VirtualAudio: the virtual microphone's clock thread could not start: {}", e.what());
      std::lock_guard lock(micMutex_);
      micClockRunning_ = false;
    }
  }

  // Stops and joins the clock thread; queued audio is dropped. Never called under micMutex_.
  void StopMicClock() {
    std::lock_guard clockLock(micClockMutex_);
    {
      std::lock_guard lock(micMutex_);
      micClockRunning_ = false;
    }
    micWake_.notify_all();
    if (micClock_.joinable()) micClock_.join();
  }

  // The virtual microphone's clock: one tick of audio or silence into the FIFO every
  // kVirtualMicTickMs, on the steady clock, from plug-in to plug-out.
  void RunMicClock() {
    pthread_setname_np(pthread_self(), "VadMicClock");
    // A late tick is heard as a gap by every recorder, so the clock runs above normal
    // threads where the system allows it; it does next to nothing each time.
    const ThreadPriority priority = RaiseCurrentThreadToTimeCritical();
    spdlog::info("VirtualAudio: virtual microphone clock started with {} priority", ThreadPriorityName(priority));
    std::vector<unsigned char> tick(VirtualMicBuffer::kTickFrames * VirtualMicBuffer::kFrameBytes);
    std::vector<unsigned char> scratch(VirtualMicBuffer::kFifoLimitFrames * VirtualMicBuffer::kFrameBytes);
    int fd = -1;
    dev_t fifoDev = 0;
    ino_t fifoIno = 0;
    bool dropLogged = false;
    uint64_t failedWrites = 0;
    const Clock::time_point start = Clock::now();
    int64_t ticksDone = 0;
    std::unique_lock lock(micMutex_);
    while (micClockRunning_) {
      micWake_.wait_until(lock, start + kTick * (ticksDone + 1), [&] { return !micClockRunning_; });
      if (!micClockRunning_) break;
      lock.unlock();  // the FIFO is the clock's own: no lock around its system calls
      const int64_t due = (Clock::now() - start) / kTick;
      if (due - ticksDone > kMaxCatchUpTicks) ticksDone = due - 1;
      for (; ticksDone < due; ++ticksDone) {
        if (fd >= 0 && ticksDone % kReplacedCheckTicks == 0 && FifoReplaced(micPath_, fifoDev, fifoIno)) CloseFd(fd);
        if (fd < 0) fd = OpenMicFifo(&fifoDev, &fifoIno);
        int unread = 0;
        if (fd >= 0 && ::ioctl(fd, FIONREAD, &unread) < 0) unread = 0;
        lock.lock();
        const uint64_t droppedBefore = micBuffer_.DroppedFrames();
        const VirtualMicBuffer::Tick next =
            micBuffer_.NextTick(tick.data(), static_cast<size_t>(unread) / VirtualMicBuffer::kFrameBytes);
        const uint64_t dropped = micBuffer_.DroppedFrames() - droppedBefore;
        lock.unlock();
        if (dropped > 0 && !dropLogged) {
          dropLogged = true;
          spdlog::warn("VirtualAudio: the virtual microphone fell {} ms behind; audio queued beyond {} ms is dropped",
                       dropped * 1000 / kVadSampleRate, VirtualMicBuffer::kBacklogLimitFrames * 1000 / kVadSampleRate);
        }
        if (fd >= 0) {
          // Oldest first: reading from the FIFO's front takes what its reader would have
          // taken next. Whole frames only (every party reads and writes whole frames, so what
          // waits is whole frames too), so the reader's frame alignment stays.
          for (size_t left = next.drainFrames * VirtualMicBuffer::kFrameBytes; left > 0;) {
            const ssize_t n = ::read(fd, scratch.data(), std::min(left, scratch.size()));
            if (n <= 0) break;
            left -= std::min(left, static_cast<size_t>(n));
          }
          // A tick (640 bytes) is below PIPE_BUF: it goes in whole or not at all.
          if (::write(fd, tick.data(), tick.size()) != static_cast<ssize_t>(tick.size())) ++failedWrites;
        }
      }
      lock.lock();
    }
    const uint64_t silentMs = micBuffer_.SilentTicks() * kVirtualMicTickMs;
    const uint64_t droppedMs = micBuffer_.DroppedFrames() * 1000 / kVadSampleRate;
    const uint64_t unreadMs = micBuffer_.UnreadFrames() * 1000 / kVadSampleRate;
    lock.unlock();
    CloseFd(fd);
    spdlog::info(
        "VirtualAudio: virtual microphone clock stopped. Stats: silence:{}ms dropped:{}ms unread:{}ms failedWrites:{}",
        silentMs, droppedMs, unreadMs, failedWrites);
  }

  // The microphone FIFO, open for writing and reading: reading lets the clock drop a backlog
  // from the front, and as a reader of its own the FIFO never refuses a write for want of
  // one. -1 while the endpoint is not there.
  int OpenMicFifo(dev_t* dev, ino_t* ino) {
    int err = 0;
    struct stat st {};
    const int fd = OpenFifo(micPath_, O_RDWR, &err, &st);
    if (fd < 0) return -1;
    (void)::fcntl(fd, F_SETPIPE_SZ, kVirtualMicPipeBytes);  // best effort
    *dev = st.st_dev;
    *ino = st.st_ino;
    return fd;
  }

  static bool FifoReplaced(const fs::path& path, dev_t dev, ino_t ino) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    return st.st_dev != dev || st.st_ino != ino;
  }

  bool Jack(bool capture, const void* in, uint32_t inSize, void* out, uint32_t outSize,
            uint32_t* returned, int* err) {
    if (in == nullptr || inSize < 4) {
      *err = EINVAL;
      return false;
    }
    int32_t on = 0;
    std::memcpy(&on, in, 4);
    std::lock_guard lock(jackMutex_);
    const bool ok = on != 0 ? PlugIn(capture, err) : Unplug(capture, err);
    if (!ok) return false;
    if (out != nullptr && outSize >= 4) {
      const int32_t answer = 0;
      std::memcpy(out, &answer, 4);
      *returned = 4;
    }
    return true;
  }

  // The module that owns the endpoint, when it is plugged in.
  static std::optional<std::vector<uint32_t>> EndpointModules(IPulseClient& client, bool capture) {
    auto devices = capture ? client.ListSources() : client.ListSinks();
    if (!devices) return std::nullopt;
    const char* name = capture ? kVirtualMicSourceName : kVirtualSpeakerSinkName;
    std::vector<uint32_t> modules;
    for (const auto& d : *devices) {
      if (d.name == name && d.ownerModule != UINT32_MAX) modules.push_back(d.ownerModule);
    }
    return modules;
  }

  // A connection to the sound server and the modules behind one endpoint; null (with the
  // reason logged and `err` set) when either cannot be had.
  std::unique_ptr<IPulseClient> ConnectAndFindEndpoints(bool capture, std::vector<uint32_t>& modules, int* err) {
    std::string why;
    auto client = connector_("Vader virtual audio", &why);
    if (!client) {
      spdlog::error("VirtualAudio: sound server unreachable: {}", why);
      *err = ECONNREFUSED;
      return nullptr;
    }
    auto found = EndpointModules(*client, capture);
    if (!found) {
      spdlog::error("VirtualAudio: {}", client->LastError());
      *err = EIO;
      return nullptr;
    }
    modules = std::move(*found);
    return client;
  }

  bool PlugIn(bool capture, int* err) {
    const fs::path& fifo = capture ? micPath_ : speakerPath_;
    const std::string argument = EndpointModuleArgument(capture, fifo);
    if (argument.empty()) {
      spdlog::error("VirtualAudio: unusable device path {}", fifo.string());
      *err = EINVAL;
      return false;
    }
    std::vector<uint32_t> existing;
    auto client = ConnectAndFindEndpoints(capture, existing, err);
    if (!client) return false;
    if (!existing.empty()) {  // already plugged in
      if (capture) StartMicClock();
      return true;
    }
    // The module makes its own FIFO and refuses a path that exists: a FIFO left behind by a
    // server that died goes; anything else is not ours to remove.
    struct stat st {};
    if (::lstat(fifo.c_str(), &st) == 0) {
      if (!S_ISFIFO(st.st_mode)) {
        spdlog::error("VirtualAudio: {} exists and is no FIFO", fifo.string());
        *err = EEXIST;
        return false;
      }
      ::unlink(fifo.c_str());
    }
    const char* module = capture ? "module-pipe-source" : "module-pipe-sink";
    if (!client->LoadModule(module, argument)) {
      spdlog::error("VirtualAudio: {}", client->LastError());
      *err = EIO;
      return false;
    }
    // The server creates the FIFO open to everyone; only this user may feed or tap it.
    (void)::chmod(fifo.c_str(), S_IRUSR | S_IWUSR);
    // The new FIFO is opened afresh: the speaker's next read drains it first, the
    // microphone's clock starts on it (a clock left on an old FIFO stops first).
    if (capture) {
      StopMicClock();
      StartMicClock();
    } else {
      CloseSpeaker();
    }
    return true;
  }

  bool Unplug(bool capture, int* err) {
    std::vector<uint32_t> modules;
    auto client = ConnectAndFindEndpoints(capture, modules, err);
    if (!client) return false;
    bool ok = true;
    for (const uint32_t index : modules) {
      if (!client->UnloadModule(index)) {
        spdlog::error("VirtualAudio: {}", client->LastError());
        ok = false;
      }
    }
    if (!capture) {
      CloseSpeaker();
    } else if (ok) {
      StopMicClock();  // an endpoint that is still there keeps its clock
    }
    if (!ok) *err = EIO;
    return ok;
  }

  const fs::path micPath_;
  const fs::path speakerPath_;
  std::atomic<bool> closed_{false};
  // micClockMutex_ serialises starting and stopping the clock thread (it is never taken under
  // micMutex_, which the thread takes every tick). micMutex_ guards the buffer and the
  // running flag.
  std::mutex micClockMutex_;
  std::thread micClock_;
  PriorityInheritanceMutex micMutex_;
  std::condition_variable_any micWake_;
  bool micClockRunning_ = false;
  VirtualMicBuffer micBuffer_;
  std::mutex speakerMutex_;
  int speakerFd_ = -1;
  dev_t speakerDev_ = 0;
  ino_t speakerIno_ = 0;
  std::mutex jackMutex_;
  const PulseConnector connector_;
};

}  // namespace

VadTransportPtr OpenVirtualAudioFifoDevice(const fs::path& dir, int* error,
                                           PulseConnector connector) {
  if (!connector) {
    if (error != nullptr) *error = EINVAL;
    return nullptr;
  }
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) {
    if (error != nullptr) *error = dir.empty() ? ENOENT : errno;
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (error != nullptr) *error = ENOTDIR;
    return nullptr;
  }
  if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    if (error != nullptr) *error = errno;
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  return std::make_shared<FifoDevice>(dir, std::move(connector));
}

}  // namespace vader::platform
