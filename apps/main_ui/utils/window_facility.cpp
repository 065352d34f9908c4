/*
 * Puts a window into the state its options ask for, leaving full screen, maximised and minimised
 * before sizing so that the size meets a normal window.
 */
#include "apps/main_ui/utils/window_facility.h"

namespace vader::ui {

void applyWindowOptions(IWindowFacility& window, const WindowOptions& o) {
  window.setTitleBarStyle(o.titleBarHidden, o.windowButtonVisible);
  if (window.isFullScreen()) window.setFullScreen(false);
  if (window.isMaximized()) window.unmaximize();
  if (window.isMinimized()) window.restore();
  if (!o.size.isEmpty()) window.setSize(o.size);
  window.setBackgroundColor(o.backgroundColor);
  window.setSkipTaskbar(o.skipTaskbar);
}

}  // namespace vader::ui
