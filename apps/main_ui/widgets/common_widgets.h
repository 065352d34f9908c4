#pragma once
// Building blocks every screen shares: the look (fonts, colours), the app bar, the two
// standard buttons, the About-page button, the version dialog and its shortcut, and the
// notification tooltip. UI thread only.
#include <any>
#include <functional>
#include <string>

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QSvgRenderer>
#include <QWidget>

class QLabel;

namespace vader::ui {

class IWindowFacility;
class NotificationsModel;
class RouteStack;

inline const QColor kPageBackground{0x0E, 0x0E, 0x0E};
inline const QColor kWarningText{255, 139, 131};
inline const QColor kRedTint = QColor::fromRgba(0x33D92D20);
// The panel of in-window dialogs (version dialog).
inline const QColor kDialogBackground{0x2B, 0x2B, 0x2B};

// The app's font ("Inter") at a pixel size and weight.
QFont uiFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// Grey level of a standard button in its state: hovered beats disabled beats pressed.
int getCommonColor(bool hovered, bool disabled, bool pressed);
// An icon or picture shipped with the app: "assets/icons/minimize.svg" and so on.
QString assetPath(const QString& relative);
// A label with the app's font and colour.
QLabel* makeLabel(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal,
                  const QColor& color = Qt::white, QWidget* parent = nullptr);

// A picture drawn from one of the app's SVG assets, scaled down to fit its box; a tap target
// (clicked()) only when made tappable.
class SvgPicture : public QAbstractButton {
  Q_OBJECT

 public:
  // asset as "assets/icons/home.svg"; size of the drawn picture; padding around it.
  SvgPicture(const QString& asset, int size, int padding = 0, QWidget* parent = nullptr);
  void setAsset(const QString& asset);
  QString asset() const { return asset_; }
  bool isValid() const { return renderer_.isValid(); }
  // A picture that is no tap target lets presses through to what holds it.
  void setTappable(bool tappable);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString asset_;
  QSvgRenderer renderer_;
  int padding_;
};

// A standard button: corner radius 8, at least 100 x 52, painted from its state colour.
// Without a handler it is disabled.
class CommonButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Style { kOutlined, kFilled };
  CommonButton(Style style, const QString& text, std::function<void()> onPressed,
               QWidget* parent = nullptr);
  void setHandler(std::function<void()> onPressed);
  Style style() const { return style_; }
  // The state colour as painted now (grey level).
  int stateGrey() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {100, 52}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* e) override;

 private:
  Style style_;
  std::function<void()> onPressed_;
  bool hovered_ = false;
};

CommonButton* buildCommonOutlinedButton(const QString& text, std::function<void()> onPressed,
                                        QWidget* parent = nullptr);
CommonButton* buildCommonFilledButton(const QString& text, std::function<void()> onPressed,
                                      QWidget* parent = nullptr);

// A full-width, 36 px button of the About page.
QAbstractButton* buildAboutPageButton(const QString& text, const QColor& background,
                                      const QColor& foreground, std::function<void()> onPressed,
                                      QWidget* parent = nullptr);

struct AppBarOptions {
  QString title;
  // Shown before the title (the drawer icon on the navigation page).
  QWidget* leading = nullptr;
  // A back control that runs onBack (pushed screens).
  bool backButton = false;
  std::function<void()> onBack;
  // Space between the leading part and the title; none: the default 16 px.
  int titleSpacing = 16;
};

// The 56 px app bar: pressing and moving on it drags the window; its one action minimises.
class AppBar : public QWidget {
  Q_OBJECT

 public:
  AppBar(const AppBarOptions& options, IWindowFacility& window, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const;
  QAbstractButton* minimiseButton() const { return minimise_; }
  QAbstractButton* backButton() const { return back_; }

 protected:
  // A press and a move on the bar (not on its buttons) drag the window.
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  IWindowFacility& window_;
  bool pressed_ = false;
  QLabel* title_;
  QAbstractButton* minimise_;
  QAbstractButton* back_ = nullptr;
};

AppBar* buildCommonAppBar(const AppBarOptions& options, IWindowFacility& window,
                          QWidget* parent = nullptr);

// Ctrl+Alt+A (exactly those modifiers, repeats included) on scope runs onVersionDialog.
void buildCommonShortcuts(QWidget* scope, std::function<void()> onVersionDialog);

// The version dialog's panel: product, app and model versions, environment; onClose for the
// cross.
QWidget* buildCommonVersionAlertDialog(std::function<void()> onClose);
// Pushes the version dialog as route "/versionDialog" (a tap outside closes it).
void showVersionDialog(RouteStack& routes);

// Pushes a page route without animation.
void createCommonRoute(RouteStack& routes, const std::string& name, QWidget* page,
                       std::any argument = {});

// The oldest queued message in a dark box, 220 px below the top of body and at most as wide
// as the window less 32 px; hidden while the queue is empty. Lives as a child of body.
class NotifTooltip : public QWidget {
  Q_OBJECT

 public:
  NotifTooltip(NotificationsModel& notifications, QWidget* body);
  QString text() const;
  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void place();
  QPointer<NotificationsModel> notifications_;
  QLabel* label_;
};

NotifTooltip* buildCommonNotifTooltip(NotificationsModel& notifications, QWidget* body);

}  // namespace vader::ui
