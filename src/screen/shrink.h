// Scales a picture down to a maximum width by nearest-neighbour sampling, keeping the aspect
// ratio with integer arithmetic, so each frame sent is at most kMaxFrameWidth pixels wide.
#pragma once

#include <cstdint>
#include <memory>

#include "screen/picture.h"

namespace qd {

// The widest frame that is sent; the session asks the capture for it.
inline constexpr int kMaxFrameWidth = 1280;

// Returns `src` itself (the same reference, no copy) when it is not wider than `maxW`.
// Otherwise returns a new picture exactly `maxW` wide and newH = (maxW × srcH) ÷ srcW high
// (at least 1), whose pixel (x, y) is the source pixel (x × srcW ÷ maxW, y × srcH ÷ newH): no
// filtering, every division truncating. `maxW` below 1 counts as 1; a null `src` gives null,
// and a picture with no rows comes back as it is.
// Throws only what making a picture throws (std::bad_alloc). Safe to call from any thread.
PictureRef shrink(PictureRef src, int maxW);

// Builds shrink's result while a picture is being made row by row, so that each source row is
// sampled while it is still in the cache instead of being read from memory a second time. A
// capture uses it as it converts the screen's rows. Use: feed every source row in order from
// row 0 with addRow, then take the scaled picture with finish. Not thread-safe; one builder
// per picture being made.
class ShrinkAlongside {
 public:
  // For a srcW × srcH picture and shrink's `maxW`. When shrink would return such a picture
  // itself there is nothing to build, and the builder does nothing. May throw std::bad_alloc.
  ShrinkAlongside(int srcW, int srcH, int maxW);
  ~ShrinkAlongside();
  ShrinkAlongside(const ShrinkAlongside&) = delete;
  ShrinkAlongside& operator=(const ShrinkAlongside&) = delete;

  // Source row y (4 × srcW bytes of RGBA), rows coming in order from 0.
  void addRow(int y, const std::uint8_t* row) noexcept;
  // The scaled picture, once every row that it samples has come; null when some has not, when
  // there is nothing to build, or once it has been taken. May throw std::bad_alloc.
  PictureRef finish();
  // The same, as a picture of the caller's own: an empty one (0 × 0) where finish gives null.
  Picture take();

 private:
  struct Build;
  std::unique_ptr<Build> build_;  // null when there is nothing to build
};

// Samples some rows of a srcW × srcH picture again into shrink's result of it (`dst`, which
// must be that result's size), for a capture that reads only the rows that changed: each
// source row goes to the destination rows that sample it, in any order. Not thread-safe.
class ShrinkPatch {
 public:
  // For the `dst` of shrink(srcW × srcH picture, dst.width()); srcW is wider than dst.
  // May throw std::bad_alloc.
  ShrinkPatch(int srcW, int srcH, Picture& dst);
  ~ShrinkPatch();
  ShrinkPatch(const ShrinkPatch&) = delete;
  ShrinkPatch& operator=(const ShrinkPatch&) = delete;

  // Whether some destination row samples source row y (most do; the rest need not be read).
  bool samples(int y) const noexcept;
  // Source row y (4 × srcW bytes of RGBA) into the destination rows that sample it.
  void addRow(int y, const std::uint8_t* row) noexcept;

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
  Picture& dst_;
};

}  // namespace qd
