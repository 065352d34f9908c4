#pragma once
// The reason dialog: warns that turning conversion off degrades the call and turns it off
// only once the agent has picked a reason, which travels with the request. Shown by a
// VaderToggle as the overlay route "/disableSynth". UI thread only.
#include <QAbstractButton>
#include <QWidget>

namespace vader::ui {

struct UiContext;
class DropDownField;

// The route's argument: the opening toggle's own flags.
struct DisableSynthArgs {
  bool isMic = true;
  bool isAT = false;
};

class DisableSynthPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kRoute = "/disableSynth";
  static constexpr const char* kReasonLabel = "Reason for Disabling *";
  static constexpr const char* kHint = "Select an item below..";

  DisableSynthPage(UiContext& ctx, bool isMic, bool isAT, QWidget* parent = nullptr);

  // "" until the agent picks one.
  QString selectedReason() const { return reason_; }
  DropDownField* reasonPicker() const { return picker_; }
  QAbstractButton* disableButton() const { return disable_; }
  QAbstractButton* cancelButton() const { return cancel_; }

 public slots:
  void refresh();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void onDisable();
  // Leaves the route stack (once).
  void close();

  UiContext& ctx_;
  bool isMic_;
  bool isAT_;
  QString reason_;
  bool closing_ = false;
  bool closeQueued_ = false;
  DropDownField* picker_;
  QAbstractButton* cancel_;
  QAbstractButton* disable_;
};

// Pushes the dialog: top-centre, 58 px from the top and 10 px from the other edges; a tap
// outside closes it like "Cancel".
void showDisableSynthDialog(UiContext& ctx, bool isMic, bool isAT);

}  // namespace vader::ui
