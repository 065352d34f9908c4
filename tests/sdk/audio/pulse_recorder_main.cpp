// A recording application for tests: records from the source named by its argument (or the
// default source with "-") and throws the audio away. SIGUSR1 pauses (corks) the stream,
// SIGUSR2 resumes it, SIGTERM or SIGINT ends the program. Prints "ready" once recording.
#include <pulse/context.h>
#include <pulse/mainloop-signal.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

pa_stream* stream = nullptr;
const char* device = nullptr;
int status = 0;

void OnRead(pa_stream* s, size_t, void*) {
  const void* data = nullptr;
  size_t size = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &size) == 0) {
    if (size == 0) break;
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
      const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 2};
      stream = pa_stream_new(c, "test recording", &spec, nullptr);
      pa_stream_set_state_callback(stream, OnStreamState, api);
      pa_stream_set_read_callback(stream, OnRead, nullptr);
      if (pa_stream_connect_record(stream, device, nullptr, PA_STREAM_NOFLAGS) < 0) {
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <source>|-\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "-") != 0) device = argv[1];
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
  return status;
}
