// The X11 mouse pointer for captures: its shape from XFixes, read again only when the server
// reports that the displayed cursor changed, and its position, asked for on every capture.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/x11/x11_screen.h"
#include "screen/pointer_overlay.h"

namespace qd {

// Follows the pointer of one X connection. Made for a connection that is open, and dropped
// before it is closed; used by the thread that uses the connection. A server without XFixes
// leaves it with nothing to draw.
class X11PointerTracker {
 public:
  // Asks for XFixes and has the server report every change of the displayed cursor on this
  // connection (a few requests, one round trip).
  explicit X11PointerTracker(Display* display) noexcept;
  X11PointerTracker(const X11PointerTracker&) = delete;
  X11PointerTracker& operator=(const X11PointerTracker&) = delete;

  // The pointer placed on a picture of `screen` (the rectangle of the root window that the
  // picture shows): nothing when the server has no XFixes, when its cursor image cannot be had,
  // or when the pointer's position lies outside the rectangle (on another monitor or another X
  // screen). One round trip, and one more when the cursor's shape has changed since the last
  // call. Reads and drops whatever events the connection has queued.
  std::optional<PointerOverlay> locate(const ScreenRect& screen);

 private:
  // Takes in the queued cursor notices: whether the displayed cursor is another than the one
  // held.
  void readNotices() noexcept;
  // Reads the displayed cursor's image; false when the server has none to give.
  bool readImage();

  Display* display_;
  bool available_ = false;  // XFixes is there and reports cursor changes
  int cursorNotify_ = 0;    // the event type of XFixes' cursor notices
  std::shared_ptr<const PointerImage> image_;
  unsigned long serial_ = 0;  // the server's serial of image_'s cursor
  bool stale_ = true;         // image_ is not (or may not be) the displayed cursor
};

}  // namespace qd
