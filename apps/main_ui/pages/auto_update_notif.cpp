/*
 * Presents an available, scheduled or finished update in two places: a notice inside the page and
 * a sheet on the route stack. ModelSource adapts the update model to the AutoUpdateSource
 * interface, and notice and sheet share one source by shared_ptr, so either may be destroyed
 * first. Each registers a listener in its constructor, redraws from the source's current values in
 * refresh(), and removes the listener in its destructor. Every refresh of the notice also posts
 * checkSheet(), which opens or closes the sheet to match the state.
 */
#include "apps/main_ui/pages/auto_update_notif.h"

#include <map>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/models/auto_update_model.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/route_stack.h"
#include "apps/main_ui/widgets/shell_widgets.h"

namespace vader::ui {
namespace {

// fromRgba() reads 0xAARRGGBB, so the leading 0x29 is the alpha: 41 of 255, about 16 % blue over
// whatever lies behind the card.
const QColor kNoticeBlue = QColor::fromRgba(0x29007AFF);
const QColor kNoticeText = QColor::fromRgba(0xFFC7E2FF);
const QColor kUpdatedCard = QColor::fromRgba(0xFF1F1F1F);
const QColor kSheetPanel = QColor::fromRgba(0xFF232323);

// Forwards to the model by reference and does not own it, so the model must outlive every holder
// of this source.
class ModelSource : public AutoUpdateSource {
 public:
  explicit ModelSource(AutoUpdateModel& model) : m_(model) {}
  ~ModelSource() override {
    // The connections below have no receiver object, so Qt would not drop them when a listener's
    // owner goes; whatever is still registered is cut here.
    for (const auto& [id, connection] : connections_) QObject::disconnect(connection);
  }
  AutoUpdateState state() const override { return m_.state(); }
  bool hasBeenUpdated() const override { return m_.hasBeenUpdated(); }
  bool restartRequired() const override { return m_.restartRequired(); }
  // A time the model does not have becomes an empty string, so the text builders can join the
  // parts without checking.
  std::string startTimeText() const override { return m_.startTimeText().value_or(""); }
  std::string endTimeText() const override { return m_.endTimeText().value_or(""); }
  std::string forceTimeText() const override { return m_.forceTimeText().value_or(""); }
  bool shouldShowBottomSheet() override { return m_.shouldShowBottomSheet(); }
  void resetHasBeenUpdated() override { m_.resetHasBeenUpdated(); }
  void onUpdateNowClick() override { m_.onUpdateNowClick(); }
  // A listener is a connection to the model's changed() signal.
  ListenerId addListener(std::function<void()> l) override {
    // The entry is stored under the current id, and the post-increment below returns that same id:
    // the first caller gets 1, the second 2.
    connections_.emplace(nextId_, QObject::connect(&m_, &ChangeNotifier::changed, std::move(l)));
    return nextId_++;
  }
  void removeListener(ListenerId id) override {
    // An unknown or already removed id is ignored, so removing twice does no harm.
    if (const auto it = connections_.find(id); it != connections_.end()) {
      QObject::disconnect(it->second);
      connections_.erase(it);
    }
  }

