#include "apps/main_ui/models/notifications_model.h"

namespace vader::ui {

void NotificationsModel::showMessage(const std::string& text) {
  if (text.empty()) return;
  if (!messages_.empty() && messages_.back() == text) return;
  const bool wasEmpty = messages_.empty();
  messages_.push_back(text);
  if (!wasEmpty) return;  // waits its turn behind the one shown
  notifyListeners();
  startFade();
}

void NotificationsModel::clearMessages() {
  // The pending fade belongs to the cleared head: a message queued later gets a full 4 s of
  // its own instead of being removed by the old timer.
  fade_.cancel();
  fade_ = {};
  if (messages_.empty()) return;
  messages_.clear();
  notifyListeners();
}

void NotificationsModel::startFade() {
  fade_.cancel();
  fade_ = scheduler_.singleShot(kFadeDelay, guarded([this] { onFade(); }));
}

void NotificationsModel::onFade() {
  fade_ = {};
  if (messages_.empty()) return;
  messages_.pop_front();
  notifyListeners();
  if (!messages_.empty()) startFade();
}

}  // namespace vader::ui
