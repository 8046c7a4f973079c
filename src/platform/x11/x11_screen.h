// Where the primary screen lies on an X display, shared by capture and input injection so that
// a pixel of a captured picture and the pointer position for it always agree.
#pragma once

#include <X11/Xlib.h>

namespace qd {

// A rectangle on the root window: top-left corner and size in pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The primary screen of `display`'s default screen: the RandR (1.5 or later) monitor marked
// primary, cut to the root window, or the whole root window when no monitor is marked primary,
// RandR is missing or the cut is empty. Asks the server afresh on every call (one or two round
// trips), so resolution and monitor changes take effect on the next frame. All zero when the
// server cannot be asked (a lost connection).
ScreenRect primaryScreenRect(Display* display);

}  // namespace qd
