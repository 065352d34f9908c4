/*
 * Runs the signed-in shell: an app bar, a body holding one page at a time, a footer, and a drawer
 * pushed onto the route stack. Drawer entries, the footer logo and the callback handed to Feedback
 * all end in switchTo, which moves the selection and lets showSelectedPage replace the page,
 * retitle the bar and refresh the footer. Changes in the synthesis and audio device models reach
 * refresh too. The items hold builders rather than pages, and Home has to stay at index 0 because
 * goHome and the home test rely on it.
 */
#include "apps/main_ui/pages/nav_page.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/pages/page_parts.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/route_stack.h"
#include "apps/main_ui/widgets/shell_widgets.h"

namespace vader::ui {
namespace {

// Used both as the elision width and as the label's maximum width, so the shortened text fits the
// label exactly.
constexpr int kUserPillTextWidth = 150;

// One drawer entry: icon and title; the selected one is marked.
class DrawerEntry : public QWidget {
 public:
  DrawerEntry(const NavItem& item, bool selected, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), selected_(selected), onTap_(std::move(onTap)) {
    setObjectName(QStringLiteral("drawerEntry"));
    // The property only exposes the state from outside; painting goes by selected_, which is fixed
    // for the life of the entry.
    setProperty("selected", selected);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(48);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 12, 0);
    row->setSpacing(14);
    row->addWidget(new SvgPicture(item.icon, 22, 0, this));
    row->addWidget(makeLabel(item.page, 15, QFont::Medium, Qt::white, this), 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // An unselected entry paints nothing of its own, so the panel's grey shows behind the icon and
    // title.
    if (!selected_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 0x1E));
    p.drawRoundedRect(QRectF(rect()).adjusted(8, 2, -8, -2), 8, 8);
    p.setBrush(QColor(0x00, 0x7A, 0xFF));
    p.drawRoundedRect(QRectF(8, 10, 4, height() - 20), 2, 2);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The release must still be inside the entry, so pressing, dragging away and letting go
    // cancels the tap.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) {
      auto tap = onTap_;  // the entry goes away with the drawer
      // The local copy keeps the running closure alive even if onTap_ is destroyed during the
      // call, and no member is touched afterwards.
      tap();
      return;
    }
    QWidget::mouseReleaseEvent(e);
  }

 private:
  bool selected_;
  std::function<void()> onTap_;
};

// The drawer's panel: grey 41, full height.
class DrawerPanel : public QWidget {
 public:
  using QWidget::QWidget;
  QSize sizeHint() const override { return {280, 500}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(41, 41, 41));
  }
};

}  // namespace

// ---- items ---------------------------------------------------------------------------------

void NavigationItems::initState(UiContext& ctx, std::function<void()> goHome) {
  // The builders keep the context's address, so the context must outlive the items. Each factory
  // is looked up when its page is built, not here, and an unset one gives null, which
  // showSelectedPage replaces with a blank widget.
  UiContext* c = &ctx;
  items.clear();
  items.push_back({QStringLiteral("Home"), QStringLiteral("assets/icons/home.svg"), NavItem::Kind::kHome,
                   [c]() -> QWidget* { return c->pages.home ? c->pages.home(*c) : nullptr; }});
  items.push_back({QStringLiteral("Feedback"), QStringLiteral("assets/icons/feedback.svg"),
                   NavItem::Kind::kFeedback, [c, goHome]() -> QWidget* {
                     return c->pages.feedback ? c->pages.feedback(*c, goHome) : nullptr;
                   }});
  items.push_back({QStringLiteral("About"), QStringLiteral("assets/icons/about.svg"), NavItem::Kind::kAbout,
                   [c]() -> QWidget* { return c->pages.about ? c->pages.about(*c) : nullptr; }});
  selectedIndex = 0;
}

void NavigationItems::setSelected(int64_t position) {
  const auto count = static_cast<int64_t>(items.size());
  // With three items, both -1 and 3 select index 2. switchTo repeats this rule for its log line
  // and comparison, so the two must change together.
  if (position < 0 || position >= count) position = count - 1;
  selectedIndex = position;
}