 private:
  AutoUpdateModel& m_;
  std::map<ListenerId, QMetaObject::Connection> connections_;
  // Ids start at 1, so a widget's initial listener_ of 0 matches no entry.
  ListenerId nextId_ = 1;
};

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

std::shared_ptr<AutoUpdateSource> autoUpdateSourceOf(AutoUpdateModel& model) {
  return std::make_shared<ModelSource>(model);
}

// Decides between the notice's two cards and whether a sheet may stay open. A new state that needs
// the agent's attention has to be added here and in both text functions below.
bool isUpdatePending(AutoUpdateState state) {
  return state == AutoUpdateState::kReadyToInstall ||
         state == AutoUpdateState::kWaitingForScheduledTime ||
         state == AutoUpdateState::kForceUpdateScheduled;
}

// The state must be kChecking as well, so this and isUpdatePending() cannot both hold for one
// state, and the card goes away as soon as a new update moves the model on.
bool isAppUpdated(const AutoUpdateSource& source) {
  return source.state() == AutoUpdateState::kChecking && source.hasBeenUpdated();
}

std::string autoUpdateStateText(const AutoUpdateSource& source) {
  switch (source.state()) {
    case AutoUpdateState::kReadyToInstall:
      return "New Version Available, Update Now!";
    case AutoUpdateState::kWaitingForScheduledTime:
      return "Update Scheduled at " + source.startTimeText() + " to " + source.endTimeText();
    case AutoUpdateState::kForceUpdateScheduled:
      return "Vader application will force update at " + source.forceTimeText();
    default:
      return {};
  }
}

// Returns the text as runs so that the styling stays in AutoUpdateDialog::refresh(), which also
// turns each \n into a line break. States that are not pending give an empty list and so a blank
// message.
std::vector<UpdateMessageRun> autoUpdateMessageRuns(const AutoUpdateSource& source) {
  switch (source.state()) {
    case AutoUpdateState::kWaitingForScheduledTime:
      return {{"Newer version of Vader is available, you are required to update at the earliest "
               "for improved audio performance. ",
               false},
              {"Please ensure that you are not part of an active call.\n\n", true},
              {"Update Scheduled at " + source.startTimeText() + " to " + source.endTimeText() + ".",
               true}};
    case AutoUpdateState::kReadyToInstall:
      return {{"Newer version of Vader is available. You are required to update at the earliest "
               "for improved audio performance. ",
               false},
              {"Please ensure that you are not part of an active call.", true}};
    case AutoUpdateState::kForceUpdateScheduled:
      return {{"Vader application will force update in the next ", false},
              {"10 minutes. ", true},
              {"Click to update now.\n\n", false},
              {"Please ensure that you are not on an active call.", true}};
    default:
      return {};
  }
}

// ---- sheet ---------------------------------------------------------------------------------

AutoUpdateDialog::AutoUpdateDialog(UiContext& ctx, std::shared_ptr<AutoUpdateSource> source,
                                   QWidget* parent)
    : QWidget(parent), ctx_(ctx), source_(std::move(source)) {
  setObjectName(QStringLiteral("autoUpdateDialog"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 20);
  column->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->addWidget(makeLabel(QStringLiteral("Update Scheduled"), 17, QFont::DemiBold), 1);
  auto* cross = new SvgPicture(QStringLiteral("assets/icons/close.svg"), 22, 4, this);
  cross->setObjectName(QStringLiteral("closeButton"));
  cross->setTappable(true);
  connect(cross, &QAbstractButton::clicked, this, [this] { close(); });
  header->addWidget(cross);
  column->addLayout(header);

  auto* box = new RoundedCard(QColor::fromRgba(0xFF353535), 12, 12, this);
  box->setObjectName(QStringLiteral("updateMessageBox"));
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(12, 12, 12, 12);
  message_ = makeLabel(QString(), 14, QFont::Normal, Qt::white, box);
  message_->setObjectName(QStringLiteral("updateMessage"));
  message_->setTextFormat(Qt::RichText);
  message_->setWordWrap(true);
  boxLayout->addWidget(message_);
  column->addWidget(box);

  updateNow_ = buildCommonFilledButton(QStringLiteral("Update Now"), [this] {
    // The sheet goes first; the model may close the window while installing.
    auto keep = source_;
    // The dialog may be gone after this call, so the next line uses the local copy of the source
    // and no member.
    close();
    keep->onUpdateNowClick();
  }, this);
  column->addWidget(updateNow_);

  // The callback holds a weak pointer, so a notification that arrives once the dialog is gone does
  // nothing.
  listener_ = source_->addListener([self = QPointer<AutoUpdateDialog>(this)] {
    if (self) self->refresh();
  });
  // Must come after message_ and updateNow_ are built. A dialog made by showAutoUpdateSheet() has
  // no parent yet, so this first call fills in the text and skips the placement.
  refresh();
}

// Needed because the source is shared and may live on after the dialog with the callback still
// registered.
AutoUpdateDialog::~AutoUpdateDialog() { source_->removeListener(listener_); }

// Names this widget's own route instead of popping whatever happens to be on top.
void AutoUpdateDialog::close() { ctx_.routes.remove(this); }

void AutoUpdateDialog::refresh() {
  QString html;
  for (const auto& run : autoUpdateMessageRuns(*source_)) {
    // Escaping comes first; the other way round the inserted <br> tags would be escaped too and
    // show as text. "call.\n\n" becomes "call.<br><br>".
    QString text = q(run.text).toHtmlEscaped().replace(QStringLiteral("\n"), QStringLiteral("<br>"));
    html += run.bold ? QStringLiteral("<span style=\"color:#FFFFFF; font-weight:700;\">") + text +
                           QStringLiteral("</span>")
                     : QStringLiteral("<span style=\"color:rgba(255,255,255,153);\">") + text +
                           QStringLiteral("</span>");
  }
  message_->setText(html);
  // Text and button visibility are both settled before the height is measured, because a hidden
  // button takes no room in the layout.
  updateNow_->setVisible(source_->state() != AutoUpdateState::kWaitingForScheduledTime);
  // The sheet's height follows its text; keep it anchored to the bottom.
  if (QWidget* holder = parentWidget()) {
    // The holder's height is the upper limit. With a holder 600 high, a hint of 240 puts the sheet
    // at y 360; a hint of 700 is cut to 600 and starts at y 0.
    const int h = std::min(sizeHint().height(), holder->height());
    setGeometry(0, holder->height() - h, holder->width(), h);
  }
}

// The message wraps, so the height is worked out for a given width: the parent's, or 375 while
// there is no parent or it has no width yet.
QSize AutoUpdateDialog::sizeHint() const {
  const int w = parentWidget() && parentWidget()->width() > 0 ? parentWidget()->width() : 375;
  return {w, layout()->totalHeightForWidth(w)};
}

void AutoUpdateDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  const QRectF r = rect();
  // The shape reaches 16 px below the widget and the clip cuts that part off. On a sheet 240 high
  // it ends at 256, so the lower corner arcs fall outside and the bottom edge stays square.
  path.addRoundedRect(r.adjusted(0, 0, 0, 16), 16, 16);  // rounded top only
  p.setClipRect(r);
  p.fillPath(path, kSheetPanel);
}

void showAutoUpdateSheet(UiContext& ctx, std::shared_ptr<AutoUpdateSource> source) {
  RouteOptions options;
  options.kind = RouteKind::kSheet;
  options.margins = QMargins();
  ctx.routes.push(kAutoUpdSheetRoute, new AutoUpdateDialog(ctx, std::move(source)), std::move(options));
}

// ---- notice --------------------------------------------------------------------------------

AutoUpdateNotif::AutoUpdateNotif(UiContext& ctx, std::shared_ptr<AutoUpdateSource> source,
                                 QWidget* parent)
    : QWidget(parent), ctx_(ctx), source_(std::move(source)) {
  setObjectName(QStringLiteral("autoUpdateNotif"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  pending_ = new RoundedCard(kNoticeBlue, 8, 8, this);
  pending_->setObjectName(QStringLiteral("updatePendingCard"));
  pending_->setCursor(Qt::PointingHandCursor);
  // A tap does not ask shouldShowBottomSheet(), so the agent can reopen the sheet as often as
  // wanted. The sheet gets its own share of the source.
  pending_->setOnTap([this] { showAutoUpdateSheet(ctx_, source_); });
  auto* row = new QHBoxLayout(pending_);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(8);
  pendingText_ = makeLabel(QString(), 14, QFont::Normal, kNoticeText, pending_);
  pendingText_->setObjectName(QStringLiteral("updateStateText"));
  pendingText_->setWordWrap(true);
  row->addWidget(pendingText_, 1);
  row->addWidget(new SvgPicture(QStringLiteral("assets/icons/chevron.svg"), 20, 0, pending_));
  column->addWidget(pending_);

  updated_ = new RoundedCard(kUpdatedCard, 8, 8, this);
  updated_->setObjectName(QStringLiteral("updatedCard"));
  updated_->setCursor(Qt::PointingHandCursor);
  auto* updatedRow = new QHBoxLayout(updated_);
  updatedRow->setContentsMargins(12, 8, 8, 8);
  updatedRow->setSpacing(8);
  updatedRow->addWidget(new SvgPicture(QStringLiteral("assets/icons/update_info.svg"), 18, 0, updated_),
                        0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(8);
  updatedText_ = makeLabel(QString(), 12, QFont::Normal, Qt::white, updated_);
  updatedText_->setObjectName(QStringLiteral("updatedText"));
  updatedText_->setWordWrap(true);
  texts->addWidget(updatedText_);
  auto* restart = new QPushButton(QStringLiteral("Restart Now"), updated_);
  restart->setObjectName(QStringLiteral("restartNow"));
  restart->setFont(uiFont(12, QFont::DemiBold));
  restart->setCursor(Qt::PointingHandCursor);
  restart->setStyleSheet(QStringLiteral(
      "QPushButton { background: #FFFFFF; color: #000000; border: none; border-radius: 6px;"
      " padding: 6px 12px; } QPushButton:pressed { background: #D6D6D6; }"));
  connect(restart, &QPushButton::clicked, this, [this] {
    // Restarting the machine is the agent's own step; the press is only recorded.
    ctx_.log.info("AutoUpdateNotif: Restart Now pressed");
  });
  restartNow_ = restart;
  texts->addWidget(restart, 0, Qt::AlignLeft);
  updatedRow->addLayout(texts, 1);
  auto* cross = new SvgPicture(QStringLiteral("assets/icons/close.svg"), 16, 4, updated_);
  cross->setObjectName(QStringLiteral("updatedClose"));
  cross->setTappable(true);
  // Nothing is hidden here: the card goes at the next refresh() that finds hasBeenUpdated() false.
  connect(cross, &QAbstractButton::clicked, this, [this] { source_->resetHasBeenUpdated(); });
  updatedRow->addWidget(cross, 0, Qt::AlignTop);
  column->addWidget(updated_);

  listener_ = source_->addListener([self = QPointer<AutoUpdateNotif>(this)] {
    if (self) self->refresh();
  });
  refresh();
}

AutoUpdateNotif::~AutoUpdateNotif() { source_->removeListener(listener_); }

void AutoUpdateNotif::refresh() {
  const bool pending = isUpdatePending(source_->state());
  const bool updated = isAppUpdated(*source_);
  // Posted rather than called because the constructor also runs refresh(), before the notice can
  // be part of a shown page. Several posted checks may queue up; each reads the state afresh, and
  // the weak pointer covers a notice destroyed meanwhile.
  ctx_.loop.post([self = QPointer<AutoUpdateNotif>(this)] {
    if (self) self->checkSheet();
  });
  pending_->setVisible(pending);
  updated_->setVisible(!pending && updated);
  // With neither card to show, the whole notice hides and leaves no gap in the surrounding layout.
  setVisible(pending || updated);
  if (pending) pendingText_->setText(q(autoUpdateStateText(*source_)));
  if (updated) {
    const bool restart = source_->restartRequired();
    updatedText_->setText(
        restart ? QStringLiteral("Vader application has been updated to a newer version, please "
                                 "restart your machine.")
                : QStringLiteral("Vader application has been updated to a newer version."));
    restartNow_->setVisible(restart);
  }
}

// True when the current page is the notice itself or contains it at any depth; false when there is
// no current page.
bool AutoUpdateNotif::onShownPage() const {
  QWidget* page = ctx_.routes.currentPage();
  return page && (page == this || page->isAncestorOf(this));
}

void AutoUpdateNotif::checkSheet() {
  // Leaves before shouldShowBottomSheet() is asked, so the one automatic opening is not used up
  // while another page is shown; a later refresh can still use it.
  if (!onShownPage()) return;
  const bool pending = isUpdatePending(source_->state());
  bool open = false;
  // While an update is pending, a sheet on top is noted and left alone. Otherwise sheets are
  // popped until another route is on top, and a refused pop ends the loop, which would otherwise
  // spin forever.
  while (ctx_.routes.isTop(kAutoUpdSheetRoute)) {
    open = true;
    if (pending || !ctx_.routes.pop()) break;
  }
  // The order matters: shouldShowBottomSheet() is asked even when the sheet is already open. A
  // sheet opened by a tap thus uses up the automatic opening, and does not come back by itself
  // after the agent closes it in the same state.
  if (pending && source_->shouldShowBottomSheet() && !open) showAutoUpdateSheet(ctx_, source_);
}

}  // namespace vader::ui
