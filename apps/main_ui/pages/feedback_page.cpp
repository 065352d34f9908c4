/*
 * Collects a good or bad rating with one fixed text and shows the form, a spinner overlay or a
 * thank-you view, depending on the state of the feedback model. Presses and picks go to the model;
 * its change signal then runs refresh(), which sets the widgets from the model again. The form and
 * the thank-you view share one layout and take turns being visible.
 */
#include "apps/main_ui/pages/feedback_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/pages/feedback_types.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/drop_down_field.h"

namespace vader::ui {
namespace {

// "Good" or "Bad": a pill outlined in white at 20 %, filled with its colour while selected.
class RatingButton : public QAbstractButton {
 public:
  RatingButton(const QString& text, const QString& icon, QColor selectedFill, QWidget* parent)
      : QAbstractButton(parent), fill_(selectedFill), icon_(assetPath(icon), this) {
    setText(text);
    setCheckable(true);
    setFont(uiFont(14, QFont::DemiBold));
    setMinimumSize(100, 48);
    setCursor(Qt::PointingHandCursor);
  }
  QSize sizeHint() const override {
    // Icon 20, gap 8 and 48 for both sides together: a text 40 px wide gives 116 by 48. A very
    // short text still gets the minimum width of 100.
    return QSize(fontMetrics().horizontalAdvance(text()) + 20 + 8 + 48, 48).expandedTo(minimumSize());
  }
  QColor selectedFill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moved in by half a pixel, so the 1 px outline lies on whole pixels and is not cut off at the
    // widget's edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Half the height gives round ends: a 48 px button has a 47 px outline and a radius of 23.5.
    // The limit of 100 matters only above a height of 201 px.
    const qreal radius = std::min<qreal>(100, r.height() / 2);
    p.setPen(QPen(QColor(255, 255, 255, 0x33), 1));
    p.setBrush(isChecked() ? fill_ : QColor(Qt::transparent));
    p.drawRoundedRect(r, radius, radius);
    const int textWidth = fontMetrics().horizontalAdvance(text());
    const int contentWidth = 20 + 8 + textWidth;
    // Centres icon, gap and text as one block: with a 40 px text in a 116 px button the block is
    // 68 wide, the icon starts at 24 and the text at 52.
    const int left = (width() - contentWidth) / 2;
    icon_.render(&p, QRectF(left, (height() - 20) / 2.0, 20, 20));
    p.setPen(Qt::white);
    p.setFont(font());
    p.drawText(QRect(left + 28, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }
  // The model decides the selection; a press only asks.
  void nextCheckState() override {}

 private:
  QColor fill_;
  QSvgRenderer icon_;
};

// A white arc turning while shown.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(36, 36);
    animation_.setStartValue(0.0);
    animation_.setEndValue(360.0);
    animation_.setDuration(1000);
    animation_.setLoopCount(-1);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      angle_ = v.toDouble();
      update();
    });
  }

 protected:
  // The loop count of -1 gives the animation no end of its own, so the hide event has to stop it;
  // otherwise a hidden spinner would keep its timer running.
  void showEvent(QShowEvent*) override { animation_.start(); }
  void hideEvent(QHideEvent*) override { animation_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arcs in sixteenths of a degree, counter-clockwise, so the minus sign makes the
    // arc turn clockwise. At 90 degrees it starts at -1440; the span stays 4320, three quarters of
    // a circle. The inset of 3 leaves room for the half of the 4 px pen that lies outside the
    // line.
    p.drawArc(QRectF(rect()).adjusted(3, 3, -3, -3), static_cast<int>(-angle_ * 16), 270 * 16);
  }

 private:
  QVariantAnimation animation_;
  double angle_ = 0;
};

// Covers the form while a submission runs and takes every pointer event.
class SubmittingOverlay : public QWidget {
 public:
  explicit SubmittingOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("submittingOverlay"));
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    column->addWidget(new Spinner(this), 0, Qt::AlignHCenter);
    column->addSpacing(12);
    auto* text = makeLabel(QString::fromUtf8(FeedbackPage::kSubmitting), 14, QFont::Normal, Qt::white, this);
    column->addWidget(text, 0, Qt::AlignHCenter);
    column->addStretch(1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x0E, 0x0E, 0x0E, 0x99));
  }
  // QWidget's own mouse handlers ignore the event, which then goes on to the parent. Accepting it
  // ends it at the overlay.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
};

}  // namespace

