/*
 * Builds the widgets the UI's pages share: labels, SVG icons, buttons, the app bar, the version
 * dialog with its shortcut, and the notification tooltip. The buttons and icons derive from
 * QAbstractButton and paint themselves, so Qt supplies the click logic and a click ends in a
 * stored callback. The app bar passes dragging and minimising to the window facility, while
 * dialogs and pages are shown by pushing them on a RouteStack. The tooltip redraws from its
 * model's change signal. Widgets are mostly owned through their Qt parent; the version dialog
 * starts without one.
 */
#include "apps/main_ui/widgets/common_widgets.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QSvgRenderer>
#include <QToolButton>
#include <QVBoxLayout>

#include "apps/main_ui/models/notifications_model.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/window_facility.h"
#include "apps/main_ui/widgets/route_stack.h"

namespace vader::ui {

// The size is in pixels, not points, so text keeps its proportion to the fixed pixel sizes of the
// widgets here.
QFont uiFont(int pixelSize, QFont::Weight weight) {
  QFont f(QStringLiteral("Inter"));
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  return f;
}

// The order of the tests is the rule: hovered beats disabled, which beats pressed. A button
// pressed under the pointer therefore stays at 235, and 214 appears when it is down without being
// hovered, for example by keyboard.
int getCommonColor(bool hovered, bool disabled, bool pressed) {
  if (hovered) return 235;
  if (disabled) return 120;
  if (pressed) return 214;
  return 255;
}

// The ":/" prefix selects Qt's compiled-in resources, so assets are not looked up on disk:
// "assets/icons/back.svg" becomes ":/assets/icons/back.svg".
QString assetPath(const QString& relative) { return QStringLiteral(":/") + relative; }

QLabel* makeLabel(const QString& text, int pixelSize, QFont::Weight weight, const QColor& color,
                  QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(uiFont(pixelSize, weight));
  // QLabel draws plain text with the WindowText role, so changing that one role in a copy of the
  // palette colours this label and leaves the rest of the palette alone.
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
  return label;
}

SvgPicture::SvgPicture(const QString& asset, int size, int padding, QWidget* parent)
    : QAbstractButton(parent), asset_(asset), renderer_(assetPath(asset)), padding_(padding) {
  // Padding enlarges the clickable area, not the picture: size 24 with padding 8 gives a 40 x 40
  // widget.
  setFixedSize(size + 2 * padding, size + 2 * padding);
  setFocusPolicy(Qt::NoFocus);
  // Starts as a plain picture; callers that want clicks must turn them on.
  setTappable(false);
}

void SvgPicture::setAsset(const QString& asset) {
  // The same asset is not parsed or painted again.
  if (asset == asset_) return;
  asset_ = asset;
  renderer_.load(assetPath(asset));
  update();
}

void SvgPicture::setTappable(bool tappable) {
  // While not tappable, mouse events go to whatever lies beneath, so an icon placed on a clickable
  // widget does not block it. The enabled state is not touched.
  setAttribute(Qt::WA_TransparentForMouseEvents, !tappable);
  setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void SvgPicture::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(padding_, padding_, -padding_, -padding_);
  // Keep the picture's proportions inside the box.
  QSizeF natural = renderer_.defaultSize();
  // A picture that failed to load or states no size has an empty default size; scaling from that
  // would give no usable proportions, so the box stands in.
  if (natural.isEmpty()) natural = box.size();
  // A 48 x 24 picture in a 24 x 24 box is scaled to 24 x 12 and then centred, with 6 pixels free
  // above and below.
  const QSizeF fitted = natural.scaled(box.size(), Qt::KeepAspectRatio);
  const QRectF target(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
  renderer_.render(&p, target);
}

// ---- standard buttons --------------------------------------------------------------------

CommonButton::CommonButton(Style style, const QString& text, std::function<void()> onPressed,
                           QWidget* parent)
    : QAbstractButton(parent), style_(style) {
  setText(text);
  setFont(uiFont(14, QFont::DemiBold));
  // Without this attribute Qt sends no HoverEnter or HoverLeave, and hovered_ would never change.
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setMinimumSize(100, 52);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (onPressed_) onPressed_();
  });
  setHandler(std::move(onPressed));
}

