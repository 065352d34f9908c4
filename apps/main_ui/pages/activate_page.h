#pragma once
// The first screen ("/activate", never popped): the agent enters the two halves of the user
// activation key (or pastes the whole key into the first field), asks for automatic sign-in
// where the group allows it, and sees why a sign-in failed or a sign-out happened. It owns the
// activation model's screen callbacks, so every sign-in result and sign-out is routed from
// here: success pushes the navigation page, an existing session pushes its screen, any
// sign-out comes back here. UI thread only.
#include <functional>
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "apps/native_api/types.h"

class QLabel;
class QLineEdit;
class QAbstractButton;

namespace vader::ui {

struct UiContext;
class ActivateModel;
class AppBar;
class CommonButton;
class NotifTooltip;

// A text field whose label always sits on its outline.
class FloatingLabelField : public QWidget {
  Q_OBJECT

 public:
  FloatingLabelField(const QString& label, int maxLength, QWidget* parent = nullptr);
  QLineEdit* edit() const { return edit_; }
  QLabel* label() const { return label_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLabel* label_;
  QLineEdit* edit_;
};

class ActivatePage : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kRouteName = "/activate";
  static constexpr int kWorkspaceMaxLength = 71;
  static constexpr int kUserIdMaxLength = 64;
  static constexpr const char* kAutoActivate = "Auto Activate";
  static constexpr const char* kRetryAutoActivate = "Retry Auto Activate";

  explicit ActivatePage(UiContext& ctx, QWidget* parent = nullptr);
  ~ActivatePage() override;

  QLineEdit* workspaceField() const;
  QLineEdit* userIdField() const;
  bool isForgotKeyMode() const { return forgotKeyMode_; }
  QString autoActivateLabel() const { return autoActivateLabel_; }

 public slots:
  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildMainBody();
  void buildForgotBody();
  void buildInitErrorBody();
  void onActivateKey();
  void onWorkspaceChanged(const QString& text);
  void clearCredentials();
  void setForgotKeyMode(bool on);
  void onActivated(const vader_api::ActivationEventData& e);
  void onDeactivated(const vader_api::DeactivationEventData& e);
  void showMessage(const std::string& text);
  void showDeviceNotFoundAlert();

  UiContext& ctx_;
  QPointer<ActivateModel> model_;
  AppBar* appBar_;
  QWidget* body_;
  QWidget* mainBody_;
  QWidget* forgotBody_;
  QWidget* initErrorBody_;
  QLabel* initErrorText_;
  FloatingLabelField* workspace_;
  FloatingLabelField* userId_;
  QWidget* autoSection_;
  CommonButton* autoButton_;
  QWidget* busyOverlay_;
  NotifTooltip* tooltip_;

  QString lastWorkspaceText_;
  QString autoActivateLabel_ = kAutoActivate;
  bool forgotKeyMode_ = false;
};

}  // namespace vader::ui
