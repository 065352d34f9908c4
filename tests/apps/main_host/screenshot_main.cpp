// vader_screenshot <file.png> [window title]: waits (up to 20 s) until a window with the title
// is shown on the X display, then writes the whole screen as a PNG. Used by scripts/run.
#include <xcb/xcb.h>

#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "apps/main_host/x11_windows.h"

// Exits with 0 once the PNG is saved, 2 on wrong usage and 1 on any failure handled below. Without
// a title it captures at once.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vader_screenshot <file.png> [window title]\n");
    return 2;
  }
  if (argc > 2) {
    auto windows = vader::host::X11Windows::Open();
    if (!windows) {
      std::fprintf(stderr, "no X display\n");
      return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The lookup is repeated each round because the window may not exist yet, and finding it is
    // not enough: it must also be viewable. The deadline is tested after the lookup, so at least
    // one attempt is made.
    for (;;) {
      auto w = windows->FindByTitle(argv[2]);
      auto info = w ? windows->Describe(*w) : std::nullopt;
      if (info && info->viewable) break;
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "no window titled \"%s\" appeared\n", argv[2]);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Let the first frames be painted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  int screenNumber = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screenNumber);
  // xcb_connect reports failure through the connection's error state, not a null pointer.
  if (xcb_connection_has_error(conn)) return 1;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  const uint16_t width = screen->width_in_pixels, height = screen->height_in_pixels;
  xcb_get_image_reply_t* image = xcb_get_image_reply(
      conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, width, height, ~0u), nullptr);
  // Shallower screens are refused because the code below counts four bytes per pixel.
  if (!image || screen->root_depth < 24) {
    std::fprintf(stderr, "cannot read the screen (depth %d)\n", screen->root_depth);
    return 1;
  }
  const int length = xcb_get_image_data_length(image);
  // For 1920 by 1080 this requires 8,294,400 bytes; a shorter reply would make QImage read past
  // its end.
  if (length < width * height * 4) return 1;
  // QImage only wraps the reply's memory, so the reply must not be freed until the PNG is written.
  QImage shot(xcb_get_image_data(image), width, height, width * 4, QImage::Format_RGB32);
  const bool saved = shot.copy().save(QString::fromLocal8Bit(argv[1]), "PNG");
  std::free(image);
  xcb_disconnect(conn);
  return saved ? 0 : 1;
}
