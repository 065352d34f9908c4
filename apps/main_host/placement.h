#pragma once
// Where the host windows go: pure functions on rectangles, so the rules can be checked in
// tables without a display.
#include <QPoint>
#include <QRect>
#include <QSize>

namespace vader::host {

// A logical length at the given dots per inch, truncated (the form the sizes were specified in;
// Qt itself scales logical sizes, so the windows pass logical sizes).
int ScaleToPhysical(int logical, int dpi);
// The window's top-left in the work area's bottom-right corner, 10 away from both edges, but
// never left of or above the work area.
QPoint WorkAreaCorner(const QRect& workArea, QSize windowSize);
// The window moved by the least amount that keeps it inside the work area (top-left wins when
// it does not fit).
QPoint ClampToWorkArea(const QRect& workArea, const QRect& window);
// The companions' first placement, from the primary work area's size (integer division).
QRect WidgetPlacement();
QRect ToastPlacement(QSize workArea);
QRect PersonalisationPlacement(QSize workArea);

}  // namespace vader::host
