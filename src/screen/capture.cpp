#include "screen/capture.h"

#include <string>

namespace qd {

Result<PictureRef> safeCapture(ScreenSource& source) noexcept {
  try {
    Result<PictureRef> shot = source.captureScreen();
    if (shot.ok() && *shot && (*shot)->width() >= 1 && (*shot)->height() >= 1) return shot;
  } catch (...) {
    // An abrupt failure: the source's owners released what it had taken on the way out.
  }
  return Error{std::string(kScreenCaptureFailed)};
}

}  // namespace qd
