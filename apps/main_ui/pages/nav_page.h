#pragma once
// The signed-in shell ("/navigation"): app bar titled with the current page, a drawer to move
// between Home, Feedback and About, the selected page under the notification tooltip, and a
// footer whose colour tells whether conversion is in use. A page switched away from is
// discarded, so each visit starts it afresh. UI thread only.
#include <cstdint>
#include <functional>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "apps/main_ui/models/agent_preferences.h"

class QLabel;

namespace vader::ui {

class AppBar;
class NotifTooltip;
class SvgPicture;
struct UiContext;

inline constexpr const char* kNavigationRoute = "/navigation";
inline constexpr const char* kNavDrawerRoute = "/navigationDrawer";

// One menu entry: title, icon and how to build its page.
struct NavItem {
  enum class Kind { kHome, kFeedback, kAbout };
  QString page;
  QString icon;  // "assets/icons/home.svg"
  Kind kind;
  std::function<QWidget*()> build;
};

class NavigationItems {
 public:
  // Home, Feedback (given goHome) and About, built through the context's page factories.
  void initState(UiContext& ctx, std::function<void()> goHome);

  const NavItem& operator[](size_t index) const { return items.at(index); }
  size_t size() const { return items.size(); }
  bool isSelectedHomePage() const { return selectedIndex == 0; }
  // A position outside the list selects the last item.
  void setSelected(int64_t position);
  // Removes the first feedback item; nothing when there is none.
  void removeFeedbackPage();

  std::vector<NavItem> items;
  int64_t selectedIndex = 0;
};

// The app bar's leading menu icon: the hover picture while the pointer is over it.
class DrawerMenuIcon : public QWidget {
  Q_OBJECT

 public:
  explicit DrawerMenuIcon(std::function<void()> onTap, QWidget* parent = nullptr);
  bool hovered() const { return hovered_; }
  QString asset() const;

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void setHovered(bool hovered);
  std::function<void()> onTap_;
  SvgPicture* picture_;
  bool hovered_ = false;
};

// The footer bar: a rounded bar with a vertical gradient, white fading out, or red while the
// conversion-off warning holds.
class NavFooter : public QWidget {
  Q_OBJECT

 public:
  explicit NavFooter(QWidget* parent = nullptr);
  void setWarning(bool warning);
  bool warning() const { return warning_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool warning_ = false;
};

class NavPage : public QWidget {
  Q_OBJECT

 public:
  // prefs: the sign-in's preferences (the route argument); may be null.
  NavPage(UiContext& ctx, const AgentPreferences* prefs, QWidget* parent = nullptr);

  const NavigationItems& items() const { return items_; }
  QWidget* currentPage() const { return page_; }
  AppBar* appBar() const { return appBar_; }
  DrawerMenuIcon* menuIcon() const { return menuIcon_; }
  NavFooter* footer() const { return footer_; }
  SvgPicture* footerLogo() const { return logo_; }
  QWidget* footerToggle() const { return footerToggle_; }
  QWidget* drawer() const { return drawer_; }
  NotifTooltip* tooltip() const { return tooltip_; }

  void goHome();
  void switchTo(int64_t position);
  void openDrawer();
  void closeDrawer();
  bool isDrawerOpen() const;

 public slots:
  void refresh();

 private:
  QWidget* buildDrawer();
  void showSelectedPage();

  UiContext& ctx_;
  NavigationItems items_;
  AppBar* appBar_;
  DrawerMenuIcon* menuIcon_;
  QWidget* body_;
  QPointer<QWidget> page_;
  NotifTooltip* tooltip_;
  NavFooter* footer_;
  SvgPicture* logo_;
  QPointer<QWidget> footerToggle_;
  bool footerToggleIsAT_ = false;
  QPointer<QWidget> drawer_;
};

}  // namespace vader::ui
