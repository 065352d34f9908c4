/*
 * Runs the sign-in screen: it collects the two ids, hands them to the activation model and reacts
 * to the results that come back through callbacks registered on that model. One of three bodies is
 * shown at a time (form, forgotten key, start-up error), and refresh() derives that choice from
 * the model and forgotKeyMode_. A successful activation pushes the navigation route, an existing
 * session pushes its own screen, and other failures become messages. Deactivation pops the routes
 * and resets the automatic button's label. The callbacks capture this, so the destructor has to
 * clear them before the page goes away.
 */
#include "apps/main_ui/pages/activate_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/models/activate_model.h"
#include "apps/main_ui/models/notifications_model.h"
#include "apps/main_ui/pages/page_parts.h"
#include "apps/main_ui/utils/log_text.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/utils/window_facility.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/route_stack.h"

namespace vader::ui {

using vader_api::ActivationMechanism;
using vader_api::UserProfileType;

namespace {

const QColor kFieldOutline(0x8A, 0x8A, 0x8A);
const QColor kFieldOutlineFocused(Qt::white);
const QColor kLinkBlue(0x4D, 0xA3, 0xFF);

// Covers the whole body while a sign-in runs: it takes every pointer and key event, so nothing
// under it can be pressed or typed into, and shows the spinner with "Activating...".
class BusyOverlay : public QWidget {
 public:
  // Strong focus lets refresh() move the keyboard focus here, which is what brings key events to
  // event() below.
  explicit BusyOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("busyOverlay"));
    setFocusPolicy(Qt::StrongFocus);
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    column->addWidget(buildBusyIndicator(QStringLiteral("Activating..."), this), 0, Qt::AlignCenter);
    column->addStretch(1);
  }

 protected:
  // Accepting the event and returning true ends its delivery here; an ignored mouse or key event
  // would travel on to the parent widget. Everything else, such as paint, resize and focus events,
  // still needs the normal QWidget handling.
  bool event(QEvent* e) override {
    switch (e->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
        e->accept();
        return true;
      default:
        return QWidget::event(e);
    }
  }
  // Tab must not move the focus to a field under the overlay.
  bool focusNextPrevChild(bool) override { return false; }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // An alpha of 1 out of 255 leaves the form visible under the overlay.
    p.fillRect(rect(), QColor(255, 255, 255, 0x01));
  }
};

// A text that reads as a link and acts as a button.
class LinkButton : public QPushButton {
 public:
  LinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    QFont f = uiFont(14, QFont::Medium);
    f.setUnderline(true);
    setFont(f);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent;"
                                 " padding: 4px 0px; text-align: left; }")
                      .arg(kLinkBlue.name()));
  }
};

// The divider with its text in the middle.
QWidget* buildDivider(const QString& text, QWidget* parent) {
  // Both lines have stretch 1 and the label has none, so the lines share the remaining width
  // equally and the text stays centred at any width.
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto line = [row] {
    auto* l = new QWidget(row);
    l->setFixedHeight(1);
    // A plain child widget does not paint its palette's Window colour by itself; without this the
    // line would be invisible.
    l->setAutoFillBackground(true);
    QPalette pal = l->palette();
    pal.setColor(QPalette::Window, QColor(0x4D, 0x4D, 0x4D));
    l->setPalette(pal);
    return l;
  };
  layout->addWidget(line(), 1, Qt::AlignVCenter);
  auto* label = makeLabel(text, 13, QFont::Normal, QColor(255, 255, 255, 153), row);
  label->setObjectName(QStringLiteral("dividerText"));
  layout->addWidget(label);
  layout->addWidget(line(), 1, Qt::AlignVCenter);
  return row;
}