void NavigationItems::removeFeedbackPage() {
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->kind == NavItem::Kind::kFeedback) {
      // Taken before the erase, which invalidates the iterator. With Feedback at 1 and About
      // selected at 2, the selection drops to 1 and still means About.
      const auto index = it - items.begin();
      items.erase(it);
      // Keep the selection on the same page (or the last one).
      if (selectedIndex > index) --selectedIndex;
      if (selectedIndex >= static_cast<int64_t>(items.size()))
        selectedIndex = static_cast<int64_t>(items.size()) - 1;
      return;
    }
}

// ---- menu icon -----------------------------------------------------------------------------

DrawerMenuIcon::DrawerMenuIcon(std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("drawerMenuIcon"));
  setFixedSize(48, 48);
  setCursor(Qt::PointingHandCursor);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  picture_ = new SvgPicture(QStringLiteral("assets/icons/drawer.svg"), 24, 0, this);
  layout->addWidget(picture_, 0, Qt::AlignCenter);
}

QString DrawerMenuIcon::asset() const { return picture_->asset(); }

// Hover state and picture change only here, which keeps hovered() and asset() in agreement.
void DrawerMenuIcon::setHovered(bool hovered) {
  hovered_ = hovered;
  picture_->setAsset(hovered ? QStringLiteral("assets/icons/drawer_hover.svg")
                             : QStringLiteral("assets/icons/drawer.svg"));
}

void DrawerMenuIcon::enterEvent(QEnterEvent*) { setHovered(true); }
void DrawerMenuIcon::leaveEvent(QEvent*) { setHovered(false); }

void DrawerMenuIcon::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) {
    onTap_();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

// ---- footer --------------------------------------------------------------------------------

NavFooter::NavFooter(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("navFooter"));
  setFixedHeight(52);
}

void NavFooter::setWarning(bool warning) {
  // NavPage::refresh calls this on every model change, so an unchanged value must not cause a
  // repaint.
  if (warning == warning_) return;
  warning_ = warning;
  update();
}

void NavFooter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bar = QRectF(rect()).adjusted(8, 4, -8, -4);
  QLinearGradient fill(bar.topLeft(), bar.bottomLeft());
  if (warning_) {
    fill.setColorAt(0, QColor(180, 0, 0));
    fill.setColorAt(1, QColor(117, 0, 0));
  } else {
    fill.setColorAt(0, QColor(255, 255, 255, 0x1E));
    fill.setColorAt(1, QColor(255, 255, 255, 0));
  }
  QPainterPath path;
  // At the fixed height of 52 the bar is 44 high, so the radius becomes 22 rather than 40 and the
  // ends are full half circles.
  const qreal radius = std::min<qreal>(40, bar.height() / 2);
  path.addRoundedRect(bar, radius, radius);
  p.fillPath(path, fill);
}

// ---- navigation page -----------------------------------------------------------------------

