#pragma once
// The queue of transient messages the screens show one at a time, each for 4 seconds.
#include <chrono>
#include <deque>
#include <string>

#include "apps/main_ui/models/change_notifier.h"
#include "apps/main_ui/utils/scheduler.h"

namespace vader::ui {

class NotificationsModel : public ChangeNotifier {
 public:
  static constexpr std::chrono::milliseconds kFadeDelay{4000};

  explicit NotificationsModel(IScheduler& scheduler) : scheduler_(scheduler) {}
  ~NotificationsModel() override { fade_.cancel(); }

  // Ignores an empty text and a repeat of the last queued one. Notifies and starts the fade
  // only when the queue was empty.
  void showMessage(const std::string& text);
  void clearMessages();

  const std::deque<std::string>& messages() const { return messages_; }
  // The oldest message; read only when the queue is not empty.
  const std::string& firstMessage() const { return messages_.front(); }
  bool isEmpty() const { return messages_.empty(); }

 private:
  void startFade();
  void onFade();

  IScheduler& scheduler_;
  std::deque<std::string> messages_;
  TimerHandle fade_;
};

}  // namespace vader::ui