// The handler also decides the enabled state: an empty one disables the button, and a later
// non-empty one enables it again.
void CommonButton::setHandler(std::function<void()> onPressed) {
  onPressed_ = std::move(onPressed);
  setEnabled(static_cast<bool>(onPressed_));
  update();
}

int CommonButton::stateGrey() const { return getCommonColor(hovered_, !isEnabled(), isDown()); }

// Adds 16 pixels on either side of the text. A text 60 wide asks for 92, which layouts then raise
// to the minimum width of 100 set in the constructor.
QSize CommonButton::sizeHint() const {
  const QSize text = fontMetrics().size(Qt::TextSingleLine, this->text());
  return QSize(text.width() + 32, 52).expandedTo(minimumSizeHint());
}

bool CommonButton::event(QEvent* e) {
  // Disabled widgets still get hover events with WA_Hover, so "hovered beats disabled" holds.
  switch (e->type()) {
    case QEvent::HoverEnter: hovered_ = true; update(); break;
    case QEvent::HoverLeave: hovered_ = false; update(); break;
    default: break;
  }
  // The event still goes to the base class, which handles presses, focus and painting; the switch
  // just records the hover state.
  return QAbstractButton::event(e);
}

void CommonButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int g = stateGrey();
  const QColor state(g, g, g);
  // A one-pixel pen is centred on its path, so the half-pixel inset puts the line on whole pixels
  // and keeps it from being cut off at the widget's edge.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // The state grey colours the border and text of an outlined button but the fill of a filled one,
  // whose text stays black.
  if (style_ == Style::kOutlined) {
    p.setPen(QPen(state, 1));
    p.setBrush(QColor(30, 30, 30));
    p.drawRoundedRect(r, 8, 8);
    p.setPen(state);
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(state);
    p.drawRoundedRect(r, 8, 8);
    p.setPen(Qt::black);
  }
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text());
}

CommonButton* buildCommonOutlinedButton(const QString& text, std::function<void()> onPressed,
                                        QWidget* parent) {
  return new CommonButton(CommonButton::Style::kOutlined, text, std::move(onPressed), parent);
}

CommonButton* buildCommonFilledButton(const QString& text, std::function<void()> onPressed,
                                      QWidget* parent) {
  return new CommonButton(CommonButton::Style::kFilled, text, std::move(onPressed), parent);
}

namespace {

// A full-width button in colours given by the caller. Its callback is fixed at construction,
// unlike that of CommonButton, and an empty one leaves it disabled.
class AboutButton : public QAbstractButton {
 public:
  AboutButton(const QString& text, QColor background, QColor foreground,
              std::function<void()> onPressed, QWidget* parent)
      : QAbstractButton(parent), background_(background), foreground_(foreground),
        onPressed_(std::move(onPressed)) {
    setText(text);
    setFont(uiFont(14, QFont::DemiBold));
    setFixedHeight(36);
    // Takes whatever width the layout offers, so the 200 in sizeHint is a preference and not a
    // limit.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setEnabled(static_cast<bool>(onPressed_));
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
      if (onPressed_) onPressed_();
    });
  }
  QSize sizeHint() const override { return {200, 36}; }

 protected:
  // The pressed shade depends on the background: lightness below 128 uses lighter(140), which
  // brightens, and anything else uses lighter(90), where a factor under 100 darkens. Both kinds of
  // background so get a visible reaction.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The ink reaction of a press: the background a shade lighter or darker.
    p.setBrush(isDown() ? background_.lighter(background_.lightness() < 128 ? 140 : 90) : background_);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
    p.setPen(foreground_);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  QColor background_, foreground_;
  std::function<void()> onPressed_;
};

}  // namespace

