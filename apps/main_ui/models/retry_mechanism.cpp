/*
 * Schedules an operation from a table of delays, one attempt per call to startRetrying(). When the
 * timer fires, currentAttempt_ advances and the operation runs. A start made once the table is
 * used up calls the exhausted callback and leaves the mechanism stopped until reset(). isRetrying_
 * covers the span from scheduling to the return of the operation, and a second start within it is
 * refused.
 */
#include "apps/main_ui/models/retry_mechanism.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "apps/main_ui/utils/logger.h"

namespace vader::ui {

RetryMechanism::RetryMechanism(IScheduler& scheduler, Logger& log, std::vector<int> retryIntervals,
                               std::string operationName, std::function<void()> retryOperation,
                               std::function<void()> onAllRetriesExhausted)
    : scheduler_(scheduler),
      log_(log),
      retryIntervals_(std::move(retryIntervals)),
      operationName_(std::move(operationName)),
      retryOperation_(std::move(retryOperation)),
      onAllRetriesExhausted_(std::move(onAllRetriesExhausted)) {
  // An empty table passes this check; the first start then goes straight to the exhausted
  // callback.
  if (std::any_of(retryIntervals_.begin(), retryIntervals_.end(), [](int s) { return s < 1; }))
    throw std::invalid_argument("All retry intervals must be positive");
}

RetryMechanism::~RetryMechanism() { timer_.cancel(); }

std::string RetryMechanism::prefix() const { return "RetryMechanism: " + operationName_; }

void RetryMechanism::startRetrying() {
  if (isRetrying_) {
    log_.warning(prefix() + ": Retry mechanism already in progress, skipping");
    return;
  }
  if (isStopped_) {
    log_.warning(prefix() + ": Retry mechanism has been stopped, cannot start");
    return;
  }
  const int count = static_cast<int>(retryIntervals_.size());
  if (currentAttempt_ < count) {
    isRetrying_ = true;
    // currentAttempt_ counts the attempts already run, so it indexes the next delay: with {1, 5}
    // and one attempt run, this waits 5 s and logs attempt 2/2.
    const int delay = retryIntervals_[static_cast<size_t>(currentAttempt_)];
    log_.info(prefix() + ": Starting retry attempt " + std::to_string(currentAttempt_ + 1) + "/" +
              std::to_string(count) + " after " + std::to_string(delay) + "s delay");
    timer_.cancel();
    timer_ = scheduler_.singleShot(std::chrono::seconds(delay), [this] { _executeRetry(); });
    return;
  }
  log_.warning(prefix() + ": All retry attempts exhausted (" + std::to_string(count) +
               " attempts), stopping retries");
  _handleAllRetriesExhausted();
}

void RetryMechanism::_executeRetry() {
  timer_ = {};
  if (!isRetrying_) {
    log_.warning(prefix() + ": Retry execution called but retry not in progress, skipping");
    return;
  }
  if (isStopped_) {
    log_.warning(prefix() + ": Retry execution called but retrying has been stopped, skipping");
    isRetrying_ = false;
    return;
  }
  // Counted before the operation runs, so an attempt that throws still uses up its delay.
  ++currentAttempt_;
  log_.info(prefix() + ": Executing retry attempt " + std::to_string(currentAttempt_) + "/" +
            std::to_string(retryIntervals_.size()));
  try {
    if (retryOperation_) retryOperation_();
  } catch (const std::exception& e) {
    // The exception goes no further, so isRetrying_ is still cleared below and a later start is
    // accepted.
    log_.error(prefix() + ": Retry operation failed", std::string(e.what()));
  }
  isRetrying_ = false;
}

void RetryMechanism::_handleAllRetriesExhausted() {
  log_.warning(prefix() + ": All retry attempts exhausted");
  // The state is settled before the callback runs, so a callback that calls reset() and
  // startRetrying() begins again from the first delay.
  _resetRetryState();
  isStopped_ = true;
  if (onAllRetriesExhausted_) onAllRetriesExhausted_();
}

void RetryMechanism::_resetRetryState() {
  currentAttempt_ = 0;
  isRetrying_ = false;
  timer_.cancel();
  timer_ = {};
}

void RetryMechanism::_cancelCurrentRetry() {
  timer_.cancel();
  timer_ = {};
  isRetrying_ = false;
}

void RetryMechanism::reset() {
  log_.info(prefix() + ": Resetting retry mechanism to initial state");
  _cancelCurrentRetry();
  _resetRetryState();
  // This is the one place that clears the flag, so reset() is the way back after a stop, a dispose
  // or exhaustion.
  isStopped_ = false;
}

void RetryMechanism::stopRetrying() {
  log_.info(prefix() + ": Stopping retry mechanism permanently");
  isStopped_ = true;
  _cancelCurrentRetry();
  _resetRetryState();
}

void RetryMechanism::dispose() {
  log_.info(prefix() + ": Disposing retry mechanism");
  isStopped_ = true;
  _cancelCurrentRetry();
  _resetRetryState();
}

}  // namespace vader::ui
