/*
 * Turns libpulse's asynchronous callbacks into blocking calls and an ordered stream of events.
 * ConnectPulseClient starts a loop thread and gives it to a PulseClient, which must connect before
 * the caller gets it. Queries and changes to modules and defaults go through Run, which parks the
 * caller until a reply callback fills its Request; volume and mute go through Send and wait for
 * nothing. A subscription callback puts a Slot into pending_ and asks for the object's details;
 * Flush then passes finished slots from the front to events_, where the handler runs.
 */
#include "platform/pulse_client.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "platform/pulse_event_queue.h"

namespace vader::platform {
namespace {

// Copies the value, because the pointer from pa_proplist_gets belongs to the property list. A
// missing list, a missing key and a value that is not text all give an empty string.
std::string Prop(const pa_proplist* props, const char* key) {
  if (props == nullptr) return "";
  const char* value = pa_proplist_gets(props, key);
  return value != nullptr ? value : "";
}

// Serves sinks and sources alike, since the fields read here have the same names in both libpulse
// structures. Strings are copied because libpulse keeps the structure valid only during the
// callback.
template <typename Info>
PulseDeviceInfo DeviceFrom(const Info* info) {
  PulseDeviceInfo d;
  d.index = info->index;
  d.name = info->name != nullptr ? info->name : "";
  d.description = info->description != nullptr ? info->description : "";
  d.channels = info->sample_spec.channels;
  d.rate = info->sample_spec.rate;
  d.ownerModule = info->owner_module == PA_INVALID_INDEX ? kPulseNoIndex : info->owner_module;
  d.bus = Prop(info->proplist, PA_PROP_DEVICE_BUS);
  d.bluetoothProtocol = Prop(info->proplist, "bluetooth.protocol");
  // PA_VOLUME_NORM is 65536, so channels at 65536 and 32768 give 1.0. Amplified devices can give
  // more than 1.0.
  d.volume = static_cast<double>(pa_cvolume_max(&info->volume)) / PA_VOLUME_NORM;
  d.muted = info->mute != 0;
  return d;
}

PulseDeviceInfo SourceFrom(const pa_source_info* info) {
  PulseDeviceInfo d = DeviceFrom(info);
  d.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
  return d;
}

PulseSourceOutputInfo SourceOutputFrom(const pa_source_output_info* info) {
  PulseSourceOutputInfo o;
  o.index = info->index;
  o.source = info->source == PA_INVALID_INDEX ? kPulseNoIndex : info->source;
  o.client = info->client == PA_INVALID_INDEX ? kPulseNoIndex : info->client;
  const std::string pid = Prop(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  if (!pid.empty()) {
    // Taken only if the whole text is a number that fits. "1234" gives 1234; "12ab" stops at the
    // 'a' and, with a 64-bit unsigned long, "4294967296" is one past UINT32_MAX, so both leave
    // processId at 0.
    char* end = nullptr;
    const unsigned long value = std::strtoul(pid.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && value <= UINT32_MAX) {
      o.processId = static_cast<uint32_t>(value);
    }
  }
  o.processBinary = Prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  o.applicationId = Prop(info->proplist, PA_PROP_APPLICATION_ID);
  o.applicationName = Prop(info->proplist, PA_PROP_APPLICATION_NAME);
  o.corked = info->corked != 0;
  return o;
}

// The libpulse client. One threaded main loop per client runs every libpulse callback on its
// thread, holding the loop's lock. Blocking calls issue the request under that lock and then
// wait on a condition variable of their own, without the loop's lock, so a time-out can give
// up on the request (cancelled under the lock: its callback then never runs).
class PulseClient final : public IPulseClient {
 public:
  PulseClient(pa_threaded_mainloop* loop, std::chrono::milliseconds timeout)
      : loop_(loop), timeout_(timeout) {}

  // Takes the client apart in order: events, connection, loop thread. Also runs after a failed
  // Connect, when context_ may be null.
  ~PulseClient() override {
    Unsubscribe();
    if (context_ != nullptr) {
      pa_threaded_mainloop_lock(loop_);
      // The callbacks go first because pa_context_disconnect reports the end through the state
      // callback; OnState would see a ready connection end and queue a ConnectionLost for a client
      // being closed.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
      // Only after the disconnect, which cancels outstanding requests: until then libpulse holds
      // raw pointers to these slots.
      pending_.clear();
      pa_threaded_mainloop_unlock(loop_);
    }
    // Must run without the loop's lock: stopping joins the thread, which needs that lock to
    // finish.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    // events_ goes after the loop: nothing can push to it any more.
  }

  // Waits up to timeout_ for the connection to become ready or fail. On false a context may be
  // left behind, which the destructor releases.
  bool Connect(const std::string& appName, std::string* error) {
    pa_threaded_mainloop_lock(loop_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, appName.c_str());
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), appName.c_str(),
                                            props);
    pa_proplist_free(props);
    if (context_ == nullptr) {
      pa_threaded_mainloop_unlock(loop_);
      if (error != nullptr) *error = "pa_context_new failed";
      return false;
    }
    // Set before connecting, because pa_context_connect reports its first state change from within
    // the call. Without it contextState_ would still be PA_CONTEXT_UNCONNECTED, which
    // PA_CONTEXT_IS_GOOD does not count as good, and the wait below would end at once as a
    // failure.
    pa_context_set_state_callback(context_, &PulseClient::OnState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      if (error != nullptr) *error = ContextError();
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    pa_threaded_mainloop_unlock(loop_);
    std::unique_lock lock(waitMutex_);
    const bool answered = waitCv_.wait_for(lock, timeout_, [this] {
      return contextState_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(contextState_);
    });
    if (answered && contextState_ == PA_CONTEXT_READY) return true;
    // Released before the loop's lock is taken: OnState holds the loop's lock when it takes
    // waitMutex_, so the opposite order here could deadlock.
    lock.unlock();
    if (error != nullptr) {
      pa_threaded_mainloop_lock(loop_);
      *error = answered ? ContextError() : "timed out connecting to the sound server";
      pa_threaded_mainloop_unlock(loop_);
    }
    return false;
  }

  std::optional<std::vector<PulseDeviceInfo>> ListSources() override {
    // The item type given to List must be the one the converter in the callback returns, because
    // DeviceListReply casts the void pointer back to a Request of that type and the compiler
    // cannot check it.
    return List<PulseDeviceInfo>("list sources", [](pa_context* c, void* req) {
      return pa_context_get_source_info_list(c, &DeviceListReply<pa_source_info, SourceFrom>, req);
    });
  }

  std::optional<std::vector<PulseDeviceInfo>> ListSinks() override {
    return List<PulseDeviceInfo>("list sinks", [](pa_context* c, void* req) {
      return pa_context_get_sink_info_list(c, &DeviceListReply<pa_sink_info, DeviceFrom<pa_sink_info>>, req);
    });
  }

  std::optional<std::vector<PulseSourceOutputInfo>> ListSourceOutputs() override {
    return List<PulseSourceOutputInfo>("list source outputs", [](pa_context* c, void* req) {
      return pa_context_get_source_output_info_list(
          c, &DeviceListReply<pa_source_output_info, SourceOutputFrom>, req);
    });
  }

  std::optional<PulseServerInfo> GetServerInfo() override {
    Request<PulseServerInfo> req{this};
    if (!Run(req, "server info", [&](pa_context* c) {
          return pa_context_get_server_info(
              c,
              [](pa_context*, const pa_server_info* info, void* userdata) {
                auto* r = static_cast<Request<PulseServerInfo>*>(userdata);
                if (info != nullptr) r->value = ServerFrom(info);
                r->failed = info == nullptr;
                r->Finish();
              },
              &req);
        })) {
      return std::nullopt;
    }
    return req.value;
  }

  std::optional<uint32_t> LoadModule(const std::string& name,
                                     const std::string& argument) override {
    Request<uint32_t> req{this};
    req.value = PA_INVALID_INDEX;
    if (!Run(req, "load module", [&](pa_context* c) {
          return pa_context_load_module(c, name.c_str(), argument.c_str(), &IndexReply, &req);
        })) {
      return std::nullopt;
    }
    // The server's refusal is a normal reply carrying PA_INVALID_INDEX, so Run succeeds and the
    // check has to be made here.
    if (req.value == PA_INVALID_INDEX) {
      SetError("load module " + name + ": " + LockedContextError());
      return std::nullopt;
    }
    return req.value;
  }

  bool UnloadModule(uint32_t index) override {
    return RunForSuccess("unload module", [&](pa_context* c, Request<bool>* req) {
      return pa_context_unload_module(c, index, &SuccessReply, req);
    });
  }

  bool SetDefaultSource(const std::string& name) override {
    return RunForSuccess("set default source", [&](pa_context* c, Request<bool>* req) {
      return pa_context_set_default_source(c, name.c_str(), &SuccessReply, req);
    });
  }

  bool SetDefaultSink(const std::string& name) override {
    return RunForSuccess("set default sink", [&](pa_context* c, Request<bool>* req) {
      return pa_context_set_default_sink(c, name.c_str(), &SuccessReply, req);
    });
  }

  void SetDeviceMute(bool isSource, const std::string& name, bool mute) override {
    Send([&](pa_context* c) {
      return isSource ? pa_context_set_source_mute_by_name(c, name.c_str(), mute ? 1 : 0,
                                                           &LogFailure, nullptr)
                      : pa_context_set_sink_mute_by_name(c, name.c_str(), mute ? 1 : 0,
                                                         &LogFailure, nullptr);
    });
  }

  void SetDeviceVolume(bool isSource, const std::string& name, uint32_t channels,
                       double volume) override {
    // pa_cvolume_set demands 1 to PA_CHANNELS_MAX channels. The negated comparison also turns away
    // NaN, which a test for volume < 0.0 would let through.
    if (channels == 0 || channels > PA_CHANNELS_MAX || !(volume >= 0.0)) return;
    pa_cvolume cv;
    // Rounds to the nearest step: 0.3 * 65536 is 19660.8, plus 0.5 is 19661.3, cut to 19661.
    // DeviceFrom reads that back as about 0.300003, so do not compare for equality.
    pa_cvolume_set(&cv, channels, static_cast<pa_volume_t>(volume * PA_VOLUME_NORM + 0.5));
    Send([&](pa_context* c) {
      return isSource ? pa_context_set_source_volume_by_name(c, name.c_str(), &cv, &LogFailure,
                                                             nullptr)
                      : pa_context_set_sink_volume_by_name(c, name.c_str(), &cv, &LogFailure,
                                                           nullptr);
    });
  }

  bool Subscribe(PulseEventHandler handler) override {
    events_.SetHandler(std::move(handler));
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
    {
      // Held for this block only: the request below waits for a reply that the loop thread can
      // process only while the lock is free.
      LoopLock lock(loop_);
      pa_context_set_subscribe_callback(context_, &PulseClient::OnSubscription, this);
    }
    if (!pa_threaded_mainloop_in_thread(loop_)) {
      // Waited for: whatever another client changes after this returns is reported.
      return RunForSuccess("subscribe", [&](pa_context* c, Request<bool>* req) {
        return pa_context_subscribe(c, mask, &SuccessReply, req);
      });
    }
    // On the event thread the answer cannot be waited for; a refusal shows up as
    // ConnectionLost.
    LoopLock lock(loop_);
    pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr);
    if (op == nullptr) {
      SetError("subscribe: " + ContextError());
      return false;
    }
    pa_operation_unref(op);
    return true;
  }

