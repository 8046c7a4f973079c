// The mouse pointer drawn into a captured picture, so that the technician sees where the
// customer's pointer is and what shape it has. The capture draws it row by row while it makes
// the picture, before the frame-sized copy samples the row, so the pointer is in both pictures
// at no cost of an extra pass over the screen.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "screen/picture.h"

namespace qd {

// The pointer's shape as the display server hands it out: width × height pixels, rows from top
// to bottom, each a 32-bit word 0xAARRGGBB with the colour premultiplied by alpha; the hotspot
// is the pixel of the image that sits on the pointer's position.
struct PointerImage {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<std::uint32_t> argb;  // width × height words
};

// One pointer image placed on a picture: its top-left corner at (left, top) in the picture's
// pixels, which may lie partly or wholly outside the picture (what lies outside is not drawn).
class PointerOverlay {
 public:
  // The image with its hotspot on picture pixel (x, y). A null image draws nothing.
  PointerOverlay(std::shared_ptr<const PointerImage> image, int x, int y) noexcept;

  // Draws the image's part that falls on picture row y over `row` (width RGBA pixels, alpha
  // 255), premultiplied "over": each channel becomes image + picture × (255 − alpha) ÷ 255,
  // rounded, and alpha stays 255. Rows the image does not cover are left as they are, after
  // one comparison, so a capture can call this for every row it makes.
  void drawOnRow(int y, std::uint8_t* row, int width) const noexcept {
    if (y >= top_ && y < bottom_) blendRow(y, row, width);
  }
  // The same for every row of `picture`.
  void drawOn(Picture& picture) const noexcept;

  // The picture rows it draws on: top() to bottom() - 1, none without an image.
  int top() const noexcept { return top_; }
  int bottom() const noexcept { return bottom_; }
  // Whether the two draw the same image at the same place.
  bool operator==(const PointerOverlay& other) const noexcept {
    return image_ == other.image_ && left_ == other.left_ && top_ == other.top_;
  }

 private:
  void blendRow(int y, std::uint8_t* row, int width) const noexcept;

  std::shared_ptr<const PointerImage> image_;
  int left_ = 0;
  int top_ = 0;
  int bottom_ = 0;  // top_ + height, or top_ with no image: no row is drawn on
};

}  // namespace qd
