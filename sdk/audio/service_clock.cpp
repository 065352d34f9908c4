#include "sdk/audio/service_clock.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

namespace vader {
namespace {

class SteadyTimer final : public IServiceTimer {
 public:
  explicit SteadyTimer(asio::io_context& io) : timer_(io) {}
  void Wait(std::chrono::milliseconds delay, std::function<void()> onExpired) override {
    // asio's timer is not safe for concurrent use; the lock serialises arming and cancelling
    // from different threads (the handler itself runs without it).
    std::lock_guard lock(mutex_);
    // A wait that expired but whose handler has not run yet cannot be aborted by asio any
    // more; the generation tells that handler it was superseded.
    const uint64_t generation = ++*generation_;
    timer_.expires_after(delay);
    timer_.async_wait([onExpired = std::move(onExpired), current = generation_, generation](const std::error_code& ec) {
      if (ec != asio::error::operation_aborted && current->load() == generation && onExpired) onExpired();
    });
  }
  void Cancel() override {
    std::lock_guard lock(mutex_);
    ++*generation_;
    timer_.cancel();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
  asio::steady_timer timer_;
};

class SteadyClock final : public IServiceClock {
 public:
  std::shared_ptr<IServiceTimer> MakeTimer(asio::io_context& io) override { return std::make_shared<SteadyTimer>(io); }
};

}  // namespace

std::shared_ptr<IServiceClock> SteadyServiceClock() { return std::make_shared<SteadyClock>(); }

}  // namespace vader
