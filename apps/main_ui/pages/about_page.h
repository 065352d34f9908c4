#pragma once
// The About page inside the navigation page: product and versions, the copyright notice, the
// maker's website, "Personalise Voice" (locked for 2 s after a press so a double press opens
// the personalisation window once) and "Deactivate Key", which opens the sign-out screen.
// UI thread only.
#include <chrono>
#include <functional>

#include <QString>
#include <QUrl>
#include <QWidget>

#include "apps/main_ui/utils/scheduler.h"

class QAbstractButton;
class QLabel;

namespace vader::ui {

struct UiContext;

class AboutPage : public QWidget {
  Q_OBJECT

 public:
  // The maker's public website.
  static constexpr const char* kWebsiteUrl = "https://www.vadercorp.com";
  static constexpr std::chrono::milliseconds kPersonaliseLock{2000};

  explicit AboutPage(UiContext& ctx, QWidget* parent = nullptr);
  ~AboutPage() override;

  // Opens an address in the default browser; false when that failed. QDesktopServices by
  // default.
  std::function<bool(const QUrl&)> launchUrl;

  bool isPersonaliseLocked() const { return personaliseLock_; }
  void openWebsite();

 public slots:
  void refresh();

 private:
  void onPersonalise();

  UiContext& ctx_;
  QLabel* title_;
  QLabel* modelVersion_;
  QAbstractButton* personalise_;
  bool personaliseLock_ = false;
  TimerHandle lockTimer_;
};

}  // namespace vader::ui
