/*
 * Integer arithmetic on rectangles and sizes, without shared state, that decides where each host
 * window goes.
 */
#include "apps/main_host/placement.h"

#include <algorithm>

namespace vader::host {

// Multiplied before dividing, in long long so the product does not overflow: 375 at 120 dpi gives
// 45000 / 96 = 468.
int ScaleToPhysical(int logical, int dpi) { return static_cast<int>(static_cast<long long>(logical) * dpi / 96); }

QPoint WorkAreaCorner(const QRect& workArea, QSize windowSize) {
  // QRect::right() is inclusive; the work area's exclusive right edge is left + width.
  const int right = workArea.left() + workArea.width();
  const int bottom = workArea.top() + workArea.height();
  // A 375x500 window in a 1920x1040 area at the origin goes to (1535, 530).
  return {std::max(workArea.left(), right - windowSize.width() - 10),
          std::max(workArea.top(), bottom - windowSize.height() - 10)};
}

QPoint ClampToWorkArea(const QRect& workArea, const QRect& window) {
  const int right = workArea.left() + workArea.width();
  const int bottom = workArea.top() + workArea.height();
  int x = window.left();
  int y = window.top();
  if (x + window.width() > right) x = right - window.width();
  if (y + window.height() > bottom) y = bottom - window.height();
  // Left and top are applied last: a window 2000 wide in a 1920 area gets x = -80 above and 0
  // here.
  x = std::max(x, workArea.left());
  y = std::max(y, workArea.top());
  return {x, y};
}

QRect WidgetPlacement() { return QRect(10, 10, 250, 60); }

QRect ToastPlacement(QSize workArea) {
  // For 1920x1040 this is (320, 250), which leaves 70 below the toast.
  return QRect((workArea.width() - 1280) / 2, workArea.height() - 790, 1280, 720);
}

QRect PersonalisationPlacement(QSize workArea) {
  return QRect((workArea.width() - 675) / 2, (workArea.height() - 487) / 2, 675, 487);
}

}  // namespace vader::host
