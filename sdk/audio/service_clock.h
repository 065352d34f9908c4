#pragma once
// The timers of the audio and engine services behind a seam, so their debounce, restart and
// sampling periods run on the steady clock in the SDK and on a clock the test advances.
//
// Threads: a timer's operations may be called from any thread (the restart timer is armed
// from an audio thread); its handler always runs on the I/O context the timer was made for.
#include <chrono>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

namespace vader {

class IServiceTimer {
 public:
  virtual ~IServiceTimer() = default;
  // Arms the timer `delay` from now; a wait still pending is cancelled and its handler never
  // runs. The handler runs on the I/O context unless the wait is cancelled.
  virtual void Wait(std::chrono::milliseconds delay, std::function<void()> onExpired) = 0;
  // Cancels a pending wait; its handler never runs.
  virtual void Cancel() = 0;
};

class IServiceClock {
 public:
  virtual ~IServiceClock() = default;
  virtual std::shared_ptr<IServiceTimer> MakeTimer(asio::io_context& io) = 0;
};

// asio's steady timers.
std::shared_ptr<IServiceClock> SteadyServiceClock();

}  // namespace vader