QAbstractButton* buildAboutPageButton(const QString& text, const QColor& background,
                                      const QColor& foreground, std::function<void()> onPressed,
                                      QWidget* parent) {
  return new AboutButton(text, background, foreground, std::move(onPressed), parent);
}

// ---- app bar -------------------------------------------------------------------------------

AppBar::AppBar(const AppBarOptions& options, IWindowFacility& window, QWidget* parent)
    : QWidget(parent), window_(window) {
  setFixedHeight(56);
  auto* row = new QHBoxLayout(this);
  // An icon at the left brings its own padding, so the margin shrinks to 4; a bare title starts at
  // 16.
  row->setContentsMargins(options.leading || options.backButton ? 4 : 16, 0, 4, 0);
  row->setSpacing(0);
  // A leading widget wins over the back button when both are asked for. Adding it to the layout
  // makes it a child of the bar.
  if (options.leading) {
    row->addWidget(options.leading);
  } else if (options.backButton) {
    auto* back = new SvgPicture(QStringLiteral("assets/icons/back.svg"), 24, 8, this);
    back->setTappable(true);
    back->setObjectName(QStringLiteral("backButton"));
    back->setAccessibleName(QStringLiteral("Back"));
    // The callback is copied because options is a reference to the caller's object, which need not
    // last until the click.
    connect(back, &QAbstractButton::clicked, this, [cb = options.onBack] {
      if (cb) cb();
    });
    back_ = back;
    row->addWidget(back);
  }
  if (options.leading || options.backButton) row->addSpacing(options.titleSpacing);
  title_ = makeLabel(options.title, 20, QFont::Normal, Qt::white, this);
  title_->setObjectName(QStringLiteral("appBarTitle"));
  // Presses on the title reach the bar, which starts the drag.
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The stretch gives the title all spare width, which pushes the minimise button to the right
  // edge.
  row->addWidget(title_, 1);
  auto* minimise = new SvgPicture(QStringLiteral("assets/icons/minimize.svg"), 24, 8, this);
  minimise->setTappable(true);
  minimise->setObjectName(QStringLiteral("minimiseButton"));
  minimise->setAccessibleName(QStringLiteral("Minimise"));
  connect(minimise, &QAbstractButton::clicked, this, [this] { window_.minimize(); });
  minimise_ = minimise;
  row->addWidget(minimise);
}

void AppBar::setTitle(const QString& title) { title_->setText(title); }
QString AppBar::title() const { return title_->text(); }

// A press just arms the drag. It starts with the first move while the left button is held, so a
// plain click on the bar moves nothing.
void AppBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    e->accept();
    pressed_ = true;
    return;
  }
  QWidget::mousePressEvent(e);
}

void AppBar::mouseMoveEvent(QMouseEvent* e) {
  if (pressed_ && (e->buttons() & Qt::LeftButton)) {
    // The window manager takes the pointer from here; the release may never reach us.
    pressed_ = false;
    e->accept();
    window_.startDragging();
    return;
  }
  QWidget::mouseMoveEvent(e);
}

// Disarms a press that never became a drag, so that later moves do not start one.
void AppBar::mouseReleaseEvent(QMouseEvent* e) {
  pressed_ = false;
  QWidget::mouseReleaseEvent(e);
}

AppBar* buildCommonAppBar(const AppBarOptions& options, IWindowFacility& window, QWidget* parent) {
  return new AppBar(options, window, parent);
}

// ---- shortcuts and version dialog ----------------------------------------------------------

namespace {
// Ctrl+Alt+A for a scope: sees key presses before the focused control (a text field would
// take them), only those meant for a widget inside the scope, and needs no active window.
class VersionShortcut : public QObject {
 public:
  VersionShortcut(QWidget* scope, std::function<void()> fn) : QObject(scope), scope_(scope), fn_(std::move(fn)) {
    // Filtering on the application, not on the scope, lets the filter see keys sent to descendants
    // of the scope before they handle them.
    qApp->installEventFilter(this);
  }
  ~VersionShortcut() override {
    // qApp is null once the application object is gone, which can happen when widgets are
    // destroyed late.
    if (qApp) qApp->removeEventFilter(this);
  }

