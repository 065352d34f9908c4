#include "apps/main_ui/pages/deactivate_page.h"

#include <QHBoxLayout>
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
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  AppBarOptions bar;
  bar.title = QStringLiteral("Deactivate User Key");
  bar.backButton = true;
  bar.titleSpacing = 0;
  bar.onBack = [this] { close(); };
  column->addWidget(buildCommonAppBar(bar, ctx_.window, this));

  auto* body = new QWidget(this);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(16, 8, 16, 16);
  layout->setSpacing(16);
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
  busy_ = buildBusyIndicator(QStringLiteral("Deactivating..."), body);
  busy_->setObjectName(QStringLiteral("busyIndicator"));
  layout->addWidget(busy_, 0, Qt::AlignHCenter);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  deactivate_ = buildCommonOutlinedButton(QStringLiteral("Deactivate Key"), [this] {
    deactivate_->setEnabled(false);
    ctx_.models.activate->deactivateUser();
    refresh();
  }, body);
  auto* cancel = buildCommonFilledButton(QStringLiteral("Cancel"), [this] { close(); }, body);
  row->addWidget(deactivate_, 1);
  row->addWidget(cancel, 1);
  layout->addLayout(row);
  column->addWidget(body, 1);

  connect(ctx_.models.activate.get(), &ChangeNotifier::changed, this, &DeactivatePage::refresh);
  refresh();
}

void DeactivatePage::refresh() {
  const bool busy = ctx_.models.activate->isBusy();
  busy_->setVisible(busy);
  deactivate_->setEnabled(!busy);
}

void DeactivatePage::close() { ctx_.routes.remove(this); }

}  // namespace vader::ui