NavPage::NavPage(UiContext& ctx, const AgentPreferences* prefs, QWidget* parent)
    : QWidget(parent), ctx_(ctx) {
  setObjectName(QStringLiteral("navPage"));
  // The Feedback builder passes this callback on to its page, so it checks the weak pointer and
  // does nothing once the shell is gone.
  items_.initState(ctx_, [self = QPointer<NavPage>(this)] {
    if (self) self->goHome();
  });
  // Null preferences keep Feedback. The removal comes before the first page is shown and before
  // any drawer is built, so both see the final list.
  if (prefs && !prefs->isFeedbackEnabled) {
    ctx_.log.info("Feedback page removed due to preferences",
                  LogMap{{"isFeedbackEnabled", prefs->isFeedbackEnabled}});
    items_.removeFeedbackPage();
  }

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  menuIcon_ = new DrawerMenuIcon([this] { openDrawer(); });
  AppBarOptions bar;
  bar.title = items_[static_cast<size_t>(items_.selectedIndex)].page;
  bar.leading = menuIcon_;
  bar.titleSpacing = 0;
  appBar_ = buildCommonAppBar(bar, ctx_.window, this);
  column->addWidget(appBar_);

  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("navBody"));
  auto* bodyLayout = new QVBoxLayout(body_);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(body_, 1);
  tooltip_ = buildCommonNotifTooltip(*ctx_.models.notifications, body_);

  footer_ = new NavFooter(this);
  auto* footerRow = new QHBoxLayout(footer_);
  footerRow->setContentsMargins(20, 4, 20, 4);
  logo_ = new SvgPicture(QStringLiteral("assets/icons/footer_logo.svg"), 24, 4, footer_);
  logo_->setFixedSize(96, 32);
  logo_->setObjectName(QStringLiteral("footerLogo"));
  logo_->setTappable(true);
  connect(logo_, &QAbstractButton::clicked, this, [this] {
    // Tapping the logo on Home is ignored here, so it doesn't even log a navigation.
    if (!items_.isSelectedHomePage()) goHome();
  });
  footerRow->addWidget(logo_);
  footerRow->addStretch(1);
  column->addWidget(footer_);

  buildCommonShortcuts(this, [this] { showVersionDialog(ctx_.routes); });

  // Naming this page as the receiver ends both connections when it is destroyed.
  connect(ctx_.models.synthesis.get(), &ChangeNotifier::changed, this, &NavPage::refresh);
  connect(ctx_.models.audioDevices.get(), &ChangeNotifier::changed, this, &NavPage::refresh);
  // Comes last because it uses the body, tooltip and app bar, and through refresh the footer, all
  // of which must exist by then.
  showSelectedPage();
}

void NavPage::goHome() { switchTo(0); }

void NavPage::switchTo(int64_t position) {
  const int64_t shown = position < 0 || position >= static_cast<int64_t>(items_.size())
                            ? static_cast<int64_t>(items_.size()) - 1
                            : position;
  ctx_.log.info("User navigated to page",
                LogMap{{"page", items_[static_cast<size_t>(shown)].page.toStdString()}});
  // The page already shown keeps its state (a half-filled feedback form stays as it is).
  const bool changed = shown != items_.selectedIndex || !page_;
  // The comparison above has to come first, since this call overwrites selectedIndex.
  items_.setSelected(position);
  if (changed) showSelectedPage();
}

void NavPage::showSelectedPage() {
  // The page left behind goes with its state.
  if (page_) {
    // Hidden at once because deleteLater waits for the event loop. Deletion is deferred since the
    // switch may have been started by the old page itself, as when Feedback calls goHome.
    page_->hide();
    page_->deleteLater();
  }
  const NavItem& item = items_[static_cast<size_t>(items_.selectedIndex)];
  QWidget* page = item.build ? item.build() : nullptr;
  if (!page) page = new QWidget;
  page->setParent(body_);
  body_->layout()->addWidget(page);
  page->show();
  page_ = page;
  // The new page becomes the body's topmost child, so the tooltip must be raised again after every
  // switch or the page would cover it.
  tooltip_->raise();
  appBar_->setTitle(item.page);
  // Whether the footer carries a toggle depends on the selected page, so the footer is brought up
  // to date here as well.
  refresh();
}

void NavPage::refresh() {
  SynthesisModel& synth = *ctx_.models.synthesis;
  footer_->setWarning(synth.showSynthDisabledWarning());
  // The footer offers a toggle only away from Home and only while the incoming ability is off.
  const bool wantToggle = !items_.isSelectedHomePage() && !synth._isIncomingSynthAbilityEnabled;
  // Missing agent preferences count as not AT.
  const bool isAT = synth.agentPrefs && synth.agentPrefs->productType == vader_api::ProductType::kAT;
  // A toggle is built for one product type and can't change it. If isAT flips while a toggle is
  // still wanted, the old one goes here and its successor is built below in the same call.
  if (footerToggle_ && (!wantToggle || footerToggleIsAT_ != isAT)) {
    footerToggle_->hide();
    footerToggle_->deleteLater();
    // Deferred deletion leaves the weak pointer set for now, so it is cleared by hand; otherwise
    // the next condition would see a toggle and build none.
    footerToggle_ = nullptr;
  }
  if (wantToggle && !footerToggle_ && ctx_.pages.toggle) {
    if (QWidget* toggle = ctx_.pages.toggle(ctx_, true, isAT)) {
      // A name the factory has already set is kept.
      toggle->setObjectName(toggle->objectName().isEmpty() ? QStringLiteral("footerToggle")
                                                           : toggle->objectName());
      // The cast relies on the constructor having given the footer a QHBoxLayout. The stretch
      // added there after the logo pushes the toggle to the right end.
      static_cast<QHBoxLayout*>(footer_->layout())->addWidget(toggle, 0, Qt::AlignVCenter);
      toggle->show();
      footerToggle_ = toggle;
      footerToggleIsAT_ = isAT;
    }
  }
}

