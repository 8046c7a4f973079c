#include "screen/pointer_overlay.h"

#include <algorithm>
#include <utility>

namespace qd {
namespace {

// v × f ÷ 255 rounded to the nearest, for v and f in 0..255.
inline std::uint32_t scale255(std::uint32_t v, std::uint32_t f) noexcept {
  const std::uint32_t t = v * f + 128;
  return (t + (t >> 8)) >> 8;
}

// One channel of premultiplied "over". A colour above its alpha (an image that is not quite
// premultiplied) could overflow a byte, so the sum is capped.
inline std::uint8_t over(std::uint32_t source, std::uint32_t under, std::uint32_t inverseAlpha) {
  return std::uint8_t(std::min<std::uint32_t>(255, source + scale255(under, inverseAlpha)));
}

}  // namespace

PointerOverlay::PointerOverlay(std::shared_ptr<const PointerImage> image, int x, int y) noexcept
    : image_(std::move(image)) {
  // An image whose pixels do not fill its size is not drawn.
  if (image_ && image_->argb.size() != std::size_t(image_->width) * std::size_t(image_->height))
    image_.reset();
  if (!image_ || image_->width < 1) return;
  left_ = x - image_->hotX;
  top_ = y - image_->hotY;
  bottom_ = top_ + image_->height;
}

void PointerOverlay::drawOn(Picture& picture) const noexcept {
  const int from = std::max(top_, 0);
  const int to = std::min(bottom_, picture.height());
  for (int y = from; y < to; ++y) blendRow(y, picture.row(y), picture.width());
}

void PointerOverlay::blendRow(int y, std::uint8_t* row, int width) const noexcept {
  const PointerImage& image = *image_;
  const int from = std::max(left_, 0);
  const int to = std::min(left_ + image.width, width);
  const std::uint32_t* src = image.argb.data() + std::size_t(y - top_) * std::size_t(image.width);
  for (int x = from; x < to; ++x) {
    const std::uint32_t p = src[x - left_];
    if (p == 0) continue;  // most of a pointer's square is clear
    const std::uint32_t alpha = p >> 24;
    std::uint8_t* d = row + std::size_t(x) * 4;
    const std::uint32_t inverse = 255 - alpha;
    d[0] = over(p >> 16 & 0xff, d[0], inverse);
    d[1] = over(p >> 8 & 0xff, d[1], inverse);
    d[2] = over(p & 0xff, d[2], inverse);
    d[3] = 255;
  }
}

}  // namespace qd
