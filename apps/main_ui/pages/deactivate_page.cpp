/*
 * Builds the sign-out confirmation and keeps its button and busy indicator in step with the
 * activation model. Pressing the button sends the request to the model, whose change signal then
 * drives refresh(). The page does not close itself after a request; its own close() is reached
 * from the screen's close action and from "Cancel".
 */
#include "apps/main_ui/pages/deactivate_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/models/activate_model.h"
#include "apps/main_ui/pages/page_parts.h"
#include "apps/main_ui/widgets/common_widgets.h"
#include "apps/main_ui/widgets/route_stack.h"

namespace vader::ui {

DeactivatePage::DeactivatePage(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName(QStringLiteral("deactivatePage"));
  auto [body, layout] =
      buildPushedScreen(this, QStringLiteral("Deactivate User Key"), ctx_.window, [this] { close(); });
  layout->addWidget(buildWarningHeader(QStringLiteral("Are you sure you want to deactivate the key?"), 18,
                                       QFont::DemiBold, body));
  // One paragraph in three runs: grey, white, grey.
  auto* paragraph = makeLabel(
      QStringLiteral("<p style=\"line-height:140%\">"
                     "<span style=\"color:#a3a3a3\">To get the most from Vader,</span>"
                     "<span style=\"color:#ffffff\"> we recommend leaving the user key active.</span>"
                     "<span style=\"color:#a3a3a3\"> Do you still wish to deactivate?</span></p>"),
      15, QFont::Normal, QColor(163, 163, 163));
  paragraph->setObjectName(QStringLiteral("deactivateParagraph"));
  paragraph->setTextFormat(Qt::RichText);
  paragraph->setWordWrap(true);
  layout->addWidget(new RedTintBox(paragraph, body));
  layout->addStretch(1);
  busy_ = addPushedBusyIndicator(layout, QStringLiteral("Deactivating..."), body);
  deactivate_ = buildCommonOutlinedButton(QStringLiteral("Deactivate Key"), [this] {
    // Disabled before the request goes out, so a second press cannot send another. The refresh()
    // below then takes over from isBusy(), and enables the button again if the model did not
    // become busy.
    deactivate_->setEnabled(false);
    ctx_.models.activate->deactivateUser();
    refresh();
  }, body);
  auto* cancel = buildCommonFilledButton(QStringLiteral("Cancel"), [this] { close(); }, body);
  addTwoButtonRow(layout, deactivate_, cancel);

  // With this page as receiver, Qt drops the connection when the page is destroyed, so no
  // destructor is needed.
  connect(ctx_.models.activate.get(), &ChangeNotifier::changed, this, &DeactivatePage::refresh);
  // Gives the right first picture when the page opens while the model is already busy.
  refresh();
}

void DeactivatePage::refresh() {
  const bool busy = ctx_.models.activate->isBusy();
  busy_->setVisible(busy);
  deactivate_->setEnabled(!busy);
}

void DeactivatePage::close() { ctx_.routes.remove(this); }

}  // namespace vader::ui
