/*
 * Tracks one feedback form from input to outcome. A submission sets isSubmitting_ and goes out
 * over the native channel; a successful answer to that call is just logged, because the result the
 * user sees comes with the later feedback event. A channel error during a submission and a failed
 * event both empty the form and queue the failure message. Screens follow these steps through
 * notifyListeners().
 */
#include "apps/main_ui/models/feedback_model.h"

#include "apps/main_ui/channel/native_channel.h"
#include "apps/main_ui/utils/logger.h"

namespace vader::ui {

FeedbackModel::FeedbackModel(ModelServices services, NotificationsModel& notifications)
    : s_(services), notifications_(notifications) {
  // The guard lets this slot outlive the model: an event that arrives after destruction does
  // nothing.
  s_.channel.feedbackListener =
      FeedbackListener{guarded([this](const vader_api::FeedbackEventData& e) {
        _handleFeedbackEvent(e);
      })};
}

void FeedbackModel::initState() {
  sentiment_.reset();
  description_.reset();
  isSubmitted_ = false;
  isSubmitting_ = false;
}

void FeedbackModel::toggleSentiment(bool value) {
  // An unset sentiment equals neither true nor false, so the first choice passes; repeating a
  // choice keeps the description already typed.
  if (sentiment_ == value) return;
  sentiment_ = value;
  description_.reset();
  notifyListeners();
}

void FeedbackModel::setDescription(const std::string& text) {
  description_ = text;
  notifyListeners();
}

void FeedbackModel::resetForm() {
  initState();
  notifyListeners();
}

void FeedbackModel::submit() {
  if (!description_ || !sentiment_) {
    s_.log.info("FeedbackModel: Can't send feedback - some required data is null: '" +
                (description_ ? *description_ : std::string("null")) + "'/'" +
                (sentiment_ ? (*sentiment_ ? "true" : "false") : "null") + "'");
    return;
  }
  if (isSubmitting_) {
    s_.log.info("FeedbackModel: Can't send feedback - previous submit in progress");
    return;
  }
  isSubmitting_ = true;
  notifyListeners();
  // Copies are taken before the call so that the log lines in the answer show what was sent, even
  // if the form was edited or reset meanwhile.
  const bool good = *sentiment_;
  const std::string description = *description_;
  const std::string sentimentText = good ? "good" : "bad";
  s_.channel.submitFeedback(
      good, description, guarded([this, sentimentText, description](ErrorOr<bool> r) {
        if (!r.has_error()) {
          s_.log.info("FeedbackModel: Feedback native call completed",
                      LogMap{{"success", r.value()},
                             {"sentiment", sentimentText},
                             {"description", description},
                             {"method", "submitFeedback"}});
          return;
        }
        s_.log.error("FeedbackModel: Feedback native call failed",
                     LogMap{{"error", nativeErrorText(r.error())},
                            {"sentiment", sentimentText},
                            {"description", description},
                            {"method", "submitFeedback"}});
        // No feedback event follows a channel error: report it as a failed submission, or
        // the form would stay locked under its overlay.
        if (isSubmitting_) {
          notifications_.showMessage(kFailureMessage);
          initState();
          notifyListeners();
        }
      }));
}

void FeedbackModel::_handleFeedbackEvent(const vader_api::FeedbackEventData& e) {
  if (e.success) {
    isSubmitted_ = true;
    isSubmitting_ = false;
  } else {
    notifications_.showMessage(kFailureMessage);
    // Emptying the form also clears isSubmitting_, which lets the next submit() through.
    initState();
  }
  notifyListeners();
}

}  // namespace vader::ui