QWidget* buildAlertPanel(IWindowFacility& window) {
  // Created without a parent, because showDeviceNotFoundAlert() passes it to the route stack. The
  // OK handler keeps a reference to the window, which therefore has to outlive the panel.
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("deviceNotFoundAlert"));
  panel->setAutoFillBackground(true);
  QPalette pal = panel->palette();
  pal.setColor(QPalette::Window, QColor(0x2B, 0x2B, 0x2B));
  panel->setPalette(pal);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);
  column->addWidget(makeLabel(QStringLiteral("Alert"), 20, QFont::DemiBold, Qt::white, panel));
  for (const char* line : {"Vader device not found.", "Please restart machine to use Vader.",
                           "If issue persists, please reach out to administrator for assistance."}) {
    auto* l = makeLabel(QString::fromUtf8(line), 14, QFont::Normal, QColor(0xE0, 0xE0, 0xE0), panel);
    l->setWordWrap(true);
    column->addWidget(l);
  }
  // The only way out: without the virtual device nothing works, so the app ends.
  auto* ok = buildCommonFilledButton(QStringLiteral("OK"), [&window] { window.close(); }, panel);
  column->addWidget(ok, 0, Qt::AlignRight);
  return panel;
}

}  // namespace

// ---- FloatingLabelField ----------------------------------------------------------------------

FloatingLabelField::FloatingLabelField(const QString& label, int maxLength, QWidget* parent)
    : QWidget(parent) {
  // The label sits on the outline, half above it: 8 px of the widget's top belong to it.
  setFixedHeight(64);
  edit_ = new QLineEdit(this);
  edit_->setMaxLength(maxLength);
  edit_->setFrame(false);
  edit_->setFont(uiFont(16));
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  edit_->setStyleSheet(QStringLiteral(
      "QLineEdit { background: transparent; color: white; border: none; selection-background-color: #007AFF; }"));
  // Focus lands on the inner edit and not on this widget, so its focus events have to be watched
  // from outside to recolour the label and the outline.
  edit_->installEventFilter(this);
  label_ = makeLabel(label, 12, QFont::Normal, kFieldOutline, this);
  // The label lies over the outline's top edge. Filling it with the page background interrupts the
  // line behind the text; the side margins set below widen that gap a little.
  label_->setAutoFillBackground(true);
  QPalette pal = label_->palette();
  pal.setColor(QPalette::Window, kPageBackground);
  label_->setPalette(pal);
  label_->setContentsMargins(4, 0, 4, 0);
  // The label is in no layout, so it must be sized by hand, and only after the margins are set, or
  // they would not be counted in its width.
  label_->adjustSize();
  label_->move(8, 0);
  // Setting the focus on the whole field, from code or otherwise, puts the cursor into the edit.
  setFocusProxy(edit_);
}

// Only observes: the event goes on to the base class and then to the edit, which still needs it
// for its cursor. update() is required because the outline is drawn by this widget, which Qt does
// not repaint when a child's focus changes.
bool FloatingLabelField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    QPalette pal = label_->palette();
    pal.setColor(QPalette::WindowText, event->type() == QEvent::FocusIn ? kFieldOutlineFocused : kFieldOutline);
    label_->setPalette(pal);
    update();
  }
  return QWidget::eventFilter(watched, event);
}

void FloatingLabelField::resizeEvent(QResizeEvent*) {
  // With the fixed height of 64 px the edit spans y 12 to 60, 48 px high, which keeps it inside
  // the outline that starts at y 8.
  edit_->setGeometry(rect().adjusted(12, 12, -12, -4));
}

void FloatingLabelField::paintEvent(QPaintEvent*) {
  const QRect box = rect().adjusted(0, 8, 0, 0);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(edit_->hasFocus() ? kFieldOutlineFocused : kFieldOutline, 1));
  p.setBrush(Qt::NoBrush);
  // The half-pixel inset puts the 1 px pen on pixel centres, so the straight edges stay sharp
  // under antialiasing and the line is not cut off at the widget's border.
  p.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

// ---- ActivatePage ----------------------------------------------------------------------------

