#include "screen/capture.h"

#include "screen/shrink.h"

#include <algorithm>
#include <string>
#include <utility>

namespace qd {

ScreenShot ScreenShot::scaled(PictureRef full, int maxWidth) {
  const int width = full->width();
  const int height = full->height();
  return {width, height, shrink(std::move(full), maxWidth)};
}

Result<ScreenShot> safeCapture(ScreenSource& source, int maxWidth) noexcept {
  try {
    Result<ScreenShot> shot = source.captureScreen(maxWidth);
    if (shot.ok() && shot->screenWidth >= 1 && shot->screenHeight >= 1 && shot->picture &&
        shot->picture->width() >= 1 && shot->picture->height() >= 1 &&
        shot->picture->width() <= std::max(maxWidth, 1)) {
      return shot;
    }
  } catch (...) {
    // An abrupt failure: the source's owners released what it had taken on the way out.
  }
  return Error{std::string(kScreenCaptureFailed)};
}

}  // namespace qd