  static bool matches(const QKeyEvent& key) {
    // Exactly Control and Alt: Shift or Meta held is another combination. Repeats count.
    const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
    return key.key() == Qt::Key_A && mods == (Qt::ControlModifier | Qt::AltModifier);
  }

 protected:
  // Returning false passes an event on untouched, true consumes it. The type test comes first
  // because both accepted types are QKeyEvent, which the cast in the matches call depends on.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
    // Qt also delivers key events to the native QWindow object, which is not a widget; skipping it
    // keeps one press from running the callback twice.
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target || !scope_ || !scope_->isVisible() || !(target == scope_ || scope_->isAncestorOf(target)))
      return false;
    if (!matches(static_cast<QKeyEvent&>(*event))) return false;
    if (event->type() == QEvent::ShortcutOverride) {
      // Tell the focused control the key is taken, so it arrives as a press.
      event->accept();
      return true;
    }
    if (fn_) fn_();
    return true;
  }

 private:
  // Clears itself when the scope is destroyed, which the filter checks before using it.
  QPointer<QWidget> scope_;
  std::function<void()> fn_;
};
}  // namespace

void buildCommonShortcuts(QWidget* scope, std::function<void()> onVersionDialog) {
  // The scope is the filter's parent and deletes it, so the pointer need not be kept.
  new VersionShortcut(scope, std::move(onVersionDialog));
  // The scope takes focus itself, so key presses have a target inside it even when none of its
  // controls is focused. The policy also lets a click or Tab bring focus back.
  scope->setFocusPolicy(Qt::StrongFocus);
  scope->setFocus();
}

namespace {
// A rounded dark panel.
class DialogPanel : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kDialogBackground);
    p.drawRoundedRect(QRectF(rect()), 16, 16);
  }
};
}  // namespace

QWidget* buildCommonVersionAlertDialog(std::function<void()> onClose) {
  // The panel has no parent yet: the caller owns it until it is handed to another widget or a
  // route.
  auto* panel = new DialogPanel;
  panel->setObjectName(QStringLiteral("versionDialog"));
  auto* column = new QVBoxLayout(panel);
  // The top and right margins are smaller because the close icon adds 8 pixels of padding of its
  // own, which places the picture 16 from both edges.
  column->setContentsMargins(24, 8, 8, 24);
  auto* close = new SvgPicture(QStringLiteral("assets/icons/close.svg"), 20, 8, panel);
  close->setTappable(true);
  close->setObjectName(QStringLiteral("closeButton"));
  QObject::connect(close, &QAbstractButton::clicked, panel, [cb = std::move(onClose)] {
    if (cb) cb();
  });
  column->addWidget(close, 0, Qt::AlignRight);
  // The text is put together once, when the dialog is built; a version that is not set leaves its
  // place blank.
  const QString product = Constants::isATMode ? QStringLiteral("Vidudo Dovezedived")
                                              : QStringLiteral("Darev Uderazeruved");
  const QString text =
      QStringLiteral("Vader ") + product + QStringLiteral("\n\n") + QStringLiteral("App version: ") +
      QString::fromStdString(Constants::appVersion.value_or("")) + QStringLiteral(" \n") +
      QStringLiteral("Model version: ") + QString::fromStdString(Constants::modelVersion.value_or("")) +
      QStringLiteral("\n") + QStringLiteral("Environment: ") +
      QString::fromStdString(Constants::thisAppEnvironmentStr()) + QStringLiteral("\n");
  auto* body = makeLabel(text, 14, QFont::Normal, Qt::white, panel);
  body->setObjectName(QStringLiteral("versionText"));
  body->setWordWrap(true);
  // Lets the user mark and copy the version details with the mouse.
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(body);
  return panel;
}

