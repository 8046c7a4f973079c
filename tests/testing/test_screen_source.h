// A screen for tests: a picture that changes on every capture, so that tests of the frame
// stream can tell frames apart without a display.
#pragma once

#include <atomic>
#include <cstdint>

#include "screen/capture.h"

namespace qd::testing {

// Each capture draws frame number n (0, 1, 2, ...) at full size and scales it as asked: a colour
// gradient, a white 64-pixel square that moves 16 pixels right each frame, and the frame number
// itself in the red byte of pixel (0, 0) (n mod 256). Alpha is 255 everywhere.
//
// Thread rules: captureScreen() runs on one thread at a time; setFailing() and captures() may
// be called from any thread.
class TestScreenSource final : public ScreenSource {
 public:
  explicit TestScreenSource(int width = 1920, int height = 1080) : width_(width), height_(height) {}

  Result<ScreenShot> captureScreen(int maxWidth) override;

  // While true, every capture fails with "screen capture failed" (the screen is locked, say).
  void setFailing(bool failing) { failing_ = failing; }
  // The number of captures that made a picture.
  std::uint64_t captures() const { return frame_; }

 private:
  const int width_;
  const int height_;
  std::atomic<bool> failing_{false};
  std::atomic<std::uint64_t> frame_{0};
};

}  // namespace qd::testing
