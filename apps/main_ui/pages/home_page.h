#pragma once
// The first page after sign-in: the conversion switches of the microphone (and of incoming
// audio when the agent may convert it), the device pickers, the voice choice of accent
// translation, the personalised badge and the notices. Sizes the window to its content. Built
// afresh on each visit; rebuilt from the synthesis, device and personalisation models.
// UI thread only.
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "apps/main_ui/models/audio_devices_model.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;

namespace vader::ui {

class RoundedCard;
struct UiContext;

inline constexpr int kWindowWidth = 375;
inline constexpr int kHomeTallHeight = 590;
inline constexpr int kHomeHeight = 500;

// One direction's read-only device drop-down: leading microphone or speaker icon, entries with
// the device id as value, elided names with the full name as tooltip.
class DevicePicker : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kListHeight = 120;
  DevicePicker(AudioDevicesModel& devices, bool isMic, QWidget* parent = nullptr);
  QComboBox* combo() const { return combo_; }
  // The text the closed picker shows.
  QString shownText() const;

 public slots:
  void refresh();

 private:
  void onActivated(int index);
  AudioDevicesModel& devices_;
  bool isMic_;
  QComboBox* combo_;
  std::vector<std::pair<std::string, std::string>> shown_;  // id, name as listed now
};

class HomePage : public QWidget {
  Q_OBJECT

 public:
  explicit HomePage(UiContext& ctx, QWidget* parent = nullptr);

  // The height the window should have: 590 for an AT agent with the incoming ability.
  int targetHeight() const;
  DevicePicker* micPicker() const { return micPicker_; }
  DevicePicker* playbackPicker() const { return playbackPicker_; }
  RoundedCard* atCard() const { return atCard_; }
  RoundedCard* ncCard() const { return ncCard_; }
  QWidget* ncRow() const { return ncRow_; }
  QWidget* voiceSelector() const { return voiceSelector_; }
  QWidget* badge() const { return badge_; }
  QWidget* incomingSection() const { return incoming_; }
  QWidget* offNotice() const { return offNotice_; }
  QLabel* offNoticeBody() const { return offNoticeBody_; }
  QLabel* ncLabel() const { return ncLabel_; }

 public slots:
  void refresh();

 private:
  QWidget* toggle(bool isMic, bool isAT);
  QWidget* toggleRow(QLabel* label, QWidget* toggle);
  QWidget* buildBadge();
  void checkWindowSize();
  bool isATAgent() const;

  UiContext& ctx_;
  double lastHeight_ = kHomeHeight;
  bool sizeCheckQueued_ = false;

  RoundedCard* atCard_;
  QWidget* badge_;
  QWidget* voiceSelector_;
  QButtonGroup* voices_;
  QRadioButton* masculine_;
  QRadioButton* feminine_;
  RoundedCard* ncCard_;
  QWidget* ncRow_;
  QLabel* ncLabel_;
  RoundedCard* micCard_;
  DevicePicker* micPicker_;
  QWidget* incoming_;
  DevicePicker* playbackPicker_;
  QWidget* offNotice_;
  QLabel* offNoticeBody_;
};

}  // namespace vader::ui
