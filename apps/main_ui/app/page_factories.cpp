#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/pages/about_page.h"
#include "apps/main_ui/pages/activate_page.h"
#include "apps/main_ui/pages/deactivate_page.h"
#include "apps/main_ui/pages/existing_session_page.h"

namespace vader::ui {

PageFactories makePageFactories() {
  PageFactories pages;
  pages.activate = [](UiContext& ctx) -> QWidget* { return new ActivatePage(ctx); };
  pages.existingSession = [](UiContext& ctx, const AgentExistingSession& session) -> QWidget* {
    return new ExistingSessionPage(ctx, session);
  };
  pages.about = [](UiContext& ctx) -> QWidget* { return new AboutPage(ctx); };
  pages.deactivate = [](UiContext& ctx) -> QWidget* { return new DeactivatePage(ctx); };
  return pages;
}

}  // namespace vader::ui
