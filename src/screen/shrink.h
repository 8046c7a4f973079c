// Scales a picture down to a maximum width by nearest-neighbour sampling, keeping the aspect
// ratio with integer arithmetic, so each frame sent is at most kMaxFrameWidth pixels wide.
#pragma once

#include "screen/picture.h"

namespace qd {

// The widest frame that is sent; the session passes it to shrink.
inline constexpr int kMaxFrameWidth = 1280;

// Returns `src` itself (the same reference, no copy) when it is not wider than `maxW`.
// Otherwise returns a new picture exactly `maxW` wide and newH = (maxW × srcH) ÷ srcW high
// (at least 1), whose pixel (x, y) is the source pixel (x × srcW ÷ maxW, y × srcH ÷ newH): no
// filtering, every division truncating. `maxW` below 1 counts as 1; a null `src` gives null,
// and a picture with no rows comes back as it is.
// Throws only what making a picture throws (std::bad_alloc). Safe to call from any thread.
PictureRef shrink(PictureRef src, int maxW);

}  // namespace qd