ActivatePage::ActivatePage(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName(QStringLiteral("activatePage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  AppBarOptions bar;
  bar.title = QStringLiteral("Activate User Key");
  appBar_ = buildCommonAppBar(bar, ctx_.window, this);
  column->addWidget(appBar_);

  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("activateBody"));
  auto* bodyLayout = new QVBoxLayout(body_);
  bodyLayout->setContentsMargins(16, 16, 16, 16);
  bodyLayout->setSpacing(0);
  column->addWidget(body_, 1);

  // The bodies must exist before they are added to the layout below. They all share that layout,
  // and refresh() hides the ones that do not apply, so the visible one gets the whole space.
  buildMainBody();
  buildForgotBody();
  buildInitErrorBody();
  bodyLayout->addWidget(mainBody_, 1);
  bodyLayout->addWidget(forgotBody_, 1);
  bodyLayout->addWidget(initErrorBody_, 1);

  // A child of the body but not part of its layout: it can lie on top of the form, it leaves the
  // app bar uncovered, and its geometry has to be set by hand.
  busyOverlay_ = new BusyOverlay(body_);
  busyOverlay_->hide();
  tooltip_ = buildCommonNotifTooltip(*ctx_.models.notifications, body_);
  body_->installEventFilter(this);  // keeps the overlay over the whole body

  buildCommonShortcuts(this, [this] { showVersionDialog(ctx_.routes); });

  ActivateModel& model = *ctx_.models.activate;
  // Kept separately so that the destructor can reach the model without going through ctx_.
  model_ = &model;
  // These replace whatever an earlier screen registered.
  model.onPageActivated = [this](const vader_api::ActivationEventData& e) { onActivated(e); };
  model.onPageDeactivated = [this](const vader_api::DeactivationEventData& e) { onDeactivated(e); };
  model.onShowMessage = [this](const std::string& text) {
    // The start-up error has its own panel on this screen; the same text in the tooltip too
    // would only repeat it.
    if (model_ && model_->initError && *model_->initError == text) return;
    showMessage(text);
  };
  connect(&model, &ChangeNotifier::changed, this, &ActivatePage::refresh);
  // Brings the widgets in line with the model's present state, which may already hold a start-up
  // error or a running sign-in; the connection above reports only later changes.
  refresh();
}

ActivatePage::~ActivatePage() {
  // The model may outlive the screen (and the context); leave it nothing that points here.
  if (model_) {
    model_->onPageActivated = nullptr;
    model_->onPageDeactivated = nullptr;
    model_->onShowMessage = nullptr;
  }
}

QLineEdit* ActivatePage::workspaceField() const { return workspace_->edit(); }
QLineEdit* ActivatePage::userIdField() const { return userId_->edit(); }

void ActivatePage::buildMainBody() {
  mainBody_ = new QWidget(this);
  mainBody_->setObjectName(QStringLiteral("activateMainBody"));
  auto* column = new QVBoxLayout(mainBody_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* fields = new QHBoxLayout;
  fields->setSpacing(12);
  workspace_ = new FloatingLabelField(QStringLiteral("Workspace ID *"), kWorkspaceMaxLength, mainBody_);
  workspace_->setObjectName(QStringLiteral("workspaceField"));
  userId_ = new FloatingLabelField(QStringLiteral("User ID *"), kUserIdMaxLength, mainBody_);
  userId_->setObjectName(QStringLiteral("userIdField"));
  fields->addWidget(workspace_, 1);
  fields->addWidget(userId_, 1);
  column->addLayout(fields);
  // textChanged also fires when code sets the text, unlike textEdited, so the methods that write
  // to this field block its signals first.
  connect(workspace_->edit(), &QLineEdit::textChanged, this, &ActivatePage::onWorkspaceChanged);
  // Enter in either field takes the same path as the button, including the check for empty fields.
  connect(workspace_->edit(), &QLineEdit::returnPressed, this, &ActivatePage::onActivateKey);
  connect(userId_->edit(), &QLineEdit::returnPressed, this, &ActivatePage::onActivateKey);

  auto* forgot = new LinkButton(QStringLiteral("Forgot Key?"), mainBody_);
  forgot->setObjectName(QStringLiteral("forgotKeyLink"));
  connect(forgot, &QAbstractButton::clicked, this, [this] { setForgotKeyMode(true); });
  column->addWidget(forgot, 0, Qt::AlignLeft);

  column->addStretch(1);
  auto* activate = buildCommonFilledButton(QStringLiteral("Activate Key"), [this] { onActivateKey(); }, mainBody_);
  activate->setObjectName(QStringLiteral("activateKeyButton"));
  column->addWidget(activate);

  autoSection_ = new QWidget(mainBody_);
  autoSection_->setObjectName(QStringLiteral("autoActivateSection"));
  auto* autoColumn = new QVBoxLayout(autoSection_);
  autoColumn->setContentsMargins(0, 8, 0, 0);
  autoColumn->setSpacing(16);
  autoColumn->addWidget(buildDivider(QStringLiteral(" or activate key with "), autoSection_));
  // Typed ids are dropped before the automatic attempt, so they are not left in the form beside
  // it. The label given here is only the initial one; refresh() sets it again from
  // autoActivateLabel_.
  autoButton_ = buildCommonFilledButton(autoActivateLabel_, [this] {
    clearCredentials();
    ctx_.models.activate->tryAutoActivate();
  }, autoSection_);
  autoButton_->setObjectName(QStringLiteral("autoActivateButton"));
  autoColumn->addWidget(autoButton_);
  column->addWidget(autoSection_);
}

void ActivatePage::buildForgotBody() {
  forgotBody_ = new QWidget(this);
  forgotBody_->setObjectName(QStringLiteral("forgotKeyBody"));
  auto* column = new QVBoxLayout(forgotBody_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(24);
  column->addStretch(1);
  auto* picture = new SvgPicture(QStringLiteral("assets/icons/key.svg"), 120, 0, forgotBody_);
  picture->setObjectName(QStringLiteral("keyPicture"));
  column->addWidget(picture, 0, Qt::AlignHCenter);
  auto* text = makeLabel(QStringLiteral("Please reach out to the manager to receive the user activation key"),
                         16, QFont::Normal, Qt::white, forgotBody_);
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  column->addWidget(text);
  column->addStretch(2);
  auto* back = buildCommonFilledButton(QStringLiteral("Activate Key"), [this] { setForgotKeyMode(false); }, forgotBody_);
  back->setObjectName(QStringLiteral("leaveForgotKeyButton"));
  column->addWidget(back);
  // Starts hidden, since forgotten-key mode is entered only through the link on the main body.
  forgotBody_->hide();
}

void ActivatePage::buildInitErrorBody() {
  initErrorBody_ = new QWidget(this);
  initErrorBody_->setObjectName(QStringLiteral("initErrorBody"));
  auto* column = new QVBoxLayout(initErrorBody_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* content = new QWidget;
  auto* inner = new QVBoxLayout(content);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(8);
  inner->addWidget(buildWarningHeader(QStringLiteral("Vader could not start"), 18, QFont::DemiBold, content));
  initErrorText_ = makeLabel(QString(), 15, QFont::Normal, Qt::white, content);
  initErrorText_->setObjectName(QStringLiteral("initErrorText"));
  initErrorText_->setWordWrap(true);
  inner->addWidget(initErrorText_);
  column->addWidget(new RedTintBox(content, initErrorBody_));
  column->addStretch(1);
  auto* quit = buildCommonOutlinedButton(QStringLiteral("Quit"), [this] { ctx_.window.close(); }, initErrorBody_);
  quit->setObjectName(QStringLiteral("quitButton"));
  auto* retry = buildCommonFilledButton(QStringLiteral("Retry"), [this] {
    // Old messages are removed before the retry, so one raised during the new start is not wiped
    // out. The retry callback is optional, and refresh() runs whether or not it is set.
    ctx_.models.notifications->clearMessages();
    // The app state starts the native side again (ActivateModel::onRetryInitialize).
    if (ctx_.models.activate->onRetryInitialize) ctx_.models.activate->onRetryInitialize();
    refresh();
  }, initErrorBody_);
  retry->setObjectName(QStringLiteral("retryButton"));
  addTwoButtonRow(column, quit, retry);
  initErrorBody_->hide();
}

// The start-up error outranks forgotten-key mode, which outranks the form. With an error and
// forgotKeyMode_ both set, only the error body shows and the title is "Activate User Key". The
// mode itself is not reset, so the forgotten-key body returns once the error is gone.
void ActivatePage::refresh() {
  const ActivateModel& model = *ctx_.models.activate;
  const bool initFailed = model.initError.has_value();
  appBar_->setTitle(forgotKeyMode_ && !initFailed ? QStringLiteral("Forgot Key")
                                                  : QStringLiteral("Activate User Key"));
  initErrorBody_->setVisible(initFailed);
  // initError is an optional and may be read only when it holds a value; otherwise the label keeps
  // its old text, hidden with its body.
  if (initFailed) initErrorText_->setText(QString::fromStdString(*model.initError));
  mainBody_->setVisible(!initFailed && !forgotKeyMode_);
  forgotBody_->setVisible(!initFailed && forgotKeyMode_);
  // The automatic button is offered only for this mechanism; with another one the divider
  // disappears too, because both sit in the same section.
  autoSection_->setVisible(model.activationMechanism == ActivationMechanism::kAA);
  autoButton_->setText(autoActivateLabel_);

  // A start-up error replaces the busy overlay: nothing is running that it could wait for.
  const bool busy = model.isBusy() && !initFailed;
  if (busy != busyOverlay_->isVisible()) {
    busyOverlay_->setVisible(busy);
    if (busy) {
      // The overlay is placed and raised by hand because no layout manages it; without raise() a
      // sibling created or raised later could cover it.
      busyOverlay_->setGeometry(body_->rect());
      busyOverlay_->raise();
      // Covering a field does not stop typing, since keys go to the widget that has the focus. It
      // is therefore moved to the overlay, but only when it was inside the body, so focus on the
      // app bar is left alone.
      if (body_->isAncestorOf(focusWidget())) busyOverlay_->setFocus();
    } else if (busyOverlay_->hasFocus() && mainBody_->isVisible()) {
      // Returns the keyboard to the first field, and only if the overlay held it and the form is
      // the body on show; a focus set elsewhere is not taken away.
      workspace_->edit()->setFocus();
    }
  }
  // Comes last so that messages stay above the overlay, which may just have been raised.
  tooltip_->raise();
}

bool ActivatePage::eventFilter(QObject* watched, QEvent* event) {
  // The overlay follows the body's size here because it is outside the layout. The event is not
  // consumed, so the body still handles its own resize.
  if (watched == body_ && event->type() == QEvent::Resize) busyOverlay_->setGeometry(body_->rect());
  return QWidget::eventFilter(watched, event);
}

void ActivatePage::setForgotKeyMode(bool on) {
  forgotKeyMode_ = on;
  refresh();
}

void ActivatePage::onWorkspaceChanged(const QString& text) {
  // Only the first dash separates the halves. Pasting "acme-u1-x" into an empty field gives 0 + 1
  // >= 9, which is false, and a dash at 4: the workspace becomes "acme" and the user "u1-x".
  // Typing a dash after "acme" gives 4 + 1 >= 5, so the text stays as it is.
  const qsizetype dash = text.indexOf(u'-');
  // Typing adds one character at a time; two or more at once is a paste, and a pasted whole
  // key ("workspace-user") is split over the two fields.
  if (lastWorkspaceText_.size() + 1 >= text.size() || dash < 0) {
    // The remembered text has to follow each change, deletions included, because the next call
    // measures growth against it.
    lastWorkspaceText_ = text;
    return;
  }
  // Set by hand because the blocked signal below will not bring the shortened text back through
  // this slot.
  lastWorkspaceText_ = text.left(dash);
  // Without the blocker, setText() would call this slot again from inside itself. Both blockers
  // end with the function, after which typing is reported as usual.
  const QSignalBlocker blockWorkspace(workspace_->edit());
  const QSignalBlocker blockUser(userId_->edit());
  workspace_->edit()->setText(lastWorkspaceText_);
  userId_->edit()->setText(text.mid(dash + 1));
}

void ActivatePage::clearCredentials() {
  // Needed because the signals are blocked below. If an old "workspace1" (10 characters) were
  // still remembered, a pasted "ab-cd" would give 10 + 1 >= 5, count as typing and not be split.
  lastWorkspaceText_.clear();
  const QSignalBlocker blockWorkspace(workspace_->edit());
  const QSignalBlocker blockUser(userId_->edit());
  workspace_->edit()->clear();
  userId_->edit()->clear();
}

void ActivatePage::onActivateKey() {
  // The texts are taken exactly as entered: only emptiness is checked, so a field holding just a
  // space passes this test and goes to the model.
  const QString workspace = workspace_->edit()->text();
  const QString user = userId_->edit()->text();
  if (!workspace.isEmpty() && !user.isEmpty()) {
    ctx_.models.notifications->clearMessages();
    ctx_.models.activate->activateUser(workspace.toStdString(), user.toStdString());
    return;
  }
  // Logs only which field was empty, as two booleans, and not what the other one contains.
  ctx_.log.warning("Activation attempted with empty fields",
                   LogMap{{"workspace_id_empty", workspace.isEmpty()}, {"user_id_empty", user.isEmpty()}});
  showMessage("One or more fields are empty.");
}

void ActivatePage::showMessage(const std::string& text) { ctx_.models.notifications->showMessage(text); }

void ActivatePage::onActivated(const vader_api::ActivationEventData& e) {
  // Called by the model with the outcome of a sign-in attempt. Success returns early; each failure
  // continues to the shared end, which updates the automatic button and refreshes the screen.
  ActivateModel& model = *ctx_.models.activate;
  if (e.success) {
    const AgentPreferences prefs = AgentPreferences::fromActivation(e);
    if (ctx_.pages.navigation) {
      // The factory gets the address of a local, valid only until this block ends, so it must not
      // keep the pointer. The route is given the preferences as an argument of its own.
      createCommonRoute(ctx_.routes, "/navigation", ctx_.pages.navigation(ctx_, &prefs), prefs);
    } else {
      ctx_.log.error("ActivatePage: no navigation page to show");
    }
    clearCredentials();
    // Clearing has to come before the welcome text, or it would remove it again. The device alert
    // is pushed after the navigation route, so that it lies on top of it.
    ctx_.models.notifications->clearMessages();
    showMessage("Welcome, " + e.userId);
    if (!e.isVaderDeviceFound) showDeviceNotFoundAlert();
    refresh();
    return;
  }
  // The order decides when several flags are set: a disabled user gets that message even if a
  // session exists as well. The general message is used only when neither flag applies.
  if (e.userDisabled) {
    showMessage("User is disabled");
  } else if (e.existingSession) {
    // The ids are the two halves of the agent's key: masked like the model's own log lines.
    ctx_.log.warning("Existing session detected",
                     LogMap{{"machine_name", e.machineName},
                            {"user_id", maskId(e.userId)},
                            {"workspace_id", maskSecret(e.workspaceId)}});
    const AgentExistingSession session{e.workspaceId, e.userId};
    if (ctx_.pages.existingSession) {
      createCommonRoute(ctx_.routes, "/existingSession", ctx_.pages.existingSession(ctx_, session), session);
    } else {
      ctx_.log.error("ActivatePage: no existing-session page to show");
    }
  } else {
    showMessage(e.message);
  }
  // Depends on whether an automatic attempt was made, not on which attempt just failed. The new
  // label reaches the button through refresh() at the end.
  if (model.isAutoActivationAttempted) autoActivateLabel_ = kRetryAutoActivate;
  // Comes on top of the message chosen above, after it, when automatic activation is configured
  // but the profile type is local, workgroup or unknown.
  if (model.activationMechanism == ActivationMechanism::kAA &&
      (model.userProfileType == UserProfileType::kLocalOrWorkgroup ||
       model.userProfileType == UserProfileType::kUnknown))
    showMessage(ActivateModel::kAutoActivationUnsupported);
  refresh();
}

void ActivatePage::onDeactivated(const vader_api::DeactivationEventData& e) {
  // Leaves the screens stacked during the session before the messages are handled, then restores
  // the first-attempt label that a failed automatic sign-in may have changed.
  ctx_.routes.popUntilFirst();
  autoActivateLabel_ = kAutoActivate;
  // Cleared first so that the reasons added below remain. The tests are independent: a failed
  // deactivation with an expired login shows e.reason and then the text about the other machine.
  ctx_.models.notifications->clearMessages();
  if (!e.success) showMessage(e.reason);
  if (e.loginExpired) showMessage("You have logged in on another machine");
  if (e.userDisabled) showMessage("Your credentials are disabled");
  if (e.userNotFound) showMessage("User not found");
  refresh();
}

void ActivatePage::showDeviceNotFoundAlert() {
  RouteOptions options;
  options.kind = RouteKind::kDialog;
  // A click beside the panel must not dismiss it, which leaves its OK button, and that closes the
  // window.
  options.barrierDismissible = false;
  options.margins = QMargins(24, 0, 24, 0);
  // The options are moved into the call and must not be used after it.
  ctx_.routes.push("/deviceNotFoundAlert", buildAlertPanel(ctx_.window), std::move(options));
}

}  // namespace vader::ui
