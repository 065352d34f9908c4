#include "platform/virtual_audio_fifo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/locations.h"
#include "platform/pulse_client.h"

namespace vader::platform {
namespace fs = std::filesystem;

namespace {

// A write that reports a vanished reader as EPIPE instead of killing the process, without
// touching the process-wide signal disposition. The writer thread keeps SIGPIPE blocked from
// its first write on, so a good write makes no signal calls; after a write that met no reader,
// the signal it raised is taken back so none is left pending.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  thread_local bool pipeBlocked = false;
  if (!pipeBlocked) {
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    pipeBlocked = true;
  }
  const ssize_t written = ::write(fd, data, size);
  if (written < 0 && errno == EPIPE) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    errno = EPIPE;
  }
  return written;
}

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
    CloseEndpoint(true);
    CloseEndpoint(false);
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Closes one endpoint's FIFO under its lock; the next request opens it afresh.
  void CloseEndpoint(bool capture) {
    std::lock_guard lock(capture ? micMutex_ : speakerMutex_);
    CloseFd(capture ? micFd_ : speakerFd_);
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
    if (SpeakerFifoReplaced()) CloseFd(speakerFd_);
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

  bool SpeakerFifoReplaced() const {
    struct stat st {};
    if (::stat(speakerPath_.c_str(), &st) != 0) return true;
    return st.st_dev != speakerDev_ || st.st_ino != speakerIno_;
  }

  bool MicWrite(const void* in, uint32_t inSize, int* err) {
    if (in == nullptr || inSize % 4 != 0) {
      *err = EINVAL;
      return false;
    }
    std::lock_guard lock(micMutex_);
    if (closed_.load()) {
      *err = EBADF;
      return false;
    }
    if (micFd_ < 0) {
      const int fd = OpenFifo(micPath_, O_WRONLY, err);
      if (fd < 0) return false;  // ENOENT: unplugged; ENXIO: nobody reads
      (void)::fcntl(fd, F_SETPIPE_SZ, kVirtualMicPipeBytes);
      micFd_ = fd;
    }
    const ssize_t n = WriteWithoutSigpipe(micFd_, in, inSize);
    if (n == static_cast<ssize_t>(inSize)) return true;
    if (n < 0) {
      *err = errno;
      // The reader went away (endpoint unplugged or replaced): open afresh next time.
      if (*err == EPIPE || *err == EBADF) CloseFd(micFd_);
    } else {
      *err = EAGAIN;  // only part of the block fit
    }
    return false;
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
    if (!existing.empty()) return true;  // already plugged in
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
    // Requests reopen the new FIFO (the speaker drains it first).
    CloseEndpoint(capture);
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
    CloseEndpoint(capture);
    if (!ok) *err = EIO;
    return ok;
  }

  const fs::path micPath_;
  const fs::path speakerPath_;
  std::atomic<bool> closed_{false};
  std::mutex micMutex_;
  int micFd_ = -1;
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
  return std::make_shared<FifoDevice>(dir, connector ? std::move(connector) : DefaultPulseConnector());
}

}  // namespace vader::platform
