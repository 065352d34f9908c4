/*
 * Builds the notice cards from a painted background, a text row and a chevron, and runs the voice
 * invitation on top of them. The model's changed signal leads to refresh, which decides whether
 * the card shows. Mouse events on the card go through the event filter to onTap, which locks the
 * card, opens the window and starts the timer that unlocks it. The lock is shared by the tap, the
 * timer and refresh.
 */
#include "apps/main_ui/widgets/notification_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/widgets/common_widgets.h"

namespace vader::ui {
namespace {

class Card : public QWidget {
 public:
  explicit Card(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // fromRgba keeps the alpha: 0x29 is 41 of 255, about 16 %, so the background shows through.
    p.setBrush(QColor::fromRgba(NotificationCommon::kCardColor));
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
};

class Chevron : public QWidget {
 public:
  explicit Chevron(QWidget* parent)
      : QWidget(parent), renderer_(assetPath(QStringLiteral("assets/icons/chevron.svg")), this) {
    setFixedSize(20, 20);
    // Presses on the chevron land on the widgets behind it and so reach the card that holds it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    renderer_.render(&p, QRectF(rect()));
  }

 private:
  QSvgRenderer renderer_;
};

}  // namespace

QWidget* NotificationCommon::container(QWidget* content, QWidget* parent) {
  auto* card = new Card(parent);
  card->setObjectName(QStringLiteral("notificationCard"));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(12, 6, 12, 6);
  // The layout makes the card the parent of content, which is then deleted with it.
  layout->addWidget(content);
  return card;
}

QWidget* NotificationCommon::row(const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  QLabel* label = makeLabel(text, 14, QFont::Normal, QColor::fromRgba(kTextColor), row);
  label->setWordWrap(true);
  // Like the chevron, the label must not take the press, or a tap on the text would depend on how
  // the label handles it.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(label, 1);
  layout->addWidget(chevron(row), 0, Qt::AlignVCenter);
  return row;
}

QWidget* NotificationCommon::chevron(QWidget* parent) { return new Chevron(parent); }

VoicePersonalisationNotif::VoicePersonalisationNotif(UiContext& ctx, QWidget* parent)
    : QWidget(parent), ctx_(ctx) {
  setObjectName(QStringLiteral("voicePersonalisationNotif"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  card_ = NotificationCommon::container(NotificationCommon::row(QString::fromUtf8(kText)), this);
  card_->installEventFilter(this);
  layout->addWidget(card_);
  connect(ctx.models.voicePersonalisation.get(), &ChangeNotifier::changed, this,
          &VoicePersonalisationNotif::refresh);
  // Sets the first state, since the signal reports just later changes.
  refresh();
}

VoicePersonalisationNotif::~VoicePersonalisationNotif() { unlockTimer_.cancel(); }

// Works the state out afresh from the model and the lock, so it can be called at any time and
// repeatedly.
void VoicePersonalisationNotif::refresh() {
  const VoicePersonalisationModel& model = *ctx_.models.voicePersonalisation;
  const bool shown = !model.isPersonalised() && model.isPersonalisationEnabled();
  if (!shown) {
    // A card that goes away forgets its lock, so it comes back tappable.
    unlockTimer_.cancel();
    locked_ = false;
  }
  // Not yet placed: only hiding is safe (showing would open a window of its own); the layout
  // that takes it shows it unless it was hidden here.
  if (parentWidget() || !shown) setVisible(shown);
  card_->setCursor(locked_ ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

// A tap is a left press followed by a left release inside the card; dragging off before letting go
// cancels it. Both events are consumed here.
bool VoicePersonalisationNotif::eventFilter(QObject* watched, QEvent* event) {
  if (watched == card_) {
    if (event->type() == QEvent::MouseButtonPress) {
      pressed_ = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
      return true;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* e = static_cast<QMouseEvent*>(event);
      const bool tap = pressed_ && e->button() == Qt::LeftButton &&
                       card_->rect().contains(e->position().toPoint());
      pressed_ = false;
      if (tap) onTap();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void VoicePersonalisationNotif::onTap() {
  if (locked_) return;
  // The lock is set before the model is called, so a tap arriving during that call is dropped. A
  // tap at 0 ms opens the window, one at 1500 ms is ignored, one after 2000 ms works again.
  locked_ = true;
  refresh();
  ctx_.models.voicePersonalisation->showPersonalisationWindow();
  unlockTimer_.cancel();
  // The pointer turns null when the widget is destroyed, so a late callback does nothing.
  QPointer<VoicePersonalisationNotif> self(this);
  unlockTimer_ = ctx_.loop.singleShot(kTapLock, [self] {
    if (self) self->unlock();
  });
}

void VoicePersonalisationNotif::unlock() {
  locked_ = false;
  refresh();
}

}  // namespace vader::ui