  void Unsubscribe() override {
    {
      LoopLock lock(loop_);
      if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_NULL,
                                                    nullptr, nullptr)) {
          pa_operation_unref(op);
        }
      }
    }
    // Outside the loop's lock, because this waits for a running handler, and that handler may be
    // waiting for the same lock in a client call.
    events_.ClearHandler();
  }

  // The connection state is not checked, so a task posted after the connection was lost is still
  // handed on.
  void Post(std::function<void()> task) override {
    LoopLock lock(loop_);
    // In line behind the events still waiting for their object's details.
    auto slot = std::make_unique<Slot>();
    slot->task = std::move(task);
    slot->ready = true;
    pending_.push_back(std::move(slot));
    Flush();
  }

  std::string LastError() const override {
    std::lock_guard lock(errorMutex_);
    return lastError_;
  }

 private:
  // The loop's lock, or nothing on the loop's own thread (where callbacks hold it already).
  class LoopLock {
   public:
    explicit LoopLock(pa_threaded_mainloop* loop)
        : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
      if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
      if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // One blocking request: filled by its callback on the loop thread.
  template <typename T>
  struct Request {
    PulseClient* client;
    T value{};
    bool failed = false;
    bool done = false;
    // Wakes everyone because the client's requests share one condition variable; each waiter
    // checks its own done. The Request lives on the waiting thread's stack, yet cannot vanish
    // during this call: Run must take the loop's lock before returning, and the running callback
    // holds it.
    void Finish() {
      std::lock_guard lock(client->waitMutex_);
      done = true;
      client->waitCv_.notify_all();
    }
  };

  // An event in arrival order; ready once its object's details arrived (or could not be had).
  struct Slot {
    bool ready = false;
    std::optional<PulseEvent> event;
    std::function<void()> task;
    // The detail callbacks get only the slot as userdata, and reach Flush through this pointer.
    PulseClient* client = nullptr;
  };

  static PulseServerInfo ServerFrom(const pa_server_info* info) {
    PulseServerInfo s;
    s.defaultSinkName = info->default_sink_name != nullptr ? info->default_sink_name : "";
    s.defaultSourceName = info->default_source_name != nullptr ? info->default_source_name : "";
    return s;
  }

  // Called once per entry with eol 0, then once with a positive eol at the end or a negative one
  // on failure. Three sources mean four calls, and only the last wakes the waiting thread. Entries
  // gathered before a failure are discarded, as Run then returns false.
  template <typename Info, auto Convert>
  static void DeviceListReply(pa_context*, const Info* info, int eol, void* userdata) {
    using Item = decltype(Convert(info));
    auto* req = static_cast<Request<std::vector<Item>>*>(userdata);
    if (eol == 0) {
      req->value.push_back(Convert(info));
      return;
    }
    req->failed = eol < 0;
    req->Finish();
  }

  static void IndexReply(pa_context*, uint32_t index, void* userdata) {
    auto* req = static_cast<Request<uint32_t>*>(userdata);
    req->value = index;
    req->Finish();
  }

  // A refusal is still an answer: value becomes false while failed stays false, and RunForSuccess
  // turns that into an error text.
  static void SuccessReply(pa_context*, int success, void* userdata) {
    auto* req = static_cast<Request<bool>*>(userdata);
    req->value = success != 0;
    req->Finish();
  }

  static void LogFailure(pa_context* c, int success, void*) {
    if (success == 0) {
      spdlog::warn("PulseClient: request failed: {}", pa_strerror(pa_context_errno(c)));
    }
  }

  // Needs the loop's lock, since it reads the context; LockedContextError is for callers that do
  // not hold it.
  std::string ContextError() const {
    return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "no connection";
  }
  std::string LockedContextError() {
    LoopLock lock(loop_);
    return ContextError();
  }

  void SetError(std::string text) {
    std::lock_guard lock(errorMutex_);
    lastError_ = std::move(text);
  }

  // Issues `start` under the loop's lock and waits (bounded) for its callback.
  template <typename T, typename Start>
  bool Run(Request<T>& req, const char* what, Start start) {
    // Waiting here would block the one thread that can run the reply callback, so the request
    // could only time out.
    if (pa_threaded_mainloop_in_thread(loop_)) {
      SetError(std::string(what) + ": blocking request on the main loop thread");
      return false;
    }
    pa_operation* op = nullptr;
    {
      LoopLock lock(loop_);
      if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) {
        SetError(std::string(what) + ": not connected: " + ContextError());
        return false;
      }
      op = start(context_);
      if (op == nullptr) {
        SetError(std::string(what) + ": " + ContextError());
        return false;
      }
    }
    bool finished = false;
    {
      std::unique_lock lock(waitMutex_);
      // contextState_ is a copy kept under waitMutex_, so the predicate needs no loop lock. A
      // connection that ends wakes the wait early instead of using up the time limit.
      finished = waitCv_.wait_for(lock, timeout_, [&] {
        return req.done || !PA_CONTEXT_IS_GOOD(contextState_);
      });
      finished = finished && req.done;
    }
    LoopLock lock(loop_);
    {
      // Looked at again under the loop's lock: the callback may have run meanwhile.
      std::lock_guard wait(waitMutex_);
      // With a limit of 2000 ms, a reply at 2001 ms that arrives before the loop's lock is taken
      // still counts as success.
      finished = req.done;
    }
    if (!finished) {
      // Without the cancel, a late callback would write to req after the caller's stack frame is
      // gone.
      pa_operation_cancel(op);  // its callback cannot run after this
      SetError(std::string(what) + (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))
                                        ? ": timed out"
                                        : ": connection lost: " + ContextError()));
    } else if (req.failed) {
      SetError(std::string(what) + ": " + ContextError());
    }
    pa_operation_unref(op);
    return finished && !req.failed;
  }

  template <typename Item, typename Start>
  std::optional<std::vector<Item>> List(const char* what, Start start) {
    Request<std::vector<Item>> req{this};
    if (!Run(req, what, [&](pa_context* c) { return start(c, &req); })) return std::nullopt;
    return std::move(req.value);
  }

  template <typename Start>
  bool RunForSuccess(const char* what, Start start) {
    Request<bool> req{this};
    if (!Run(req, what, [&](pa_context* c) { return start(c, &req); })) return false;
    // Run sets no error for an answered refusal, so without this LastError would still show an
    // older failure.
    if (!req.value) SetError(std::string(what) + ": " + LockedContextError());
    return req.value;
  }

  template <typename Start>
  void Send(Start start) {
    LoopLock lock(loop_);
    if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) return;
    // start runs before Send returns, so its references to the caller's name and volume are valid.
    // Dropping the operation handle does not cancel the request.
    if (pa_operation* op = start(context_)) pa_operation_unref(op);
  }

  static void OnState(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseClient*>(userdata);
    const pa_context_state_t state = pa_context_get_state(c);
    bool lost = false;
    {
      std::lock_guard lock(self->waitMutex_);
      // Only a connection that was ready can be lost; a failed first attempt is reported by
      // Connect, not as an event. The old state must be read before the next line overwrites it.
      lost = self->contextState_ == PA_CONTEXT_READY && !PA_CONTEXT_IS_GOOD(state);
      self->contextState_ = state;
      self->waitCv_.notify_all();
    }
    if (lost) {
      // The connection's requests are cancelled right after this call: their events will
      // never be completed.
      for (auto& pending : self->pending_) {
        // Slots already complete keep their event. The others are emptied, so they no longer block
        // the ConnectionLost queued behind them.
        if (!pending->ready) {
          pending->event.reset();
          pending->ready = true;
        }
      }
      auto slot = std::make_unique<Slot>();
      slot->event = PulseEvent{};
      slot->event->kind = PulseEvent::Kind::ConnectionLost;
      slot->ready = true;
      self->pending_.push_back(std::move(slot));
      self->Flush();
    }
  }

  // Loop thread: hands every ready event at the front to the event thread, in order.
  void Flush() {
    // If the first slot still waits and the second is ready, nothing moves; once the first is
    // answered both leave in one pass. A ready slot with neither event nor task is dropped.
    // pop_front destroys the slot, so no callback may use it later.
    while (!pending_.empty() && pending_.front()->ready) {
      Slot& slot = *pending_.front();
      if (slot.event) {
        events_.PushEvent(std::move(*slot.event));
      } else if (slot.task) {
        events_.PushTask(std::move(slot.task));
      }
      pending_.pop_front();
    }
  }

  // Answer to a lookup by index: one call with the details, then one with a non-zero eol that
  // completes the slot. An index still at kPulseNoIndex by then means that no details came.
  template <typename Info>
  static void DeviceDetails(pa_context*, const Info* info, int eol, void* userdata) {
    auto* slot = static_cast<Slot*>(userdata);
    if (eol == 0) {
      if constexpr (std::is_same_v<Info, pa_source_info>) {
        slot->event->device = SourceFrom(info);
      } else {
        slot->event->device = DeviceFrom(info);
      }
      slot->event->index = info->index;
      return;
    }
    if (eol < 0 || slot->event->index == kPulseNoIndex) slot->event.reset();  // gone already
    slot->ready = true;
    // May destroy the slot, so nothing may touch it after this call.
    slot->client->Flush();
  }

  static void SourceOutputDetails(pa_context*, const pa_source_output_info* info, int eol,
                                  void* userdata) {
    auto* slot = static_cast<Slot*>(userdata);
    if (eol == 0) {
      slot->event->sourceOutput = SourceOutputFrom(info);
      slot->event->index = info->index;
      return;
    }
    if (eol < 0 || slot->event->index == kPulseNoIndex) slot->event.reset();
    slot->ready = true;
    slot->client->Flush();
  }

  static void ServerDetails(pa_context*, const pa_server_info* info, void* userdata) {
    auto* slot = static_cast<Slot*>(userdata);
    if (info != nullptr) {
      slot->event->server = ServerFrom(info);
    } else {
      slot->event.reset();
    }
    slot->ready = true;
    slot->client->Flush();
  }

  // Loop thread. Events carry only an index: the details are asked for at once, and the
  // answers (which come in request order) keep the events in the server's order.
  static void OnSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                             void* userdata) {
    auto* self = static_cast<PulseClient*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    auto slot = std::make_unique<Slot>();
    slot->client = self;
    slot->event = PulseEvent{};
    PulseEvent& event = *slot->event;
    event.isNew = what == PA_SUBSCRIPTION_EVENT_NEW;
    const bool removed = what == PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_operation* op = nullptr;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SOURCE:
      case PA_SUBSCRIPTION_EVENT_SINK:
        event.isSource = facility == PA_SUBSCRIPTION_EVENT_SOURCE;
        // A removed object cannot be looked up, so its index is all there is and the slot is ready
        // at once. It still waits in line: while an update of index 7 is unanswered, the removal
        // of 7 stays behind it.
        if (removed) {
          event.kind = PulseEvent::Kind::DeviceRemoved;
          event.index = index;
          slot->ready = true;
        } else {
          event.kind = PulseEvent::Kind::DeviceUpdated;
          // The slot's address is the callback's userdata. It stays the same when the unique_ptr
          // is moved into pending_, because the slot itself is on the heap.
          op = event.isSource
                   ? pa_context_get_source_info_by_index(c, index, &DeviceDetails<pa_source_info>,
                                                         slot.get())
                   : pa_context_get_sink_info_by_index(c, index, &DeviceDetails<pa_sink_info>,
                                                       slot.get());
        }
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        if (removed) {
          event.kind = PulseEvent::Kind::SourceOutputRemoved;
          event.index = index;
          slot->ready = true;
        } else {
          event.kind = PulseEvent::Kind::SourceOutputUpdated;
          op = pa_context_get_source_output_info(c, index, &SourceOutputDetails, slot.get());
        }
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER:
        event.kind = PulseEvent::Kind::ServerChanged;
        op = pa_context_get_server_info(c, &ServerDetails, slot.get());
        break;
      default:
        return;
    }
    if (!slot->ready) {
      if (op == nullptr) return;  // connection going down; ConnectionLost follows
      pa_operation_unref(op);
    }
    // The reply cannot overtake this line, since replies are processed on this same thread after
    // the callback returns.
    self->pending_.push_back(std::move(slot));
    self->Flush();
  }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  const std::chrono::milliseconds timeout_;

  std::mutex waitMutex_;  // taken inside the loop's lock, never around it
  std::condition_variable waitCv_;
  pa_context_state_t contextState_ = PA_CONTEXT_UNCONNECTED;

  std::deque<std::unique_ptr<Slot>> pending_;  // loop's lock

  mutable std::mutex errorMutex_;
  std::string lastError_;

  PulseEventQueue events_;
};

}  // namespace

