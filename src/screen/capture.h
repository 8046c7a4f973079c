// Capture of the primary screen at full size, the first step of every frame. The screen is
// reached through a ScreenSource so that the program can be put together with the real one
// (X11 or GDI, picked by the build) or with a test source.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "screen/picture.h"

namespace qd {

// The only error a capture hands on.
inline constexpr std::string_view kScreenCaptureFailed = "screen capture failed";

// Something that can take pictures of the primary screen.
//
// Thread rules: one source is used by one thread at a time (the session task's frame loop);
// it may move between threads between calls. Different sources are independent, and a source
// shares nothing with the input sinks of input/input.h, so capture and input injection may
// run at the same time on different threads.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // One capture at full size: a picture of at least 1 × 1 pixels with alpha 255 everywhere,
  // or the error "screen capture failed". May also fail abruptly (throw, e.g. std::bad_alloc
  // or a system function that cannot be found); safeCapture contains that. The picture belongs
  // to the caller: later captures never write into it. A failed capture leaves the source
  // ready to try again on the next call.
  virtual Result<PictureRef> captureScreen() = 0;
};

// Calls source.captureScreen() and turns every failure, a thrown one included, and any
// picture smaller than 1 × 1 into the error "screen capture failed". Never throws.
Result<PictureRef> safeCapture(ScreenSource& source) noexcept;

// Whether the system screen's pictures show the mouse pointer.
enum class PointerInFrames { shown, hidden };

// The screen of this machine: X11 (the display named by DISPLAY) or Windows GDI, whichever the
// program was built for. Making it does not touch the screen; the first capture connects.
// With the pointer shown, every picture has the pointer drawn in with its current shape, its
// hotspot on the pointer's position, when that position lies on the primary screen (X11: when
// the server has XFixes; without it the pictures show no pointer).
std::unique_ptr<ScreenSource> makeSystemScreenSource(
    PointerInFrames pointer = PointerInFrames::shown);

}  // namespace qd
