#pragma once
// Retries one operation after a fixed table of delays. An attempt only sends a request; its
// outcome comes back later and either resets the mechanism (success) or starts the next
// attempt (failure). UI thread only.
#include <functional>
#include <string>
#include <vector>

#include "apps/main_ui/utils/scheduler.h"

namespace vader::ui {

class Logger;

class RetryMechanism {
 public:
  // Delays in seconds; each must be at least 1, else std::invalid_argument
  // "All retry intervals must be positive". The operation may throw; that ends the attempt.
  RetryMechanism(IScheduler& scheduler, Logger& log, std::vector<int> retryIntervals,
                 std::string operationName, std::function<void()> retryOperation,
                 std::function<void()> onAllRetriesExhausted);
  ~RetryMechanism();
  RetryMechanism(const RetryMechanism&) = delete;
  RetryMechanism& operator=(const RetryMechanism&) = delete;

  void startRetrying();
  void reset();
  void stopRetrying();
  void dispose();

  const std::vector<int>& retryIntervals() const { return retryIntervals_; }
  const std::string& operationName() const { return operationName_; }
  int currentAttempt() const { return currentAttempt_; }
  bool isRetrying() const { return isRetrying_; }
  bool isStopped() const { return isStopped_; }

  void _executeRetry();
  void _cancelCurrentRetry();
  void _resetRetryState();
  void _handleAllRetriesExhausted();

 private:
  std::string prefix() const;

  IScheduler& scheduler_;
  Logger& log_;
  std::vector<int> retryIntervals_;
  std::string operationName_;
  std::function<void()> retryOperation_;
  std::function<void()> onAllRetriesExhausted_;
  int currentAttempt_ = 0;
  bool isRetrying_ = false;
  bool isStopped_ = false;
  TimerHandle timer_;
};

}  // namespace vader::ui
