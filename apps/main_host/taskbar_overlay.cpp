/*
 * Paints a state badge onto a window's icon, and decides whether the foreground window lets the
 * widget show. The constructor loads both badges once; SetOverlay then finds a target, remembers
 * its icon on first use and composes every badge from that remembered icon, so badges do not pile
 * up. CheckForegroundWindow shares none of this state: it takes one reading from the source and
 * tests it in a fixed order, the first failed test giving the reason.
 */
#include "apps/main_host/taskbar_overlay.h"

#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>

#include "apps/main_host/text_utils.h"

namespace vader::host {

namespace {
// A null icon stands both for a missing file and for one that cannot be decoded; SetOverlay tests
// for it.
QIcon LoadIcon(const std::string& path) {
  const QString file = QString::fromStdString(path);
  if (!QFileInfo::exists(file)) return {};
  QPixmap pixmap(file);
  if (pixmap.isNull()) return {};
  return QIcon(pixmap);
}

QIcon Badged(const QIcon& base, const QIcon& badge) {
  QPixmap canvas = base.isNull() ? QPixmap(64, 64) : base.pixmap(64, 64);
  // A new QPixmap has undefined content, so it is cleared before the badge is drawn.
  if (base.isNull()) canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  // The badge takes the bottom-right half, as an overlay does on a taskbar button.
  painter.drawPixmap(QRect(32, 32, 32, 32), badge.pixmap(32, 32));
  painter.end();
  return QIcon(canvas);
}
}  // namespace

std::string IconFolder(const std::string& exeFolder, const std::string& assetFolder) {
  return exeFolder + "/data/" + assetFolder + "/assets/icons";
}

TaskbarOverlay::TaskbarOverlay(QWidget* window, const std::string& iconFolder) : window_(window) {
  on_ = LoadIcon(iconFolder + "/vader_on.ico");
  off_ = LoadIcon(iconFolder + "/vader_off.ico");
}

QWidget* TaskbarOverlay::Target() const {
  // The QPointer turns null when the window is destroyed, and the search below then takes over.
  if (window_) return window_;
  if (QWidget* active = QApplication::activeWindow()) return active;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->windowTitle() == QLatin1String(kMainWindowTitle)) return top;
  }
  return nullptr;
}

bool TaskbarOverlay::SetOverlay(vader_api::TaskbarOverlayType type) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  QWidget* target = Target();
  if (!target) return false;
  // Taken once, before the first setWindowIcon below; a later reading could return an icon that
  // already carries a badge.
  if (!base_) base_ = target->windowIcon();
  switch (type) {
    case vader_api::TaskbarOverlayType::kNone:
      target->setWindowIcon(*base_);
      return true;
    case vader_api::TaskbarOverlayType::kOn:
    case vader_api::TaskbarOverlayType::kOff: {
      const QIcon& badge = type == vader_api::TaskbarOverlayType::kOn ? on_ : off_;
      if (badge.isNull()) return false;
      target->setWindowIcon(Badged(*base_, badge));
      return true;
    }
  }
  return false;
}

const std::set<std::string>& ExcludedForegroundClasses() {
  static const std::set<std::string> classes = {
      // The Windows shell's surfaces, kept for the same names under a compatibility layer.
      "Windows.UI.Core.CoreWindow", "Shell_SecondaryTrayWnd", "Shell_TrayWnd", "ControlCenterWindow",
      "TaskListThumbnailWnd", "ForegroundStaging",
      // The suite's own windows.
      kWindowClassName,
      // Desktop shells and panels of this platform.
      "Gnome-shell", "gnome-shell", "Plasmashell", "plasmashell", "Xfce4-panel", "xfce4-panel",
      "Xfdesktop", "xfdesktop", "Desktop", "Lxpanel", "lxpanel", "Mate-panel", "mate-panel"};
  return classes;
}

vader_api::WidgetDisplayData CheckForegroundWindow(ForegroundSource* source) {
  vader_api::WidgetDisplayData result;
  std::optional<ForegroundWindow> window = source ? source->Foreground() : std::nullopt;
  if (!window) {
    result.reason = "Foreground window not found";
    return result;
  }
  // Filled in before the tests, so that a refusal still tells which window caused it.
  result.windowClassName = ValidUtf8Prefix(window->className, 255);
  result.windowTitle = ValidUtf8Prefix(window->title, 255);
  if (!window->visible) {
    result.reason = "Window is invisible";
    return result;
  }
  // The raw class is compared, not the shortened copy, and the match is exact and case-sensitive.
  if (!window->className.empty() && ExcludedForegroundClasses().count(window->className)) {
    result.reason = "Window class is excluded";
    return result;
  }
  result.shouldDisplay = true;
  result.reason = "Success";
  return result;
}

}  // namespace vader::host
