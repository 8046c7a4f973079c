// Capture of the primary screen, the first step of every frame: the screen's size and its
// picture at the width that the frame is sent at. The screen is reached through a ScreenSource so
// that the program can be put together with the real one (X11 or GDI, picked by the build) or with
// a test source.
#pragma once

#include <chrono>
#include <limits>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "screen/picture.h"

namespace qd {

// The only error a capture hands on.
inline constexpr std::string_view kScreenCaptureFailed = "screen capture failed";

// The width to ask a capture for to have the screen at its full size.
inline constexpr int kFullWidth = std::numeric_limits<int>::max();

// What one capture delivers: the size of the screen, and the screen as a picture no wider than
// the width asked for, scaled down exactly as shrink (screen/shrink.h) scales, or the
// full-sized picture itself when the screen is not wider.
struct ScreenShot {
  int screenWidth = 0;
  int screenHeight = 0;
  PictureRef picture;

  // The shot of a full-sized picture, shrunk to `maxWidth` (the capture's general way; a
  // capture may scale its rows as it makes them instead, with ShrinkAlongside).
  static ScreenShot scaled(PictureRef full, int maxWidth);
};

// What a source knows of the primary screen since its last capture that made a picture.
enum class ScreenChange {
  changed,    // something on it (or the pointer drawn into it) may have changed
  unchanged,  // nothing did: a capture now would give the same picture
  unknown     // the source cannot tell (no capture yet, or no way to know): capture and see
};

// Something that can take pictures of the primary screen.
//
// Thread rules: one source is used by one thread at a time (the session task's frame loop);
// it may move between threads between calls. Different sources are independent, and a source
// shares nothing with the input sinks of input/input.h, so capture and input injection may
// run at the same time on different threads.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // One capture, delivered at most `maxWidth` pixels wide (kFullWidth for the full size): a
  // screen of at least 1 × 1 pixels and its picture, alpha 255 everywhere, or the error "screen
  // capture failed". May also fail abruptly (throw, e.g. std::bad_alloc or a system function
  // that cannot be found); safeCapture contains that. The picture belongs to the caller: later
  // captures never write into it. A failed capture leaves the source ready to try again on the
  // next call.
  virtual Result<ScreenShot> captureScreen(int maxWidth) = 0;

  // Whether the screen has changed since the last capture that made a picture. Cheap (no
  // capture): the frame loop asks before every capture. `unchanged` only when the source knows
  // that nothing changed, the pointer's position and shape included; a source that cannot
  // know says `unknown` (the default). After a failed capture, `unknown` or `changed`.
  virtual ScreenChange changeSinceLastCapture() { return ScreenChange::unknown; }

  // Sleeps until the screen may have changed since the last capture (the pointer drawn into it
  // included), `until` comes, or wakeWaiter is called, and says true; says false at once when
  // the source cannot tell without being asked (the default): the caller then asks
  // changeSinceLastCapture at every tick. A true is no promise of a change: ask then. Called by
  // the thread that captures, between captures.
  virtual bool waitForChange(std::chrono::steady_clock::time_point until) {
    (void)until;
    return false;
  }
  // Ends the waitForChange under way, or else makes the next one end at once. Any thread.
  virtual void wakeWaiter() {}
};

// Calls source.captureScreen(maxWidth) and turns every failure, a thrown one included, a
// screen or picture smaller than 1 × 1 and a picture wider than asked for into the error
// "screen capture failed". Never throws.
Result<ScreenShot> safeCapture(ScreenSource& source, int maxWidth) noexcept;

// Whether the system screen's pictures show the mouse pointer.
enum class PointerInFrames { shown, hidden };

// How much of the screen the system source reads for a capture. The pictures are the same.
enum class ScreenReading {
  whole,       // all of it, every time
  changedRows  // where the system says what was drawn (X11 DAMAGE) and the picture is scaled
               // down: only the rows drawn on since the last capture, into its picture
};

// The screen of this machine: X11 (the display named by DISPLAY) or Windows GDI, whichever the
// program was built for. Making it does not touch the screen; the first capture connects.
// With the pointer shown, every picture has the pointer drawn in with its current shape, its
// hotspot on the pointer's position, when that position lies on the primary screen (X11: when
// the server has XFixes; without it the pictures show no pointer).
std::unique_ptr<ScreenSource> makeSystemScreenSource(
    PointerInFrames pointer = PointerInFrames::shown,
    ScreenReading reading = ScreenReading::changedRows);

}  // namespace qd
