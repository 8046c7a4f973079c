// For X11 tests: marks a RandR monitor as primary on a test display, so capture and input can
// be checked against a primary screen that is not the whole root window.
#pragma once

#include <X11/Xlib.h>

namespace qd::testing {

// Adds a monitor named "QD-PRIMARY" at (x, y) of w × h pixels, marked primary, and waits until
// the server has taken it.
void markPrimaryMonitor(Display* display, int x, int y, int w, int h);
// Removes that monitor again and waits until the server has.
void clearPrimaryMonitor(Display* display);

}  // namespace qd::testing
