#include "testing/test_screen_source.h"

#include <string>

namespace qd::testing {

Result<PictureRef> TestScreenSource::captureScreen() {
  if (failing_) return Error{std::string(kScreenCaptureFailed)};
  const std::uint64_t n = frame_.load();
  Picture picture = Picture::forOverwrite(width_, height_);
  const int squareX = int((n * 16) % std::uint64_t(width_ > 64 ? width_ - 64 : 1));
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = picture.row(y);
    for (int x = 0; x < width_; ++x) {
      std::uint8_t* p = row + std::size_t(x) * 4;
      const bool square = x >= squareX && x < squareX + 64 && y >= 32 && y < 96;
      p[0] = square ? 255 : std::uint8_t(x * 255 / width_);
      p[1] = square ? 255 : std::uint8_t(y * 255 / height_);
      p[2] = square ? 255 : std::uint8_t((x + y + n * 8) & 0xff);
      p[3] = 255;
    }
  }
  picture.row(0)[0] = std::uint8_t(n & 0xff);
  frame_ = n + 1;
  return share(std::move(picture));
}

}  // namespace qd::testing
