// The X11 mouse pointer for captures: its shape from XFixes, read again only when the server
// reports that the displayed cursor changed, and its position, asked for on every capture.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/x11/x11_screen.h"
#include "screen/pointer_overlay.h"

namespace qd {

// Follows the pointer of one X connection. Made for a connection that is open, and dropped
// before it is closed; used by the thread that uses the connection. A server without XFixes
// leaves it with nothing to draw.
//
// The tracker reads the connection's event queue (the cursor notices arrive there): every
// other event it finds goes to the handler it was made with, so that the connection's owner
// may listen for events of its own on the same connection.
class X11PointerTracker {
 public:
  // Called for each event that is not a cursor notice, on the thread that reads the queue.
  using EventHandler = std::function<void(const XEvent&)>;

  // Asks for XFixes and has the server report every change of the displayed cursor on this
  // connection (a few requests, one round trip). Without a handler, other events are dropped.
  explicit X11PointerTracker(Display* display, EventHandler otherEvents = {}) noexcept;
  X11PointerTracker(const X11PointerTracker&) = delete;
  X11PointerTracker& operator=(const X11PointerTracker&) = delete;

  // Whether the pointer can be drawn at all (the server has XFixes).
  bool available() const noexcept { return available_; }

  // The pointer placed on a picture of `screen` (the rectangle of the root window that the
  // picture shows): nothing when the server has no XFixes, when its cursor image cannot be had,
  // or when the pointer's position lies outside the rectangle (on another monitor or another X
  // screen). One round trip, and one more when the cursor's shape has changed since the last
  // call. Reads the connection's queued events.
  std::optional<PointerOverlay> locate(const ScreenRect& screen);

  // Whether a locate now would draw otherwise than the last one did: the pointer come onto
  // `screen` or gone off it, moved on it, or showing another shape there. Positions off the
  // screen are all alike. One round trip, after which the queued events are read; false
  // without XFixes (nothing is ever drawn), with no request.
  bool movedSinceLocate(const ScreenRect& screen);

  // Takes in the queued events: the cursor notices, and every other event to the handler.
  // Only what is queued already: no read from the connection, no wait.
  void readEvents() noexcept;

  // Whether the server reports every motion of the pointer made by a device (XInput 2.1 raw
  // motion, which XTest's moves make too; a warp by a program is not reported), so that
  // mayHaveMoved can tell without a request.
  bool reportsMotion() const noexcept { return available_ && motionEvent_ != 0; }
  // With reportsMotion, whether the events read so far leave it possible that a locate now
  // would draw otherwise than the last one: the pointer moved since its position was last
  // asked for, or its shape changed while it was drawn. Always true without reportsMotion.
  bool mayHaveMoved() const noexcept {
    return !reportsMotion() || movedSinceAsked_ || (stale_ && drawnAt_.has_value());
  }

 private:
  struct Position {
    int x = 0;  // on the root window
    int y = 0;
    bool operator==(const Position&) const = default;
  };

  // Has the server report the pointer's raw motion, when it speaks XInput 2.1 or later.
  void watchMotion() noexcept;
  // Where the pointer is when it lies on `screen`; nothing elsewhere. One round trip, after
  // which the queued events are read.
  std::optional<Position> positionOn(const ScreenRect& screen);
  // Reads the displayed cursor's image; false when the server has none to give.
  bool readImage();

  Display* display_;
  EventHandler otherEvents_;
  bool available_ = false;       // XFixes is there and reports cursor changes
  int cursorNotify_ = 0;         // the event type of XFixes' cursor notices
  int inputOpcode_ = 0;          // XInput's major opcode, which its events carry
  int motionEvent_ = 0;          // XI_RawMotion when the server reports it, else 0
  bool movedSinceAsked_ = true;  // raw motion read since the last position query
  std::shared_ptr<const PointerImage> image_;
  unsigned long serial_ = 0;         // the server's serial of image_'s cursor
  bool stale_ = true;                // image_ is not (or may not be) the displayed cursor
  std::optional<Position> drawnAt_;  // where the last locate drew the pointer, if it did
};

}  // namespace qd
