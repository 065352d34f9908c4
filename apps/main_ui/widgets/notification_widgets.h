#pragma once
// The home screen's notice cards: the shared card, row and chevron, and the invitation to
// personalise the voice. UI thread only.
#include <QPointer>
#include <QWidget>

#include "apps/main_ui/utils/scheduler.h"

class QLabel;

namespace vader::ui {

struct UiContext;

// The pieces every notice card is made of.
struct NotificationCommon {
  static constexpr QRgb kCardColor = 0x29007AFF;
  static constexpr QRgb kTextColor = 0xFFC7E2FF;
  // A blue-tinted card (radius 8, 12 px horizontal and 6 px vertical inner space) around content.
  static QWidget* container(QWidget* content, QWidget* parent = nullptr);
  // text filling the width, then the chevron, 8 px apart.
  static QWidget* row(const QString& text, QWidget* parent = nullptr);
  // A right-pointing chevron, 20 x 20, light blue.
  static QWidget* chevron(QWidget* parent = nullptr);
};

// "Personalise Vader To Your Voice": shown while personalisation is offered and not done; a
// tap opens the personalisation window, then further taps are ignored for two seconds.
class VoicePersonalisationNotif : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kText = "Personalise Vader To Your Voice";
  static constexpr std::chrono::milliseconds kTapLock{2000};

  explicit VoicePersonalisationNotif(UiContext& ctx, QWidget* parent = nullptr);
  ~VoicePersonalisationNotif() override;

  bool isLocked() const { return locked_; }
  // The card (what the agent taps).
  QWidget* card() const { return card_; }

 public slots:
  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void onTap();
  void unlock();

  UiContext& ctx_;
  QWidget* card_;
  bool locked_ = false;
  bool pressed_ = false;
  TimerHandle unlockTimer_;
};

}  // namespace vader::ui
