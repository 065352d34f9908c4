#pragma once
// The three plug-ins the hosts register: screen information, URL launching and window
// management. The UI code finds them through the registrar (qobject_cast on its plugin).
#include <QColor>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace vader::ui_engine {

inline constexpr const char* kScreenInfoPlugin = "screen_info";
inline constexpr const char* kUrlLauncherPlugin = "url_launcher";
inline constexpr const char* kWindowManagerPlugin = "window_manager";

struct ScreenDescription {
  QString name;
  QRect geometry;
  QRect availableGeometry;
  double devicePixelRatio = 1.0;
  bool primary = false;
};

class ScreenInfoPlugin : public QObject {
  Q_OBJECT
 public:
  std::vector<ScreenDescription> screens() const;
  ScreenDescription primaryScreen() const;
  // 96 × the screen's device pixel ratio (the dots per inch the UI code scales by).
  static int DpiForScreen(double devicePixelRatio) { return static_cast<int>(96 * devicePixelRatio); }
};

class UrlLauncherPlugin : public QObject {
  Q_OBJECT
 public:
  // Opens http, https and mailto addresses with the desktop's handler; false otherwise.
  bool launch(const QString& url) const;
  static bool IsLaunchable(const QString& url);
};

// Window operations on the host's top-level window, and its events as signals.
class WindowManagerPlugin : public QObject {
  Q_OBJECT
 public:
  explicit WindowManagerPlugin(QWidget* window);
  QWidget* window() const { return window_; }

  void waitUntilReadyToShow(std::function<void()> fn);
  void setTitle(const QString& title);
  QString title() const;
  void show();
  void hide();
  void focus();
  bool isVisible() const;
  void setSize(QSize size);
  QSize size() const;
  void setPosition(QPoint position);
  QPoint position() const;
  void setTitleBarHidden(bool hidden);
  void setFullScreen(bool on);
  bool isFullScreen() const;
  bool isMaximized() const;
  bool isMinimized() const;
  void minimize();
  void restore();
  void setBackgroundColor(const QColor& color);
  void setSkipTaskbar(bool skip);
  void setClosable(bool closable);
  bool isClosable() const { return closable_; }
  void setResizable(bool resizable);
  void setOpacity(double opacity);
  void setAlwaysOnTop(bool on);

 signals:
  void moved();
  void restored();
  void minimized();
  void maximized();
  void blurred();
  void focused();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setFlag(Qt::WindowType flag, bool on);
  QPointer<QWidget> window_;
  bool closable_ = true;
};

}  // namespace vader::ui_engine
