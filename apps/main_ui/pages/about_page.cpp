/*
 * Builds the About page once in its constructor and afterwards changes it only through refresh().
 * The voice personalisation and activation models both notify refresh(), which reads the global
 * constants and the model state again instead of receiving values. Pressing the personalise button
 * goes through onPersonalise(), which sets a lock, asks the model for the window and starts a
 * timer that lifts the lock. The sign-out screen comes from a factory in the shared context, and
 * the website is opened through a replaceable function.
 */
#include "apps/main_ui/pages/about_page.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/models/activate_model.h"
#include "apps/main_ui/models/voice_personalisation_model.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/route_stack.h"

namespace vader::ui {

namespace {

QString productTitle() {
  return QStringLiteral("Vader ") + (Constants::isATMode ? QStringLiteral("Vidudo Dovezedived")
                                                         : QStringLiteral("Darev Uderazeruved"));
}

}  // namespace

// launchUrl gets its default here, as a plain function object, so a caller can replace it after
// construction without subclassing the page.
AboutPage::AboutPage(UiContext& ctx, QWidget* parent)
    : QWidget(parent), launchUrl([](const QUrl& url) { return QDesktopServices::openUrl(url); }), ctx_(ctx) {
  setObjectName(QStringLiteral("aboutPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(12);

  title_ = makeLabel(productTitle(), 16, QFont::DemiBold, Qt::white, this);
  title_->setObjectName(QStringLiteral("aboutTitle"));
  column->addWidget(title_);

  auto* rows = new QGridLayout;
  rows->setHorizontalSpacing(0);
  rows->setVerticalSpacing(6);
  const QColor dim(255, 255, 255, 153);
  // Returns the value label so that a row whose text changes later can be kept. Only the model
  // version needs that; the other two rows keep the text they get here.
  auto addRow = [&](int r, const QString& label, const QString& value) {
    rows->addWidget(makeLabel(label, 14, QFont::Normal, dim, this), r, 0);
    QLabel* v = makeLabel(value, 14, QFont::Normal, Qt::white, this);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addWidget(v, r, 1);
    return v;
  };
  addRow(0, QStringLiteral("App version: "), QString::fromStdString(Constants::appVersion.value_or("")));
  modelVersion_ = addRow(1, QStringLiteral("Model version: "), QString());
  addRow(2, QStringLiteral("Environment: "), QString::fromStdString(Constants::thisAppEnvironmentStr()));
  rows->setColumnStretch(1, 1);
  column->addLayout(rows);

  auto* copyright = makeLabel(QStringLiteral("Copyright \u00A9 VaderCorp. All rights reserved."), 12,
                              QFont::Normal, dim, this);
  copyright->setObjectName(QStringLiteral("copyrightNotice"));
  column->addWidget(copyright);

  auto* link = new QPushButton(QString::fromUtf8(kWebsiteUrl), this);
  link->setObjectName(QStringLiteral("websiteLink"));
  QFont linkFont = uiFont(14);
  linkFont.setUnderline(true);
  link->setFont(linkFont);
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
  link->setStyleSheet(QStringLiteral(
      "QPushButton { color: #4DA3FF; border: none; background: transparent; padding: 0px; text-align: left; }"));
  connect(link, &QAbstractButton::clicked, this, &AboutPage::openWebsite);
  column->addWidget(link, 0, Qt::AlignLeft);

  column->addStretch(1);
  personalise_ = buildAboutPageButton(QStringLiteral("Personalise Voice"), Qt::white, Qt::black,
                                      [this] { onPersonalise(); }, this);
  personalise_->setObjectName(QStringLiteral("personaliseButton"));
  column->addWidget(personalise_);
  auto* deactivate = buildAboutPageButton(QStringLiteral("Deactivate Key"), QColor::fromRgba(0xFF363636),
                                          Qt::white, [this] {
    // The factory is a std::function-like member that may be unset, so it is tested before the
    // call; without one the press is only logged.
    if (!ctx_.pages.deactivate) {
      ctx_.log.error("AboutPage: no sign-out screen to show");
      return;
    }
    createCommonRoute(ctx_.routes, "/deactivate", ctx_.pages.deactivate(ctx_));
  }, this);
  deactivate->setObjectName(QStringLiteral("deactivateKeyButton"));
  column->addWidget(deactivate);

  // Passing this as the receiver makes Qt drop both connections when the page is destroyed, so a
  // later notification cannot reach a deleted page.
  connect(ctx_.models.voicePersonalisation.get(), &ChangeNotifier::changed, this, &AboutPage::refresh);
  connect(ctx_.models.activate.get(), &ChangeNotifier::changed, this, &AboutPage::refresh);
  // The connections report only later changes, so this first call fills in the model version and
  // sets the button's visibility and enabled state.
  refresh();
}

AboutPage::~AboutPage() { lockTimer_.cancel(); }

void AboutPage::refresh() {
  title_->setText(productTitle());
  modelVersion_->setText(QString::fromStdString(Constants::modelVersion.value_or("")));
  personalise_->setVisible(ctx_.models.voicePersonalisation->isPersonalisationEnabled());
  // Visibility follows the model while the enabled state follows the lock, so a notification that
  // arrives during the lock does not enable the button early.
  personalise_->setEnabled(!personaliseLock_);
}

// Example: a press at 0 ms opens the window and locks; a press at 1500 ms returns at the first
// test; at 2000 ms the timer unlocks and the button can be pressed again.
void AboutPage::onPersonalise() {
  if (personaliseLock_) return;
  personaliseLock_ = true;
  refresh();
  ctx_.models.voicePersonalisation->showPersonalisationWindow();
  lockTimer_.cancel();
  // The page may be gone (another page chosen) when the timer fires.
  lockTimer_ = ctx_.loop.singleShot(kPersonaliseLock, [self = QPointer<AboutPage>(this)] {
    if (!self) return;
    self->personaliseLock_ = false;
    self->refresh();
  });
}

void AboutPage::openWebsite() {
  const QUrl url(QString::fromUtf8(kWebsiteUrl));
  if (!launchUrl || !launchUrl(url)) ctx_.log.error("Could not launch URL", std::string(kWebsiteUrl));
}

}  // namespace vader::ui
