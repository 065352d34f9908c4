/*
 * Asks for a reason before conversion is turned off and passes it to the synthesis model. Picking
 * an entry stores reason_ and runs refresh(), which enables the red button; pressing it sends the
 * request and closes the dialog. The audio device model triggers refresh() too, and the dialog
 * closes itself when the device list for its side is empty. Every way out through close() passes
 * the closing_ flag, so the route is removed once.
 */
#include "apps/main_ui/pages/disable_synth_page.h"
#include "apps/main_ui/pages/page_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/pages/feedback_types.h"
#include "apps/main_ui/utils/scheduler.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/drop_down_field.h"
#include "apps/main_ui/widgets/route_stack.h"

namespace vader::ui {
namespace {

const QColor kPanel(55, 28, 26);
const QColor kDisableRed(217, 45, 32);

// "Disable": red with white text; grey while no reason is chosen.
class DisableButton : public QAbstractButton {
 public:
  explicit DisableButton(QWidget* parent) : QAbstractButton(parent) {
    setText(QStringLiteral("Disable"));
    setFont(uiFont(14, QFont::DemiBold));
    setMinimumSize(100, 52);
    setCursor(Qt::PointingHandCursor);
  }
  QSize sizeHint() const override {
    // 16 px of room on each side of the text, but at least the minimum size: a text 50 px wide
    // gives 82 and is raised to 100, one of 90 px gives 122.
    return QSize(fontMetrics().horizontalAdvance(text()) + 32, 52).expandedTo(minimumSize());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = isEnabled() ? kDisableRed : QColor(120, 120, 120, 0x88);
    if (isEnabled() && isDown()) fill = fill.darker(115);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    p.setPen(isEnabled() ? QColor(Qt::white) : QColor(255, 255, 255, 0x99));
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
  }
};

}  // namespace

DisableSynthPage::DisableSynthPage(UiContext& ctx, bool isMic, bool isAT, QWidget* parent)
    : QWidget(parent), ctx_(ctx), isMic_(isMic), isAT_(isAT) {
  setObjectName(QStringLiteral("disableSynthPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(16);

  column->addWidget(buildWarningHeader(QStringLiteral("Warning"), 18, QFont::DemiBold, this));

  // One paragraph in three runs: grey, white (with its line break), grey.
  auto* message = new QLabel(this);
  message->setObjectName(QStringLiteral("disableMessage"));
  message->setFont(uiFont(15));
  message->setWordWrap(true);
  message->setTextFormat(Qt::RichText);
  message->setText(QStringLiteral(
      "<p style=\"line-height:140%; margin:0\">"
      "<span style=\"color:#a3a3a3\">Turning off Vader might </span>"
      "<span style=\"color:#ffffff\">degrade call quality<br>and experience.</span>"
      "<span style=\"color:#a3a3a3\"> Please specify the reason for disabling.</span></p>"));
  column->addWidget(message);

  picker_ = new DropDownField(QString::fromUtf8(kReasonLabel), QString::fromUtf8(kHint), 110, this);
  picker_->setEntries(negativeFeedbackTexts());
  // The reason is stored before refresh(), which reads it to set the button and to hand the
  // selection back to the picker.
  picker_->onSelected = [this](const QString& reason) {
    reason_ = reason;
    refresh();
  };
  column->addWidget(picker_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  cancel_ = buildCommonFilledButton(QStringLiteral("Cancel"), [this] { close(); }, this);
  disable_ = new DisableButton(this);
  connect(disable_, &QAbstractButton::clicked, this, [this] { onDisable(); });
  buttons->addWidget(cancel_, 1);
  buttons->addWidget(disable_, 1);
  column->addLayout(buttons);

  connect(ctx.models.audioDevices.get(), &ChangeNotifier::changed, this, &DisableSynthPage::refresh);
  refresh();
}

void DisableSynthPage::refresh() {
  // The list is as wide as the window less 44 px, whatever the panel's own width.
  if (QWidget* win = &ctx_.routes; win->width() > 44) picker_->setFixedWidth(win->width() - 44);
  // Hands the picker its own entries again together with reason_, so the choice survives a refresh
  // caused by a device change.
  picker_->setEntries(picker_->entries(), reason_);
  disable_->setEnabled(!reason_.isEmpty());
  disable_->setCursor(reason_.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
  // Nothing to turn off without a device: close once this frame is drawn.
  if (ctx_.models.audioDevices->isEmpty(isMic_) && !closeQueued_) {
    // Set before posting, so repeated refreshes queue a single close. Posting also matters when
    // the list is already empty in the constructor: the dialog is not on the route stack yet, and
    // removing it at that point would come too early.
    closeQueued_ = true;
    QPointer<DisableSynthPage> self(this);
    ctx_.loop.post([self] {
      if (self) self->close();
    });
  }
}

void DisableSynthPage::onDisable() {
  // The button is disabled without a reason, but the check is repeated here so that no request
  // leaves with an empty one, or after closing has begun.
  if (reason_.isEmpty() || closing_) return;
  SynthesisModel& synth = *ctx_.models.synthesis;
  // isAT_ picks which of the two conversions is turned off, and isMic_ the side it applies to;
  // both are fixed when the dialog is created.
  if (isAT_) synth.disableATSynthesis(isMic_, reason_.toStdString());
  else synth.disableNCSynthesis(isMic_, reason_.toStdString());
  close();
}

void DisableSynthPage::close() {
  // "Cancel", a sent request and the queued close can follow one another; the later calls stop
  // here.
  if (closing_) return;
  closing_ = true;
  ctx_.routes.remove(this);
}

void DisableSynthPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kPanel);
  p.drawRoundedRect(QRectF(rect()), 15, 15);
}

void showDisableSynthDialog(UiContext& ctx, bool isMic, bool isAT) {
  RouteOptions options;
  options.kind = RouteKind::kDialog;
  options.argument = DisableSynthArgs{isMic, isAT};
  options.margins = QMargins(10, 58, 10, 10);
  options.barrierDismissible = true;  // an outside tap is "Cancel"
  // An outside tap does not go through onDisable(), so it leaves the conversion as it was.
  ctx.routes.push(DisableSynthPage::kRoute, new DisableSynthPage(ctx, isMic, isAT), std::move(options));
}

}  // namespace vader::ui
