/*
 * Fills the table of functions that create the app's screens and shared pieces. The lambdas
 * capture nothing and take what they need from the context given at call time, so the table can be
 * built before a context exists.
 */
#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/pages/about_page.h"
#include "apps/main_ui/pages/activate_page.h"
#include "apps/main_ui/pages/deactivate_page.h"
#include "apps/main_ui/pages/existing_session_page.h"
#include "apps/main_ui/pages/disable_synth_page.h"
#include "apps/main_ui/pages/feedback_page.h"
#include "apps/main_ui/widgets/notification_widgets.h"
#include "apps/main_ui/widgets/vader_toggle.h"
#include "apps/main_ui/pages/auto_update_notif.h"
#include "apps/main_ui/pages/home_page.h"
#include "apps/main_ui/pages/nav_page.h"

namespace vader::ui {

PageFactories makePageFactories() {
  PageFactories pages;
  // No parent is passed, here or in the other widget factories, so the caller has to place the
  // widget or delete it.
  pages.activate = [](UiContext& ctx) -> QWidget* { return new ActivatePage(ctx); };
  pages.existingSession = [](UiContext& ctx, const AgentExistingSession& session) -> QWidget* {
    return new ExistingSessionPage(ctx, session);
  };
  pages.about = [](UiContext& ctx) -> QWidget* { return new AboutPage(ctx); };
  pages.deactivate = [](UiContext& ctx) -> QWidget* { return new DeactivatePage(ctx); };
  pages.toggle = [](UiContext& ctx, bool isMic, bool isAT) -> QWidget* {
    return new VaderToggle(ctx, isMic, isAT);
  };
  pages.voicePersonalisationNotif = [](UiContext& ctx) -> QWidget* {
    return new VoicePersonalisationNotif(ctx);
  };
  // Returns nothing, unlike the others: the call itself opens the dialog.
  pages.showDisableSynth = [](UiContext& ctx, bool isMic, bool isAT) {
    showDisableSynthDialog(ctx, isMic, isAT);
  };
  pages.feedback = [](UiContext& ctx, std::function<void()> goHome) -> QWidget* {
    return new FeedbackPage(ctx, std::move(goHome));
  };
  // prefs is handed on as it comes, null included.
  pages.navigation = [](UiContext& ctx, const AgentPreferences* prefs) -> QWidget* {
    return new NavPage(ctx, prefs);
  };
  pages.home = [](UiContext& ctx) -> QWidget* { return new HomePage(ctx); };
  pages.autoUpdateNotif = [](UiContext& ctx) -> QWidget* {
    // The source is taken from the update model when the widget is created, so that model must
    // exist by then.
    return new AutoUpdateNotif(ctx, autoUpdateSourceOf(*ctx.models.autoUpdate));
  };
  return pages;
}

}  // namespace vader::ui
