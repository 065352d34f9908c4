/*
 * Draws a two-state pill and maps a left tap to enabling or disabling one synthesis. The widget
 * stores no on/off state: isOn() works it out from the synthesis and device models at each use,
 * and their change signals lead to refresh(), which renews size, cursor, accessible name and
 * picture. A tap only calls the models or the dialog hook; the pill itself is not switched here.
 */
#include "apps/main_ui/widgets/vader_toggle.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/widgets/common_widgets.h"

namespace vader::ui {

VaderToggle::VaderToggle(UiContext& ctx, bool isMic, bool isAT, QWidget* parent)
    : QWidget(parent), ctx_(ctx), isMic_(isMic), isAT_(isAT) {
  setObjectName(QStringLiteral("vaderToggle"));
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
  connect(ctx.models.synthesis.get(), &ChangeNotifier::changed, this, &VaderToggle::refresh);
  connect(ctx.models.activate.get(), &ChangeNotifier::changed, this, &VaderToggle::refresh);
  // A device list that empties turns the toggle off even while the flags still say on.
  connect(ctx.models.audioDevices.get(), &ChangeNotifier::changed, this, &VaderToggle::refresh);
  refresh();
}

bool VaderToggle::isOn() const {
  const SynthesisModel& synth = *ctx_.models.synthesis;
  const bool hasDevice = ctx_.models.audioDevices->isNotEmpty(isMic_);
  // With isAT_ set, the incoming direction reads as off whatever the flags say, so a tap there
  // takes the enabling branch of onTap().
  if (isAT_) return isMic_ && synth.isATSynthEnabled && hasDevice;
  return (isMic_ ? synth.isNCSynthEnabled : synth.isIncomingSynthEnabled) && hasDevice;
}

bool VaderToggle::isInteractive() const { return ctx_.models.synthesis->_isSynthToggleAbilityEnabled; }

QColor VaderToggle::pillColor() const {
  const QRgb base = isOn() ? 0xFF007AFF : 0xFFD92D20;
  // Hover changes only the alpha byte: 0xFF007AFF becomes 0xCC007AFF, 80% opaque.
  return QColor::fromRgba(hovered_ ? (base & 0x00FFFFFF) | 0xCC000000 : base);
}

QSize VaderToggle::sizeHint() const {
  return {isInteractive() ? kInteractiveWidth : kLabelOnlyWidth, kHeight};
}

void VaderToggle::refresh() {
  const bool interactive = isInteractive();
  // Losing the ability drops a press in progress, so its release is no tap, and clears the hover
  // look, which then returns only with the next enter event.
  if (!interactive) {
    hovered_ = false;
    pressed_ = false;
  }
  setFixedSize(sizeHint());
  setCursor(interactive ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setAccessibleName(label());
  update();
}

void VaderToggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF pill(0, 0, width(), kHeight);
  QPainterPath clip;
  clip.addRoundedRect(pill, 12, 12);
  p.setClipPath(clip);
  p.fillPath(clip, pillColor());

  const bool on = isOn();
  const QRectF content = pill.adjusted(2, 2, -2, -2);
  QFont font = uiFont(12, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.24);
  p.setFont(font);
  p.setPen(Qt::white);
  if (!isInteractive()) {
    p.drawText(content, Qt::AlignCenter, label());
    return;
  }
  // At width 54 the content spans x 2 to 52. On puts the text at 2 to 32 and the knob at 32 to 52;
  // off puts the knob at 2 to 22 and the text at 22 to 52.
  const QRectF knob(on ? content.right() - 20 : content.left(), content.top(), 20, 20);
  const QRectF text(on ? content.left() : knob.right(), content.top(), 30, 20);
  p.drawText(text, Qt::AlignCenter, label());
  // A light shadow under the knob, then the knob.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 0x30));
  p.drawEllipse(knob.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5));
  p.setBrush(Qt::white);
  p.drawEllipse(knob);
}

void VaderToggle::mousePressEvent(QMouseEvent* e) {
  // Accepted even when not interactive, so the click does not go on to a tappable parent.
  e->accept();
  pressed_ = isInteractive() && e->button() == Qt::LeftButton;
}

void VaderToggle::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  const bool tap = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  pressed_ = false;
  // The ability is asked again because it may have changed since the press.
  if (tap && isInteractive()) onTap();
}

void VaderToggle::enterEvent(QEnterEvent*) {
  if (!isInteractive()) return;
  hovered_ = true;
  update();
}

void VaderToggle::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void VaderToggle::keyPressEvent(QKeyEvent* e) { e->accept(); }

void VaderToggle::onTap() {
  SynthesisModel& synth = *ctx_.models.synthesis;
  if (!isOn()) {
    if (isAT_) synth.enableATSynthesis(isMic_);
    else synth.enableNCSynthesis(isMic_);
    return;
  }
  // Incoming audio asks for a reason in every case. The microphone asks only while isWidgetEnabled
  // is false, and then for AT, or for NC outside AT mode; so a microphone NC toggle in AT mode
  // goes off at once.
  const bool askReason = !isMic_ || (!ctx_.models.activate->isWidgetEnabled &&
                                     (isAT_ || !Constants::isATMode));
  if (!askReason) {
    turnOffAtOnce();
    return;
  }
  if (ctx_.pages.showDisableSynth) ctx_.pages.showDisableSynth(ctx_, isMic_, isAT_);
}

void VaderToggle::turnOffAtOnce() {
  SynthesisModel& synth = *ctx_.models.synthesis;
  if (isAT_) synth.disableATSynthesis(isMic_, kFastAccessReason);
  else synth.disableNCSynthesis(isMic_, kFallbackNcReason);
}

}  // namespace vader::ui
