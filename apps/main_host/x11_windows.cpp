/*
 * Reads and changes window properties, stacking and activation over an xcb connection of its own.
 * Queries are blocking round trips, most of them through Impl's Property and its atom cache, and a
 * vanished window or failed request gives an empty result instead of an error. Changes are only
 * buffered by xcb, so each method that makes one ends with a flush or a round trip. To follow the
 * active window, WatchActiveWindow is called first, and TakeActiveWindowChanges then drains the
 * events that ConnectionFd announces.
 */
#include "apps/main_host/x11_windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace vader::host {

struct X11Windows::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::map<std::string, xcb_atom_t> atoms;

  ~Impl() {
    if (conn) xcb_disconnect(conn);
  }

  // Only the first use of a name costs a round trip. The 0 passed to the request makes the server
  // create an unknown atom, and a failed request is cached as XCB_ATOM_NONE too.
  xcb_atom_t Atom(const std::string& name) {
    auto it = atoms.find(name);
    if (it != atoms.end()) return it->second;
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    atoms[name] = atom;
    return atom;
  }

  // The property's bytes, or none when it is absent.
  std::optional<std::string> Property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                      uint32_t maxLongs = 1 << 16) {
    // maxLongs counts 32-bit units: the default 65536 reads at most 262144 bytes, and a longer
    // value is cut there.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, property, type, 0, maxLongs), nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::string> out;
    // When the stored type differs from the requested one, the server reports the stored type with
    // no data. The result is then an empty string, not none, so callers check the size as well.
    if (reply->type != XCB_ATOM_NONE) {
      const int len = xcb_get_property_value_length(reply);
      out = std::string(static_cast<const char*>(xcb_get_property_value(reply)), len > 0 ? len : 0);
    }
    std::free(reply);
    return out;
  }
};

X11Windows::X11Windows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Windows::~X11Windows() = default;

std::unique_ptr<X11Windows> X11Windows::Open(const char* display) {
  if (!display) display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  auto impl = std::make_unique<Impl>();
  int screenNumber = 0;
  impl->conn = xcb_connect(display, &screenNumber);
  // xcb_connect returns a connection object even when it fails, and that object must still be
  // released; Impl's destructor does so on this and the later early return.
  if (!impl->conn || xcb_connection_has_error(impl->conn)) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  // For display ":0.1" screenNumber is 1 and the loop steps once. A number past the last screen
  // leaves rem at 0, and Open fails.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  impl->root = it.data->root;
  return std::unique_ptr<X11Windows>(new X11Windows(std::move(impl)));
}

std::optional<X11WindowInfo> X11Windows::Describe(uint32_t window) {
  xcb_get_window_attributes_reply_t* attrs =
      xcb_get_window_attributes_reply(impl_->conn, xcb_get_window_attributes(impl_->conn, window), nullptr);
  if (!attrs) return std::nullopt;  // no such window
  X11WindowInfo info;
  info.id = window;
  // Viewable means that the window and all its ancestors are mapped, so a mapped client inside an
  // unmapped frame does not count.
  info.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attrs);
  if (auto wmClass = impl_->Property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
    // "instance\0class\0"
    const size_t first = wmClass->find('\0');
    if (first != std::string::npos) {
      // From "xterm\0XTerm\0" this takes "XTerm". Without a first NUL the class name stays empty.
      std::string rest = wmClass->substr(first + 1);
      info.className = rest.substr(0, rest.find('\0'));
    }
  }
  auto netName = impl_->Property(window, impl_->Atom("_NET_WM_NAME"), impl_->Atom("UTF8_STRING"));
  if (netName && !netName->empty()) {
    info.title = *netName;
  } else if (auto name = impl_->Property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY)) {
    // Read with any type, so the title may hold bytes that are not UTF-8.
    info.title = *name;
  }
  return info;
}

std::optional<X11WindowInfo> X11Windows::ActiveWindow() {
  auto value = impl_->Property(impl_->root, impl_->Atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1);
  if (!value || value->size() < 4) return std::nullopt;
  uint32_t window = 0;
  std::memcpy(&window, value->data(), 4);
  // A window manager stores 0 here when no window is active.
  if (window == 0) return std::nullopt;
  return Describe(window);
}

std::vector<uint32_t> X11Windows::TopLevelWindows() {
  std::vector<uint32_t> out = ClientList();
  // The fallback lists the root's direct children, which can be frames or unmapped windows instead
  // of clients.
  return out.empty() ? Children(impl_->root) : out;
}

