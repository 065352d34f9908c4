// A recording application for tests: records from the source named by its argument (or the
// default source with "-") and throws the audio away. SIGUSR1 pauses (corks) the stream,
// SIGUSR2 resumes it, SIGTERM or SIGINT ends the program. Prints "ready" once recording.
// With two more arguments it keeps what it records, as a call application's microphone input
// would see it: the audio (16 kHz s16le stereo) into the first file, and for every read the
// arrival time (CLOCK_MONOTONIC, ns) and the byte count so far into the second, one line
// each. It asks for 10 ms fragments, so every arrival is stamped within about 10 ms.
#include <pulse/context.h>
#include <pulse/mainloop-signal.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <time.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

pa_stream* stream = nullptr;
const char* device = nullptr;
int status = 0;
FILE* audioFile = nullptr;
FILE* stampFile = nullptr;
uint64_t bytesSoFar = 0;

constexpr uint32_t kRate = 16000;
constexpr uint32_t kFrameBytes = 4;
constexpr uint32_t kFragmentBytes = kRate / 100 * kFrameBytes;  // 10 ms

void Keep(const void* data, size_t size) {
  if (audioFile == nullptr) return;
  if (data != nullptr) {
    std::fwrite(data, 1, size, audioFile);
  } else {  // a hole in the stream: silence of its length
    const std::vector<char> zeros(size, 0);
    std::fwrite(zeros.data(), 1, size, audioFile);
  }
  std::fflush(audioFile);
  bytesSoFar += size;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stampFile, "%lld %llu\n",
               static_cast<long long>(now.tv_sec) * 1000000000LL + static_cast<long long>(now.tv_nsec),
               static_cast<unsigned long long>(bytesSoFar));
  std::fflush(stampFile);
}

void OnRead(pa_stream* s, size_t, void*) {
  const void* data = nullptr;
  size_t size = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &size) == 0) {
    if (size == 0) break;
    Keep(data, size);
    pa_stream_drop(s);
  }
}

void OnStreamState(pa_stream* s, void* userdata) {
  auto* api = static_cast<pa_mainloop_api*>(userdata);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      std::printf("ready\n");
      std::fflush(stdout);
      break;
    case PA_STREAM_FAILED:
      std::fprintf(stderr, "stream failed\n");
      status = 1;
      api->quit(api, 1);
      break;
    default:
      break;
  }
}

void OnContextState(pa_context* c, void* userdata) {
  auto* api = static_cast<pa_mainloop_api*>(userdata);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
      const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
      stream = pa_stream_new(c, "test recording", &spec, nullptr);
      pa_stream_set_state_callback(stream, OnStreamState, api);
      pa_stream_set_read_callback(stream, OnRead, nullptr);
      const pa_buffer_attr attr{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, kFragmentBytes};
      const bool keeping = audioFile != nullptr;
      if (pa_stream_connect_record(stream, device, keeping ? &attr : nullptr,
                                   keeping ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_NOFLAGS) < 0) {
        status = 1;
        api->quit(api, 1);
      }
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      status = 1;
      api->quit(api, 1);
      break;
    default:
      break;
  }
}

void OnSignal(pa_mainloop_api* api, pa_signal_event*, int sig, void*) {
  if (sig == SIGUSR1 || sig == SIGUSR2) {
    if (stream != nullptr) {
      if (pa_operation* op = pa_stream_cork(stream, sig == SIGUSR1 ? 1 : 0, nullptr, nullptr)) {
        pa_operation_unref(op);
      }
    }
    return;
  }
  api->quit(api, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s <source>|- [<audio file> <stamp file>]\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "-") != 0) device = argv[1];
  if (argc == 4) {
    audioFile = std::fopen(argv[2], "wb");
    stampFile = std::fopen(argv[3], "w");
    if (audioFile == nullptr || stampFile == nullptr) {
      std::perror("fopen");
      return 1;
    }
  }
  pa_mainloop* loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_signal_init(api);
  for (const int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) pa_signal_new(sig, OnSignal, nullptr);
  pa_context* context = pa_context_new(api, "vader test recorder");
  pa_context_set_state_callback(context, OnContextState, api);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  int ret = 0;
  pa_mainloop_run(loop, &ret);
  if (stream != nullptr) {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_signal_done();
  pa_mainloop_free(loop);
  if (audioFile != nullptr) std::fclose(audioFile);
  if (stampFile != nullptr) std::fclose(stampFile);
  return status;
}