QWidget* NavPage::buildDrawer() {
  // Built anew for each opening, so the entries, the marked one and the user id are current. The
  // panel has no parent until the route stack receives it.
  auto* panel = new DrawerPanel;
  panel->setObjectName(QStringLiteral("navDrawer"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);

  auto* header = new QWidget(panel);
  header->setFixedHeight(60);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(8, 0, 12, 0);
  headerRow->setSpacing(8);
  auto* cross = new SvgPicture(QStringLiteral("assets/icons/close.svg"), 28, 4, header);
  cross->setObjectName(QStringLiteral("drawerClose"));
  cross->setTappable(true);
  connect(cross, &QAbstractButton::clicked, this, [this] { closeDrawer(); });
  headerRow->addWidget(cross);
  headerRow->addStretch(1);

  const QString userId = QString::fromStdString(ctx_.models.activate->userId);
  auto* user = makeLabel(QString(), 14, QFont::Medium, Qt::white);
  user->setObjectName(QStringLiteral("userId"));
  // Only the shown text is shortened; the tooltips on the label and the pill carry the full id.
  user->setText(user->fontMetrics().elidedText(userId, Qt::ElideRight, kUserPillTextWidth));
  user->setMaximumWidth(kUserPillTextWidth);
  user->setToolTip(userId);
  auto* pill = buildIconPill(QColor(255, 255, 255, 0x1E), 16, QMargins(8, 5, 12, 5),
                             QStringLiteral("assets/icons/person.svg"), 18, user, header);
  pill->setObjectName(QStringLiteral("userPill"));
  pill->setToolTip(userId);
  headerRow->addWidget(pill, 0, Qt::AlignVCenter);
  column->addWidget(header);

  for (size_t i = 0; i < items_.size(); ++i) {
    const auto position = static_cast<int64_t>(i);
    column->addWidget(new DrawerEntry(items_[i], position == items_.selectedIndex,
                                      [this, position] {
                                        // Tapping the entry of the page already shown just closes
                                        // the drawer, since switchTo leaves that page alone.
                                        switchTo(position);
                                        closeDrawer();
                                      },
                                      panel));
  }
  column->addStretch(1);
  return panel;
}

void NavPage::openDrawer() {
  // A second call while the drawer is open must not push another panel over the first.
  if (isDrawerOpen()) return;
  RouteOptions options;
  options.kind = RouteKind::kDrawer;
  options.margins = QMargins();
  drawer_ = buildDrawer();
  ctx_.routes.push(kNavDrawerRoute, drawer_, std::move(options));
}

bool NavPage::isDrawerOpen() const {
  // A set pointer isn't proof that the drawer is open, so the route stack is searched for it as
  // well. isAncestorOf is false for the widget itself, so a match means a held widget that
  // contains the panel.
  if (!drawer_) return false;
  for (size_t i = 0; i < ctx_.routes.depth(); ++i) {
    QWidget* held = ctx_.routes.widgetAt(i);
    if (held && held->isAncestorOf(drawer_)) return true;
  }
  return false;
}

void NavPage::closeDrawer() {
  if (!isDrawerOpen()) return;
  ctx_.log.info("User closed navigation drawer");
  ctx_.routes.remove(drawer_);
  // Cleared right away, so isDrawerOpen answers false without waiting for the panel to be
  // destroyed.
  drawer_ = nullptr;
}

}  // namespace vader::ui
