/*
 * Keeps a list of named routes, the last one on top. Pages live in a stacked widget, while sheets,
 * drawers and dialogs are each wrapped in a dimming scrim that covers the whole area. push
 * appends; pop, remove and popUntilFirst all end in removeAt, which disposes of the widget and
 * brings the topmost remaining page forward. These three leave the first route in place, and
 * routesChanged is emitted once the list is up to date.
 */
#include "apps/main_ui/widgets/route_stack.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedWidget>

namespace vader::ui {
namespace {

// Dims what lies under an overlay, takes every pointer press and places the overlay.
class Scrim : public QWidget {
 public:
  Scrim(QWidget* parent, QWidget* content, RouteKind kind, QMargins margins,
        std::function<void()> onOutsideTap)
      : QWidget(parent), content_(content), kind_(kind), margins_(margins),
        onOutsideTap_(std::move(onOutsideTap)) {
    // The scrim owns the content from here, so deleting the scrim deletes both; remove also relies
    // on this parent link.
    content_->setParent(this);
    setAttribute(Qt::WA_NoSystemBackground);
  }

  // A sheet sits at the bottom in full width, a drawer at the left in full height, and other kinds
  // fill the width between the margins. Heights and widths are capped to the space there is.
  void place() {
    const QRect area = rect().marginsRemoved(margins_);
    const QSize hint = content_->sizeHint().expandedTo(content_->minimumSizeHint());
    switch (kind_) {
      case RouteKind::kSheet: {
        const int h = std::min(hint.height(), height());
        content_->setGeometry(0, height() - h, width(), h);
        break;
      }
      case RouteKind::kDrawer: {
        const int w = std::min(hint.width(), width());
        content_->setGeometry(0, 0, w, height());
        break;
      }
      default: {
        const int w = area.width();
        // Wrapped text needs its height worked out for the real width.
        const int h = std::min(content_->hasHeightForWidth() ? content_->heightForWidth(w)
                                                             : hint.height(),
                               area.height());
        // A top margin pins the overlay there; without one it is centred: 200 px high in 600
        // starts at 200.
        const int top = margins_.top() > 0 ? area.top() : (height() - h) / 2;
        content_->setGeometry(area.left(), top, w, h);
        break;
      }
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 0x8A));
  }
  void mousePressEvent(QMouseEvent* e) override {
    // Accepting stops the press from travelling on to the parent. Presses the content ignores also
    // arrive here, hence the geometry check before closing.
    e->accept();
    if (!content_->geometry().contains(e->position().toPoint()) && onOutsideTap_) onOutsideTap_();
  }
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  QWidget* content_;
  RouteKind kind_;
  QMargins margins_;
  std::function<void()> onOutsideTap_;
};

}  // namespace

RouteStack::RouteStack(QWidget* parent) : QWidget(parent), pages_(new QStackedWidget(this)) {}

RouteStack::~RouteStack() = default;

void RouteStack::push(const std::string& name, QWidget* widget, RouteOptions options) {
  Route route{name, std::move(options.argument), options.kind, nullptr};
  if (options.kind == RouteKind::kPage) {
    pages_->addWidget(widget);
    pages_->setCurrentWidget(widget);
    route.widget = widget;
    widget->setFocus();
  } else {
    // Without barrierDismissible the handler is empty, and a press outside is swallowed with no
    // effect.
    auto* scrim = new Scrim(this, widget, options.kind, options.margins,
                            options.barrierDismissible ? std::function<void()>([this, widget] { remove(widget); })
                                                       : std::function<void()>());
    scrim->setGeometry(rect());
    // Placed right away, because a hidden widget gets its resize event only when shown.
    scrim->place();
    scrim->show();
    scrim->raise();
    // Changing the parent hid the widget, so it has to be shown again.
    widget->show();
    route.widget = scrim;
  }
  routes_.push_back(std::move(route));
  emit routesChanged();
}

bool RouteStack::pop() {
  if (routes_.size() <= 1) return false;
  removeAt(routes_.size() - 1);
  emit routesChanged();
  return true;
}

bool RouteStack::remove(QWidget* widget) {
  // Starts at 1 to protect the first route. An overlay is found by its scrim or by the content
  // inside it; a child of a page does not match, so it cannot close that page.
  for (size_t i = 1; i < routes_.size(); ++i) {
    QWidget* held = routes_[i].widget;
    if (held == widget || (held && widget && widget->parentWidget() == held &&
                           routes_[i].kind != RouteKind::kPage)) {
      removeAt(i);
      emit routesChanged();
      return true;
    }
  }
  return false;
}

void RouteStack::popUntilFirst() {
  // Returns early so that no signal is sent when nothing changes; otherwise one signal covers all
  // removals.
  if (routes_.size() <= 1) return;
  while (routes_.size() > 1) removeAt(routes_.size() - 1);
  emit routesChanged();
}

void RouteStack::removeAt(size_t index) {
  Route route = std::move(routes_[index]);
  routes_.erase(routes_.begin() + static_cast<std::ptrdiff_t>(index));
  if (!route.widget) return;
  // removeWidget takes the page out of the stack without deleting it.
  if (route.kind == RouteKind::kPage) pages_->removeWidget(route.widget);
  route.widget->hide();
  // Deletion waits for the event loop, since the call may come from the scrim's own mouse handler.
  route.widget->deleteLater();
  // Searches from the top, so with home, list and a dialog, removing list shows home under the
  // dialog.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
    if (it->kind == RouteKind::kPage && it->widget) {
      pages_->setCurrentWidget(it->widget);
      break;
    }
  // The page now on top gets the focus back (its shortcuts and Enter key).
  if (QWidget* page = currentPage()) page->setFocus();
}

bool RouteStack::isTop(const std::string& name) const {
  return !routes_.empty() && routes_.back().name == name;
}

std::string RouteStack::topName() const { return routes_.empty() ? std::string() : routes_.back().name; }

QWidget* RouteStack::top() const {
  if (routes_.empty()) return nullptr;
  const Route& r = routes_.back();
  if (r.kind == RouteKind::kPage || !r.widget) return r.widget;
  // For an overlay the caller gets the content rather than the scrim around it.
  const auto children = r.widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  return children.isEmpty() ? r.widget.data() : children.front();
}

std::vector<std::string> RouteStack::names() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.name);
  return out;
}

QWidget* RouteStack::currentPage() const { return pages_->currentWidget(); }

void RouteStack::resizeEvent(QResizeEvent* event) {
  pages_->setGeometry(QRect(QPoint(0, 0), event->size()));
  layoutOverlays();
}

void RouteStack::layoutOverlays() {
  // A new size makes each scrim place its content again through its resizeEvent.
  for (const auto& r : routes_)
    if (r.kind != RouteKind::kPage && r.widget) r.widget->setGeometry(rect());
}

}  // namespace vader::ui