void showVersionDialog(RouteStack& routes) {
  // A held shortcut repeats: one dialog is enough.
  if (routes.isTop("/versionDialog")) return;
  // Built with an empty callback because closing needs the dialog's own pointer, which exists
  // after this call. The real action is connected below through the close button, found by its
  // object name, so that name must match the one set in the builder.
  QWidget* dialog = buildCommonVersionAlertDialog({});
  auto* close = dialog->findChild<QAbstractButton*>(QStringLiteral("closeButton"));
  QObject::connect(close, &QAbstractButton::clicked, &routes,
                   [&routes, dialog] { routes.remove(dialog); });
  RouteOptions options;
  options.kind = RouteKind::kDialog;
  options.margins = QMargins(24, 0, 24, 0);
  routes.push("/versionDialog", dialog, std::move(options));
}

// Leaves all options but the argument at their defaults; the argument is moved along, so large
// values are not copied again.
void createCommonRoute(RouteStack& routes, const std::string& name, QWidget* page, std::any argument) {
  RouteOptions options;
  options.argument = std::move(argument);
  routes.push(name, page, std::move(options));
}

// ---- notification tooltip ------------------------------------------------------------------

NotifTooltip::NotifTooltip(NotificationsModel& notifications, QWidget* body)
    : QWidget(body), notifications_(&notifications) {
  setObjectName(QStringLiteral("notifTooltip"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 8);
  label_ = makeLabel(QString(), 14, QFont::Normal, QColor(189, 189, 189), this);
  label_->setAlignment(Qt::AlignCenter);
  label_->setWordWrap(true);
  layout->addWidget(label_);
  connect(&notifications, &ChangeNotifier::changed, this, &NotifTooltip::refresh);
  // Watches the body for size changes, because without a layout nothing else would move the
  // tooltip.
  body->installEventFilter(this);
  // Shows a message the model already held before the signal was connected.
  refresh();
}

// Asks whether the tooltip would show if its parent did, so the text is reported even while the
// body itself is not on screen.
QString NotifTooltip::text() const { return isVisibleTo(parentWidget()) ? label_->text() : QString(); }

void NotifTooltip::refresh() {
  if (!notifications_ || notifications_->isEmpty()) {
    label_->clear();
    hide();
    return;
  }
  // The text is set before placing, because place measures it; raise comes last so that siblings
  // added later do not cover the tooltip.
  label_->setText(QString::fromStdString(notifications_->firstMessage()));
  place();
  show();
  raise();
}

void NotifTooltip::place() {
  QWidget* body = parentWidget();
  QWidget* win = body->window();
  const int maxWidth = std::max(0, win->width() - 32);
  // Text width plus the two 12-pixel side margins and 2 pixels of slack, so that a text that fits
  // does not wrap through rounding.
  const int natural = label_->fontMetrics().horizontalAdvance(label_->text()) + 24 + 2;
  // In a window 400 wide the limit is 368: a text of 100 gives a width of 126, while one of 500
  // would need 526 and is cut to 368, where the label wraps.
  const int w = std::min(natural, maxWidth);
  // Wrapped text grows in height as the width shrinks, so the height is asked for this width; the
  // size hint serves when the layout gives no such answer.
  const int h = heightForWidth(w) > 0 ? heightForWidth(w) : sizeHint().height();
  // Centred across the body at a fixed 220 pixels from its top: a width of 126 in a body of 400
  // starts at 137.
  setGeometry((body->width() - w) / 2, 220, w, h);
}

bool NotifTooltip::eventFilter(QObject* watched, QEvent* event) {
  // A hidden tooltip needs no move here, since refresh places it before showing it. The event is
  // not consumed, so the body still handles its own resize.
  if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
  return QWidget::eventFilter(watched, event);
}

void NotifTooltip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(77, 77, 77), 1));
  p.setBrush(QColor(33, 33, 33));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// The body becomes the parent and deletes the tooltip; the returned pointer does not carry
// ownership.
NotifTooltip* buildCommonNotifTooltip(NotificationsModel& notifications, QWidget* body) {
  return new NotifTooltip(notifications, body);
}

}  // namespace vader::ui
