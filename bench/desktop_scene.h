// A desktop-like picture for the screen benchmarks: a wallpaper, desktop icons, windows full of
// text, photos and a task bar, drawn with Xlib on a 1920 × 1080 screen, the same every time.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace qd::bench {

inline constexpr int kDesktopWidth = 1920;
inline constexpr int kDesktopHeight = 1080;

// A pixel of a 24-bit TrueColor visual.
unsigned long rgb(int r, int g, int b);

// Puts w × h 32-bit pixels (blue, green, red, filler) on `target` at (x, y).
void putPixels(Display* d, Drawable target, GC gc, std::vector<char>& pixels, int x, int y, int w,
               int h);

// Draws a working desktop on `target` (the root window, or a pixmap of the screen's size and
// depth): a soft wallpaper, desktop icons, overlapping windows (a browser, a text editor, a file
// list, a photo viewer, a terminal) and a task bar. Syncs before returning.
void drawDesktop(Display* d, Drawable target);

}  // namespace qd::bench
