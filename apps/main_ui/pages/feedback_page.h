#pragma once
// The feedback screen: rate the experience good or bad, pick one of the fixed texts for that
// rating and submit it; a thank-you view with the way back to Home follows a delivered
// submission. Every visit starts with an empty form. UI thread only.
#include <functional>
#include <optional>

#include <QAbstractButton>
#include <QWidget>

namespace vader::ui {

struct UiContext;
class DropDownField;

class FeedbackPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kTitle = "Tell us about your experience with Vader";
  static constexpr const char* kPickerLabel = "Select your feedback:";
  static constexpr const char* kHint = "Select an item below..";
  static constexpr const char* kSubmitting = "Submitting feedback...";
  static constexpr const char* kThanks = "Thanks for your feedback";

  // goHome: the navigation page's way back to Home ("Return to Home").
  FeedbackPage(UiContext& ctx, std::function<void()> goHome, QWidget* parent = nullptr);

  QAbstractButton* goodButton() const { return good_; }
  QAbstractButton* badButton() const { return bad_; }
  DropDownField* picker() const { return picker_; }
  QAbstractButton* cancelButton() const { return cancel_; }
  QAbstractButton* submitButton() const { return submit_; }
  QAbstractButton* returnHomeButton() const { return returnHome_; }
  QWidget* form() const { return form_; }
  QWidget* submittingOverlay() const { return overlay_; }
  QWidget* thankYouView() const { return thanks_; }

 public slots:
  void refresh();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  UiContext& ctx_;
  std::function<void()> goHome_;
  // The rating the picker's entries were filled for.
  std::optional<bool> pickerRating_;
  QWidget* form_;
  QAbstractButton* good_;
  QAbstractButton* bad_;
  DropDownField* picker_;
  QWidget* buttonRow_;
  QAbstractButton* cancel_;
  QAbstractButton* submit_;
  QWidget* overlay_;
  QWidget* thanks_;
  QAbstractButton* returnHome_;
};

}  // namespace vader::ui
