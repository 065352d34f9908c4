#pragma once
// What every screen is built from: the models, the window, the route stack, the loop and the
// log, plus the factories of the other screens. A screen reaches another screen only through
// these factories, so each can be built and tested on its own; the app fills them in one place
// (makePageFactories) and tests fill what they need. UI thread only.
#include <functional>

#include <QWidget>

#include "apps/main_ui/app/app_models.h"
#include "apps/main_ui/models/agent_preferences.h"

namespace vader::ui {

class IScheduler;
class IWindowFacility;
class Logger;
class RouteStack;
struct UiContext;

struct PageFactories {
  // The first route, "/activate", never popped.
  // Routes pushed on the stack.
  std::function<QWidget*(UiContext&)> activate;                                     // "/activate"
  std::function<QWidget*(UiContext&, const AgentExistingSession&)> existingSession;  // "/existingSession"
  std::function<QWidget*(UiContext&, const AgentPreferences*)> navigation;          // "/navigation"
  std::function<QWidget*(UiContext&)> deactivate;                                   // "/deactivate"
  // Pages inside the navigation page.
  std::function<QWidget*(UiContext&)> home;
  std::function<QWidget*(UiContext&, std::function<void()> goHome)> feedback;
  std::function<QWidget*(UiContext&)> about;
  // Pieces shared by several screens.
  std::function<QWidget*(UiContext&, bool isMic, bool isAT)> toggle;  // VaderToggle
  std::function<QWidget*(UiContext&)> voicePersonalisationNotif;
  std::function<QWidget*(UiContext&)> autoUpdateNotif;
  // Opens the turn-off dialog ("/disableSynth").
  std::function<void(UiContext&, bool isMic, bool isAT)> showDisableSynth;
};

struct UiContext {
  AppModels& models;
  IWindowFacility& window;
  RouteStack& routes;
  IScheduler& loop;
  Logger& log;
  PageFactories pages;
};

// The app's real screens.
PageFactories makePageFactories();

}  // namespace vader::ui
