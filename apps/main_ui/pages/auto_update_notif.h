#pragma once
// The update notice at the end of the home screen's list and the update sheet it opens.
// Pending update: a one-line state text, a tap opens the sheet; the sheet also opens by itself
// once per pending state and closes by itself when nothing is pending any more. After an
// update: what was installed and whether the machine must restart. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "ipc/ipc_message.h"

class QLabel;

namespace vader::ui {

class AutoUpdateModel;
class CommonButton;
class RoundedCard;
struct UiContext;

inline constexpr const char* kAutoUpdSheetRoute = "/autoUpdBottomSheet";

// What the notice and the sheet read of the update model and ask of it. The app's source is
// the update model itself (autoUpdateSourceOf); tests put a model in any state through it.
class AutoUpdateSource {
 public:
  using ListenerId = uint64_t;
  virtual ~AutoUpdateSource() = default;
  virtual AutoUpdateState state() const = 0;
  virtual bool hasBeenUpdated() const = 0;
  virtual bool restartRequired() const = 0;
  virtual std::string startTimeText() const = 0;
  virtual std::string endTimeText() const = 0;
  virtual std::string forceTimeText() const = 0;
  // True the first time it is asked in a state, until the model is back at kChecking.
  virtual bool shouldShowBottomSheet() = 0;
  virtual void resetHasBeenUpdated() = 0;
  virtual void onUpdateNowClick() = 0;
  virtual ListenerId addListener(std::function<void()> listener) = 0;
  virtual void removeListener(ListenerId id) = 0;
};

std::shared_ptr<AutoUpdateSource> autoUpdateSourceOf(AutoUpdateModel& model);

bool isUpdatePending(AutoUpdateState state);
bool isAppUpdated(const AutoUpdateSource& source);
// The notice's line for a pending state; empty for any other state.
std::string autoUpdateStateText(const AutoUpdateSource& source);

// One run of the sheet's message: grey (white at 60 %) or bold white.
struct UpdateMessageRun {
  std::string text;
  bool bold = false;
  bool operator==(const UpdateMessageRun&) const = default;
};
std::vector<UpdateMessageRun> autoUpdateMessageRuns(const AutoUpdateSource& source);

// The sheet's content ("/autoUpdBottomSheet"): header with close cross, the state message,
// "Update Now" except while waiting for the scheduled time.
class AutoUpdateDialog : public QWidget {
  Q_OBJECT

 public:
  AutoUpdateDialog(UiContext& ctx, std::shared_ptr<AutoUpdateSource> source, QWidget* parent = nullptr);
  ~AutoUpdateDialog() override;
  QSize sizeHint() const override;
  QLabel* message() const { return message_; }
  CommonButton* updateNowButton() const { return updateNow_; }

 public slots:
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void close();
  UiContext& ctx_;
  std::shared_ptr<AutoUpdateSource> source_;
  AutoUpdateSource::ListenerId listener_ = 0;
  QLabel* message_;
  CommonButton* updateNow_;
};

// Pushes the sheet on the route stack.
void showAutoUpdateSheet(UiContext& ctx, std::shared_ptr<AutoUpdateSource> source);

class AutoUpdateNotif : public QWidget {
  Q_OBJECT

 public:
  AutoUpdateNotif(UiContext& ctx, std::shared_ptr<AutoUpdateSource> source, QWidget* parent = nullptr);
  ~AutoUpdateNotif() override;
  RoundedCard* pendingCard() const { return pending_; }
  RoundedCard* updatedCard() const { return updated_; }

 public slots:
  void refresh();

 private:
  // Runs after each refresh: closes a sheet left open when nothing is pending, opens it once
  // per pending state. Only while the page holding the notice is the one shown.
  void checkSheet();
  bool onShownPage() const;

  UiContext& ctx_;
  std::shared_ptr<AutoUpdateSource> source_;
  AutoUpdateSource::ListenerId listener_ = 0;
  RoundedCard* pending_;
  QLabel* pendingText_;
  RoundedCard* updated_;
  QLabel* updatedText_;
  QWidget* restartNow_;
};

}  // namespace vader::ui
