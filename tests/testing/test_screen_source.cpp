#include "testing/test_screen_source.h"

#include <string>
#include <vector>

namespace qd::testing {

ScreenChange TestScreenSource::changeSinceLastCapture() {
  if (knows_ == Knows::nothing || failing_ || captures_ == 0) return ScreenChange::unknown;
  return !still_ || changed_ ? ScreenChange::changed : ScreenChange::unchanged;
}

Result<ScreenShot> TestScreenSource::captureScreen(int maxWidth) {
  if (failing_) return Error{std::string(kScreenCaptureFailed)};
  if (still_ && changed_.exchange(false) && captures_ > 0) ++frame_;
  const std::uint64_t n = frame_.load();
  Picture picture = Picture::forOverwrite(width_, height_);
  const int squareX = int((n * 16) % std::uint64_t(width_ > 64 ? width_ - 64 : 1));
  std::vector<std::uint8_t> red(static_cast<std::size_t>(width_));
  for (int x = 0; x < width_; ++x) red[std::size_t(x)] = std::uint8_t(x * 255 / width_);
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* p = picture.row(y);
    const auto green = std::uint8_t(y * 255 / height_);
    const bool squareRow = y >= 32 && y < 96;
    for (int x = 0; x < width_; ++x, p += 4) {
      const bool square = squareRow && x >= squareX && x < squareX + 64;
      p[0] = square ? 255 : red[std::size_t(x)];
      p[1] = square ? 255 : green;
      p[2] = square ? 255 : std::uint8_t((x + y + n * 8) & 0xff);
      p[3] = 255;
    }
  }
  picture.row(0)[0] = std::uint8_t(n & 0xff);
  if (!still_) frame_ = n + 1;
  ++captures_;
  return ScreenShot::scaled(share(std::move(picture)), maxWidth);
}

}  // namespace qd::testing