FeedbackPage::FeedbackPage(UiContext& ctx, std::function<void()> goHome, QWidget* parent)
    : QWidget(parent), ctx_(ctx), goHome_(std::move(goHome)) {
  setObjectName(QStringLiteral("feedbackPage"));
  FeedbackModel& model = *ctx.models.feedback;
  // Every visit starts with an empty form.
  model.initState();

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);

  // ---- the form ----
  form_ = new QWidget(this);
  auto* column = new QVBoxLayout(form_);
  column->setContentsMargins(12, 16, 12, 16);
  column->setSpacing(16);
  QLabel* title = makeLabel(QString::fromUtf8(kTitle), 15, QFont::DemiBold, Qt::white, form_);
  title->setWordWrap(true);
  column->addWidget(title);

  auto* ratings = new QHBoxLayout;
  ratings->setSpacing(12);
  good_ = new RatingButton(QStringLiteral("Good"), QStringLiteral("assets/icons/feedback_thumb_up.svg"),
                           QColor(8, 69, 44), form_);
  bad_ = new RatingButton(QStringLiteral("Bad"), QStringLiteral("assets/icons/feedback_thumb_down.svg"),
                          QColor(134, 21, 12), form_);
  // Connected to clicked and not to toggled: setChecked() in refresh() emits toggled as well,
  // which would send the model's own state back to it as a new press.
  connect(good_, &QAbstractButton::clicked, this, [this] { ctx_.models.feedback->toggleSentiment(true); });
  connect(bad_, &QAbstractButton::clicked, this, [this] { ctx_.models.feedback->toggleSentiment(false); });
  ratings->addWidget(good_);
  ratings->addWidget(bad_);
  ratings->addStretch(1);
  column->addLayout(ratings);

  auto* divider = new QFrame(form_);
  divider->setFixedHeight(1);
  divider->setAutoFillBackground(true);
  QPalette dpal = divider->palette();
  dpal.setColor(QPalette::Window, QColor(255, 255, 255, 0x1F));
  divider->setPalette(dpal);
  column->addWidget(divider);

  picker_ = new DropDownField(QString::fromUtf8(kPickerLabel), QString::fromUtf8(kHint), 120, form_);
  picker_->onSelected = [this](const QString& text) { ctx_.models.feedback->setDescription(text.toStdString()); };
  column->addWidget(picker_);
  column->addStretch(1);

  buttonRow_ = new QWidget(form_);
  auto* buttons = new QHBoxLayout(buttonRow_);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(12);
  cancel_ = buildCommonOutlinedButton(QStringLiteral("Cancel"), [this] { ctx_.models.feedback->resetForm(); }, buttonRow_);
  submit_ = buildCommonFilledButton(QStringLiteral("Submit"), [this] { ctx_.models.feedback->submit(); }, buttonRow_);
  buttons->addWidget(cancel_, 1);
  buttons->addWidget(submit_, 1);
  column->addWidget(buttonRow_);
  stack->addWidget(form_);

  // Not added to the stack layout, because it has to lie over the form and not below it. Its
  // geometry is therefore set by hand in refresh() and resizeEvent().
  overlay_ = new SubmittingOverlay(this);
  overlay_->hide();

  // ---- the thank-you view ----
  thanks_ = new QWidget(this);
  thanks_->setObjectName(QStringLiteral("feedbackThanks"));
  auto* thanksColumn = new QVBoxLayout(thanks_);
  thanksColumn->setContentsMargins(12, 16, 12, 16);
  thanksColumn->setSpacing(16);
  thanksColumn->addStretch(1);
  thanksColumn->addWidget(new SvgPicture(QStringLiteral("assets/icons/feedback_submit.svg"), 120, 0, thanks_),
                          0, Qt::AlignHCenter);
  QLabel* thanksText = makeLabel(QString::fromUtf8(kThanks), 18, QFont::DemiBold, Qt::white, thanks_);
  thanksText->setAlignment(Qt::AlignCenter);
  thanksColumn->addWidget(thanksText);
  thanksColumn->addStretch(1);
  returnHome_ = buildCommonFilledButton(QStringLiteral("Return to Home"), [this] {
    if (goHome_) goHome_();
  }, thanks_);
  thanksColumn->addWidget(returnHome_);
  stack->addWidget(thanks_);

  // Connected only after initState() and after the widgets exist, so no change signal can reach
  // refresh() while its pointers are still unset.
  connect(&model, &ChangeNotifier::changed, this, &FeedbackPage::refresh);
  refresh();
}

void FeedbackPage::refresh() {
  const FeedbackModel& model = *ctx_.models.feedback;
  const bool submitted = model.isSubmitted();
  form_->setVisible(!submitted);
  thanks_->setVisible(submitted);
  overlay_->setVisible(!submitted && model.isSubmitting());
  // Under the overlay nothing of the form reacts, keys included.
  form_->setEnabled(!model.isSubmitting());
  // isVisibleTo() tells whether the overlay would show once the page does. isVisible() would be
  // false while the page itself is hidden, as during the constructor, and the overlay would miss
  // its geometry.
  if (overlay_->isVisibleTo(this)) {
    overlay_->setGeometry(rect());
    overlay_->raise();
  }

  const std::optional<bool> rating = model.sentiment();
  // The rating has three states. An empty optional equals neither true nor false, so without a
  // rating both buttons end up unchecked.
  good_->setChecked(rating == true);
  bad_->setChecked(rating == false);
  picker_->setVisible(rating.has_value());
  if (rating) {
    // 24 is the form's left and right margin of 12 each: a page 360 px wide gives a picker of 336.
    // At 24 or less nothing is set, since the result would be zero or negative.
    if (width() > 24) picker_->setFixedWidth(width() - 24);
    const QStringList entries = *rating ? positiveFeedbackTexts() : negativeFeedbackTexts(Constants::isATMode);
    // A new rating builds a fresh picker: new entries and no selection left from the other list.
    if (pickerRating_ != rating) picker_->setEntries({}, {});
    pickerRating_ = rating;
    picker_->setEntries(entries, QString::fromStdString(model.description().value_or("")));
  } else {
    // Forgetting the rating makes the next one count as new even if it is the same: good, none,
    // good empties the picker before filling it again.
    pickerRating_.reset();
  }
  // Cancel and Submit appear once a text is chosen; a rating alone is not enough to submit.
  buttonRow_->setVisible(model.description().has_value() && !model.isSubmitting());
}

void FeedbackPage::resizeEvent(QResizeEvent*) {
  overlay_->setGeometry(rect());
  if (width() > 24) picker_->setFixedWidth(width() - 24);
}

}  // namespace vader::ui