std::vector<uint32_t> X11Windows::ClientList() {
  std::vector<uint32_t> out;
  auto list = impl_->Property(impl_->root, impl_->Atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  if (list && list->size() >= 4) {
    out.resize(list->size() / 4);
    std::memcpy(out.data(), list->data(), out.size() * 4);
  }
  return out;
}

std::vector<uint32_t> X11Windows::Children(uint32_t window) {
  std::vector<uint32_t> out;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(impl_->conn, xcb_query_tree(impl_->conn, window), nullptr);
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  out.assign(children, children + xcb_query_tree_children_length(tree));
  std::free(tree);
  return out;
}

// Titles must match exactly. Each candidate costs several round trips, and one that vanishes
// during the search is skipped because Describe returns none.
std::optional<uint32_t> X11Windows::FindByTitle(const std::string& title) {
  auto titled = [&](uint32_t window) {
    auto info = Describe(window);
    return info && info->title == title;
  };
  // The window manager's clients first.
  for (uint32_t window : ClientList()) {
    if (titled(window)) return window;
  }
  // Then the tree: a manager that wraps its clients puts frames at the root (the client one
  // level down), may keep no client list, and does not list a hidden (withdrawn) window, which
  // is back at the root. The client inside a frame wins over the frame.
  for (uint32_t top : Children(impl_->root)) {
    for (uint32_t child : Children(top)) {
      if (titled(child)) return child;
    }
    if (titled(top)) return top;
  }
  return std::nullopt;
}

void X11Windows::Raise(uint32_t window) {
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(impl_->conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  // Without the flush the request could sit in the output buffer until some later call sends it.
  xcb_flush(impl_->conn);
}

void X11Windows::Activate(uint32_t window, bool restore) {
  // With restore the window is mapped first and its state is not checked; without it, a window
  // that is gone or not viewable is left untouched.
  if (restore) {
    xcb_map_window(impl_->conn, window);
  } else if (auto info = Describe(window); !info || !info->viewable) {
    return;  // a window manager would de-iconify it on the activation request
  }
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(impl_->conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = impl_->Atom("_NET_ACTIVE_WINDOW");
  event.data.data32[0] = 2;  // from a pager-like source: honoured without a user timestamp
  // Sent to the root with the substructure masks, because the window manager listens there for
  // such requests.
  xcb_send_event(impl_->conn, 0, impl_->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(impl_->conn);
}

void X11Windows::SetThemeVariant(uint32_t window, const std::string& variant) {
  const xcb_atom_t property = impl_->Atom("_GTK_THEME_VARIANT");
  if (variant.empty()) {
    xcb_delete_property(impl_->conn, window, property);
  } else {
    xcb_change_property(impl_->conn, XCB_PROP_MODE_REPLACE, window, property, impl_->Atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(variant.size()), variant.data());
  }
  // A round trip, so the change is on the server when this returns.
  std::free(xcb_get_input_focus_reply(impl_->conn, xcb_get_input_focus(impl_->conn), nullptr));
}

// Returns the raw bytes whatever the property's type, including any NUL separators.
std::optional<std::string> X11Windows::TextProperty(uint32_t window, const std::string& name) {
  return impl_->Property(window, impl_->Atom(name), XCB_GET_PROPERTY_TYPE_ANY);
}

void X11Windows::SetActiveWindow(uint32_t window) {
  // Writes the root property directly: unlike Activate, this asks no window manager and moves
  // neither focus nor stacking.
  xcb_change_property(impl_->conn, XCB_PROP_MODE_REPLACE, impl_->root, impl_->Atom("_NET_ACTIVE_WINDOW"),
                      XCB_ATOM_WINDOW, 32, 1, &window);
  // A round trip, so the change is on the server when this returns.
  std::free(xcb_get_input_focus_reply(impl_->conn, xcb_get_input_focus(impl_->conn), nullptr));
}

std::optional<int> X11Windows::WindowPid(uint32_t window) {
  auto value = impl_->Property(window, impl_->Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
  // Clients set this property themselves, so a window without a pid is a normal case.
  if (!value || value->size() < 4) return std::nullopt;
  uint32_t pid = 0;
  std::memcpy(&pid, value->data(), 4);
  return static_cast<int>(pid);
}

void X11Windows::WatchActiveWindow() {
  impl_->Atom("_NET_ACTIVE_WINDOW");  // interned before events arrive
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Event masks are kept per client, so this replaces only this connection's selection on the
  // root.
  xcb_change_window_attributes(impl_->conn, impl_->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(impl_->conn);
}

int X11Windows::ConnectionFd() { return xcb_get_file_descriptor(impl_->conn); }

bool X11Windows::TakeActiveWindowChanges() {
  bool changed = false;
  const xcb_atom_t active = impl_->Atom("_NET_ACTIVE_WINDOW");
  while (xcb_generic_event_t* event = xcb_poll_for_event(impl_->conn)) {
    // The mask drops the top bit, which marks events that came through a send request. Several
    // matching changes merge into one true, and other events are discarded.
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (notify->window == impl_->root && notify->atom == active) changed = true;
    }
    std::free(event);
  }
  return changed;
}

std::vector<uint32_t> X11Windows::StackingOrder() {
  std::vector<uint32_t> out;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(impl_->conn, xcb_query_tree(impl_->conn, impl_->root), nullptr);
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  // The server lists children from bottom to top, so the last entry is the topmost window.
  out.assign(children, children + xcb_query_tree_children_length(tree));
  std::free(tree);
  return out;
}

std::vector<uint32_t> X11Windows::WindowIcon(uint32_t window) {
  std::vector<uint32_t> out;
  auto value = impl_->Property(window, impl_->Atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL);
  if (!value || value->size() < 8) return out;
  out.resize(value->size() / 4);
  std::memcpy(out.data(), value->data(), out.size() * 4);
  // The data is width, height, then the pixels, so a 16x16 image needs 2 + 256 = 258 items. The
  // product is taken in size_t because two 32-bit sizes could overflow, and a truncated image is
  // refused.
  if (out.size() < 2 || out.size() < 2 + static_cast<size_t>(out[0]) * out[1]) return {};
  // Further images may follow in the property; only the first is kept.
  out.resize(2 + static_cast<size_t>(out[0]) * out[1]);
  return out;
}

}  // namespace vader::host