std::unique_ptr<IPulseClient> ConnectPulseClient(const std::string& appName, std::string* error,
                                                 std::chrono::milliseconds timeout) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (loop == nullptr) {
    if (error != nullptr) *error = "pa_threaded_mainloop_new failed";
    return nullptr;
  }
  if (pa_threaded_mainloop_start(loop) < 0) {
    pa_threaded_mainloop_free(loop);
    if (error != nullptr) *error = "pa_threaded_mainloop_start failed";
    return nullptr;
  }
  // The client owns the loop from here; its destructor stops and frees it.
  auto client = std::make_unique<PulseClient>(loop, timeout);
  // A client that failed to connect is destroyed on return, which also ends its loop thread.
  if (!client->Connect(appName, error)) return nullptr;
  return client;
}

// A connector has no time-out parameter, so its clients get the default limit of 2000 ms.
PulseConnector DefaultPulseConnector() {
  return [](const std::string& appName, std::string* error) {
    return ConnectPulseClient(appName, error);
  };
}

// Refuses special characters instead of escaping them. Spaces are fine inside the quotes: my mic
// becomes "my mic", and an empty value becomes a bare pair of quotes.
std::optional<std::string> QuotePulseModuleValue(const std::string& value) {
  for (const char c : value) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would be caught by the <
    // 0x20 test; as unsigned values they pass.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '\\' || u < 0x20 || u == 0x7f) return std::nullopt;
  }
  return "\"" + value + "\"";
}

}  // namespace vader::platform
