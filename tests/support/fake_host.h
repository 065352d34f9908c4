#pragma once
// The host side for UI tests: a messenger whose owner thread is the test's virtual loop, the
// landed host-side handlers of the native API over a recording FakeNativeApi, and the host's
// event sender, which tests may call from another thread as the SDK's I/O thread does.
//
//   VirtualScheduler loop;
//   FakeHost host(loop);                      // handlers registered
//   vader::ui::Channel channel(host.messenger(), loop);
//   host.api.boolResults["initialize"] = true;
//   channel.initialize(params, [&](auto r) { ... });
//   loop.runUntilIdle();
//   host.raiseFromThread([&](auto& events) { events.activationEvent(data, {}, {}); });
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "apps/main_ui/utils/scheduler.h"
#include "apps/native_api/native_api.h"
#include "apps/ui_engine/messenger.h"
#include "tests/support/fake_native_api.h"
#include "tests/support/virtual_scheduler.h"

namespace vader::test {

class FakeHost {
 public:
  explicit FakeHost(VirtualScheduler& loop)
      : dispatcher_(loop), messenger_(std::make_unique<ui_engine::Messenger>(dispatcher_)),
        events(messenger_.get()) {
    vader_api::NativeApi::RegisterHandlers(messenger_.get(), &api);
  }
  ~FakeHost() { vader_api::NativeApi::RegisterHandlers(messenger_.get(), nullptr); }

  ui_engine::Messenger& messenger() { return *messenger_; }

  // Runs raise(events) on a thread of its own and waits for it to return; its messages are
  // then queued on the loop (not yet handled).
  void raiseFromThread(const std::function<void(vader_api::NativeEvents&)>& raise) {
    std::thread t([&] { raise(events); });
    t.join();
  }

  // The outcome of an event's reply as the host reads it: nullopt while unanswered, then an
  // empty error for success.
  struct EventOutcome {
    std::mutex mu;
    bool answered = false;
    std::optional<vader_api::NativeApiError> error;
  };
  // Callbacks that record into outcome.
  static vader_api::NativeEvents::SuccessCallback OnSuccess(std::shared_ptr<EventOutcome> o) {
    return [o] {
      std::lock_guard lock(o->mu);
      o->answered = true;
    };
  }
  static vader_api::NativeEvents::ErrorCallback OnError(std::shared_ptr<EventOutcome> o) {
    return [o](const vader_api::NativeApiError& e) {
      std::lock_guard lock(o->mu);
      o->answered = true;
      o->error = e;
    };
  }

  FakeNativeApi api;

 private:
  ui::SchedulerDispatcher dispatcher_;
  std::unique_ptr<ui_engine::Messenger> messenger_;

 public:
  vader_api::NativeEvents events;
};

}  // namespace vader::test
