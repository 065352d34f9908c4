#pragma once
// The feedback form: sentiment and description, submitted through the native API; the
// outcome arrives as the feedback event.
#include <optional>
#include <string>

#include "apps/main_ui/models/change_notifier.h"
#include "apps/main_ui/models/notifications_model.h"
#include "apps/native_api/types.h"

namespace vader::ui {

class FeedbackModel : public ChangeNotifier {
 public:
  static constexpr const char* kFailureMessage = "Feedback submission failed";

  // Puts the feedback listener into the channel's slot.
  FeedbackModel(ModelServices services, NotificationsModel& notifications);

  std::optional<bool> sentiment() const { return sentiment_; }
  const std::optional<std::string>& description() const { return description_; }
  bool isSubmitted() const { return isSubmitted_; }
  bool isSubmitting() const { return isSubmitting_; }

  // Empty form, no notification.
  void initState();
  // A different sentiment clears the description.
  void toggleSentiment(bool value);
  void setDescription(const std::string& text);
  void submit();
  void resetForm();

  void _handleFeedbackEvent(const vader_api::FeedbackEventData& e);

 private:
  ModelServices s_;
  NotificationsModel& notifications_;
  std::optional<bool> sentiment_;
  std::optional<std::string> description_;
  bool isSubmitted_ = false;
  bool isSubmitting_ = false;
};

}  // namespace vader::ui
