#pragma once
// "/existingSession": the agent's key is in use on another machine; "Continue" signs in here
// anyway (ending the other session), "Cancel" goes back to the activation screen. The result
// reaches the activation screen's callback, which pushes the navigation page on success.
// UI thread only.
#include <QWidget>

#include "apps/main_ui/models/agent_preferences.h"

namespace vader::ui {

struct UiContext;
class CommonButton;

class ExistingSessionPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kRouteName = "/existingSession";
  ExistingSessionPage(UiContext& ctx, AgentExistingSession session, QWidget* parent = nullptr);

  const AgentExistingSession& session() const { return session_; }

 public slots:
  void refresh();

 private:
  void onContinue();
  void close();

  UiContext& ctx_;
  AgentExistingSession session_;
  CommonButton* continue_;
  QWidget* busy_;
};

}  // namespace vader::ui
