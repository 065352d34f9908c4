#pragma once
// "/deactivate": asks the agent to confirm signing out. "Deactivate Key" asks the activation
// model to sign out (disabled while it is busy); the result comes back through the activation
// screen, which pops every route down to itself. UI thread only.
#include <QWidget>

namespace vader::ui {

struct UiContext;
class CommonButton;

class DeactivatePage : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kRouteName = "/deactivate";
  explicit DeactivatePage(UiContext& ctx, QWidget* parent = nullptr);

 public slots:
  void refresh();

 private:
  void close();

  UiContext& ctx_;
  CommonButton* deactivate_;
  QWidget* busy_;
};

}  // namespace vader::ui
