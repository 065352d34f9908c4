/*
 * Asks the agent whether to take the key over from another machine and passes the answer on.
 * Continue hands the workspace and user ids of the stored session to the activate model; Cancel
 * takes the page off the route stack. Progress is not tracked here: refresh() copies the model's
 * busy state into the indicator and the button, and runs on each change the model reports.
 */
#include "apps/main_ui/pages/existing_session_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/models/activate_model.h"
#include "apps/main_ui/models/notifications_model.h"
#include "apps/main_ui/pages/page_parts.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/route_stack.h"

namespace vader::ui {

ExistingSessionPage::ExistingSessionPage(UiContext& ctx, AgentExistingSession session, QWidget* parent)
    : QWidget(parent), ctx_(ctx), session_(std::move(session)) {
  setObjectName(QStringLiteral("existingSessionPage"));
  auto [body, layout] =
      buildPushedScreen(this, QStringLiteral("Existing session"), ctx_.window, [this] { close(); });
  layout->addWidget(buildWarningHeader(QStringLiteral("Existing user session identified"), 16,
                                       QFont::DemiBold, body));
  auto* ask = makeLabel(QStringLiteral("It looks like you're active on another device. Would you like to end "
                                       "that session and continue here?"),
                        15, QFont::Normal, Qt::white);
  ask->setWordWrap(true);
  layout->addWidget(new RedTintBox(ask, body));
  auto* note = makeLabel(QStringLiteral("Selecting continue will deactivate the key from the other machine "
                                        "even midst of Vader usage"),
                         14, QFont::Normal, QColor(255, 255, 255, 153), body);
  note->setWordWrap(true);
  layout->addWidget(note);
  layout->addStretch(1);
  busy_ = addPushedBusyIndicator(layout, QStringLiteral("Activating..."), body);
  auto* cancel = buildCommonOutlinedButton(QStringLiteral("Cancel"), [this] { close(); }, body);
  continue_ = buildCommonFilledButton(QStringLiteral("Continue"), [this] { onContinue(); }, body);
  addTwoButtonRow(layout, cancel, continue_);
  buildCommonNotifTooltip(*ctx_.models.notifications, body);

  // refresh() uses busy_ and continue_, which have no initial value in the header, so the
  // connection and this first call have to stay behind the widget construction.
  connect(ctx_.models.activate.get(), &ChangeNotifier::changed, this, &ExistingSessionPage::refresh);
  refresh();
}

void ExistingSessionPage::refresh() {
  const bool busy = ctx_.models.activate->isBusy();
  busy_->setVisible(busy);
  // Disabled while busy, so a second press cannot start a second sign-in before the first one
  // answers.
  continue_->setEnabled(!busy);
}

void ExistingSessionPage::onContinue() {
  // Disabled before the request goes out, not only once the model reports busy. The refresh()
  // below enables the button again if the model is not busy by then.
  continue_->setEnabled(false);
  ctx_.models.notifications->clearMessages();
  ctx_.models.activate->activateUser(session_.workspaceId, session_.userId, /*skipLoginCheck=*/true);
  refresh();
}

void ExistingSessionPage::close() { ctx_.routes.remove(this); }

}  // namespace vader::ui
