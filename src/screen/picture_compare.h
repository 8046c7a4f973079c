// Whether two pictures show the same thing, pixel for pixel, at the cost of reading only as far
// as the first difference.
#pragma once

#include "screen/picture.h"

namespace qd {

// True when `a` and `b` have the same size and the same bytes. Rows are compared from row
// `hint` on, then from the top down to it: a screen that changes tends to change where it last
// did (the line being typed, a video's area), so a difference is usually found in the first
// rows read. `hint` is left at the row where a difference was found (unchanged when none was);
// any value is safe.
bool samePicture(const Picture& a, const Picture& b, int& hint) noexcept;

}  // namespace qd
