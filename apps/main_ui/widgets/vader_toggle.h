#pragma once
// The ON/OFF switch of one conversion (accent translation or noise cancellation, for the
// microphone or for incoming audio). Whether it is on follows the models; a tap turns the
// conversion on at once, and off either at once or through the reason dialog. UI thread only.
#include <QColor>
#include <QWidget>

namespace vader::ui {

struct UiContext;

class VaderToggle : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kFastAccessReason = "Used fast access to disable Vader";
  static constexpr const char* kFallbackNcReason = "Fallback NC synth off";
  static constexpr int kHeight = 24;
  static constexpr int kInteractiveWidth = 54;
  static constexpr int kLabelOnlyWidth = 44;

  VaderToggle(UiContext& ctx, bool isMic, bool isAT, QWidget* parent = nullptr);

  bool isMic() const { return isMic_; }
  bool isAT() const { return isAT_; }
  // The conversion this toggle switches runs and its direction has a device.
  bool isOn() const;
  // The agent may switch conversion (the toggle ability).
  bool isInteractive() const;
  bool isHovered() const { return hovered_; }
  QString label() const { return isOn() ? QStringLiteral("ON") : QStringLiteral("OFF"); }
  QColor pillColor() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 public slots:
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void onTap();
  void turnOffAtOnce();

  UiContext& ctx_;
  bool isMic_;
  bool isAT_;
  bool hovered_ = false;
  bool pressed_ = false;
};

}  // namespace vader::ui
