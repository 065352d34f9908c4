#pragma once
// The main window's navigation: a stack of named routes. Pages fill the window one at a
// time; dialogs, the update sheet and the drawer are overlays on a scrim above them, inside
// the same frameless window, so "pop until first" closes any of them and a grab of the window
// shows them. Every route keeps its name and argument so tests and callers can ask what is on
// top. UI thread only.
#include <any>
#include <string>
#include <vector>

#include <QMargins>
#include <QPointer>
#include <QWidget>

class QStackedWidget;

namespace vader::ui {

enum class RouteKind {
  kPage,    // fills the window
  kDialog,  // centred (or placed by margins) over a dimmed scrim
  kSheet,   // full width, anchored to the bottom
  kDrawer,  // full height, anchored to the left
};

struct RouteOptions {
  RouteKind kind = RouteKind::kPage;
  std::any argument;
  // Overlays: a tap on the scrim outside the overlay pops it.
  bool barrierDismissible = true;
  // Overlays: distance kept from the window's edges. A dialog with a top margin is anchored to
  // the top, else centred.
  QMargins margins{16, 0, 16, 0};
};

class RouteStack : public QWidget {
  Q_OBJECT

 public:
  explicit RouteStack(QWidget* parent = nullptr);
  ~RouteStack() override;

  // Takes ownership of widget and shows it on top.
  void push(const std::string& name, QWidget* widget, RouteOptions options = {});
  // Removes the top route; the first route is never popped (false then).
  bool pop();
  // Removes the route showing widget, wherever it is (not the first route).
  bool remove(QWidget* widget);
  void popUntilFirst();

  bool isTop(const std::string& name) const;
  std::string topName() const;
  QWidget* top() const;
  std::vector<std::string> names() const;
  size_t depth() const { return routes_.size(); }
  const std::any& argument(size_t index) const { return routes_.at(index).argument; }
  QWidget* widgetAt(size_t index) const { return routes_.at(index).widget; }
  // The page under any overlays.
  QWidget* currentPage() const;

 signals:
  // After every push or pop.
  void routesChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Route {
    std::string name;
    std::any argument;
    RouteKind kind;
    QPointer<QWidget> widget;  // the page, or the scrim holding the overlay
  };
  void removeAt(size_t index);
  void layoutOverlays();

  QStackedWidget* pages_;
  std::vector<Route> routes_;
};

}  // namespace vader::ui
