#include "platform/pulse_client.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>

#include <algorithm>

namespace vader::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Runs one loop iteration waiting at most until `deadline`; false when the loop failed.
bool IterateUntil(pa_mainloop* loop, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  const int timeoutUs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100000));
  if (pa_mainloop_prepare(loop, timeoutUs) < 0) return false;
  if (pa_mainloop_poll(loop) < 0) return false;
  return pa_mainloop_dispatch(loop) >= 0;
}

struct DeviceListRequest {
  std::vector<PulseDeviceInfo> devices;
  bool done = false;
  bool failed = false;
};

// Ends a list request at its end-of-list call (negative: the server failed it); true when
// `eol` carries no entry.
template <typename Request>
bool ListEnded(Request* req, int eol) {
  if (eol == 0) return false;
  req->failed = eol < 0;
  req->done = true;
  return true;
}

template <typename Info>
PulseDeviceInfo DeviceFrom(const Info* info) {
  PulseDeviceInfo d;
  d.index = info->index;
  d.name = info->name != nullptr ? info->name : "";
  d.description = info->description != nullptr ? info->description : "";
  d.channels = info->sample_spec.channels;
  d.rate = info->sample_spec.rate;
  d.ownerModule = info->owner_module == PA_INVALID_INDEX ? UINT32_MAX : info->owner_module;
  return d;
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* req = static_cast<DeviceListRequest*>(userdata);
  if (ListEnded(req, eol)) return;
  PulseDeviceInfo d = DeviceFrom(info);
  d.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
  req->devices.push_back(std::move(d));
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* req = static_cast<DeviceListRequest*>(userdata);
  if (ListEnded(req, eol)) return;
  req->devices.push_back(DeviceFrom(info));
}

struct ServerInfoRequest {
  PulseServerInfo info;
  bool done = false;
};

void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* req = static_cast<ServerInfoRequest*>(userdata);
  if (info != nullptr) {
    req->info.defaultSinkName = info->default_sink_name != nullptr ? info->default_sink_name : "";
    req->info.defaultSourceName =
        info->default_source_name != nullptr ? info->default_source_name : "";
  }
  req->done = true;
}

struct IndexRequest {
  uint32_t index = PA_INVALID_INDEX;
  bool done = false;
};

void OnIndex(pa_context*, uint32_t idx, void* userdata) {
  auto* req = static_cast<IndexRequest*>(userdata);
  req->index = idx;
  req->done = true;
}

struct SuccessRequest {
  bool success = false;
  bool done = false;
};

void OnSuccess(pa_context*, int success, void* userdata) {
  auto* req = static_cast<SuccessRequest*>(userdata);
  req->success = success != 0;
  req->done = true;
}

std::string ContextError(pa_context* context) {
  return pa_strerror(pa_context_errno(context));
}

}  // namespace

std::unique_ptr<PulseClient> PulseClient::Connect(const std::string& appName,
                                                  std::string* error,
                                                  std::chrono::milliseconds timeout) {
  auto fail = [&](const std::string& text) -> std::unique_ptr<PulseClient> {
    if (error != nullptr) *error = text;
    return nullptr;
  };
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return fail("pa_mainloop_new failed");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, appName.c_str());
  pa_context* context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), appName.c_str(),
                                                     props);
  pa_proplist_free(props);
  if (context == nullptr) {
    pa_mainloop_free(loop);
    return fail("pa_context_new failed");
  }
  // The client owns the loop and context from here; its destructor releases both.
  std::unique_ptr<PulseClient> client(new PulseClient(loop, context, timeout));
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(ContextError(context));
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) return client;
    if (!PA_CONTEXT_IS_GOOD(state)) return fail(ContextError(context));
    if (Clock::now() >= deadline) return fail("timed out connecting to the sound server");
    if (!IterateUntil(loop, deadline)) return fail("main loop failed");
  }
}

PulseClient::PulseClient(pa_mainloop* loop, pa_context* context,
                         std::chrono::milliseconds timeout)
    : loop_(loop), context_(context), timeout_(timeout) {}

PulseClient::~PulseClient() {
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  pa_mainloop_free(loop_);
}

bool PulseClient::Await(pa_operation* op, const bool* done, const char* what) {
  if (op == nullptr) {
    lastError_ = std::string(what) + ": " + ContextError(context_);
    return false;
  }
  const auto deadline = Clock::now() + timeout_;
  bool ok = true;
  while (!*done) {
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      lastError_ = std::string(what) + ": connection lost: " + ContextError(context_);
      ok = false;
      break;
    }
    if (Clock::now() >= deadline) {
      lastError_ = std::string(what) + ": timed out";
      ok = false;
      break;
    }
    if (!IterateUntil(loop_, deadline)) {
      lastError_ = std::string(what) + ": main loop failed";
      ok = false;
      break;
    }
  }
  if (!ok) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

bool PulseClient::AwaitList(pa_operation* op, const bool* done, const bool* failed,
                            const char* what) {
  if (!Await(op, done, what)) return false;
  if (*failed) {
    lastError_ = std::string(what) + ": " + ContextError(context_);
    return false;
  }
  return true;
}

std::optional<std::vector<PulseDeviceInfo>> PulseClient::ListSources() {
  DeviceListRequest req;
  if (!AwaitList(pa_context_get_source_info_list(context_, OnSourceInfo, &req), &req.done,
                 &req.failed, "list sources")) {
    return std::nullopt;
  }
  return std::move(req.devices);
}

std::optional<std::vector<PulseDeviceInfo>> PulseClient::ListSinks() {
  DeviceListRequest req;
  if (!AwaitList(pa_context_get_sink_info_list(context_, OnSinkInfo, &req), &req.done,
                 &req.failed, "list sinks")) {
    return std::nullopt;
  }
  return std::move(req.devices);
}

std::optional<PulseServerInfo> PulseClient::GetServerInfo() {
  ServerInfoRequest req;
  if (!Await(pa_context_get_server_info(context_, OnServerInfo, &req), &req.done,
             "server info")) {
    return std::nullopt;
  }
  return req.info;
}

std::optional<uint32_t> PulseClient::LoadModule(const std::string& name,
                                               const std::string& argument) {
  IndexRequest req;
  if (!Await(pa_context_load_module(context_, name.c_str(), argument.c_str(), OnIndex, &req),
             &req.done, "load module")) {
    return std::nullopt;
  }
  if (req.index == PA_INVALID_INDEX) {
    lastError_ = "load module " + name + ": " + ContextError(context_);
    return std::nullopt;
  }
  return req.index;
}

bool PulseClient::UnloadModule(uint32_t index) {
  SuccessRequest req;
  if (!Await(pa_context_unload_module(context_, index, OnSuccess, &req), &req.done,
             "unload module")) {
    return false;
  }
  if (!req.success) lastError_ = "unload module: " + ContextError(context_);
  return req.success;
}

std::optional<std::string> QuotePulseModuleValue(const std::string& value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '\\' || u < 0x20 || u == 0x7f) return std::nullopt;
  }
  return "\"" + value + "\"";
}

}  // namespace vader::platform
