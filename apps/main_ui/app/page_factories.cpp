#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/pages/auto_update_notif.h"
#include "apps/main_ui/pages/home_page.h"
#include "apps/main_ui/pages/nav_page.h"

namespace vader::ui {

PageFactories makePageFactories() {
  PageFactories pages;
  pages.navigation = [](UiContext& ctx, const AgentPreferences* prefs) -> QWidget* {
    return new NavPage(ctx, prefs);
  };
  pages.home = [](UiContext& ctx) -> QWidget* { return new HomePage(ctx); };
  pages.autoUpdateNotif = [](UiContext& ctx) -> QWidget* {
    return new AutoUpdateNotif(ctx, autoUpdateSourceOf(*ctx.models.autoUpdate));
  };
  return pages;
}

}  // namespace vader::ui
