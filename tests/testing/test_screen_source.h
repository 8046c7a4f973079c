// A screen for tests: a picture that changes on every capture, so that tests of the frame
// stream can tell frames apart without a display, or one that stands still until told to change.
#pragma once

#include <atomic>
#include <cstdint>

#include "screen/capture.h"

namespace qd::testing {

// Each capture draws frame number n at full size and scales it as asked: a colour gradient, a
// white 64-pixel square at 16 × n pixels from the left, and n itself in the red byte of pixel
// (0, 0) (n mod 256). Alpha is 255 everywhere. A moving screen draws n = 0, 1, 2, ... one per
// capture; a still one draws the same n again until change() moves it on by one.
//
// Thread rules: captureScreen() and changeSinceLastCapture() run on one thread at a time; the
// setters, change() and captures() may be called from any thread.
class TestScreenSource final : public ScreenSource {
 public:
  // What changeSinceLastCapture() knows: like a screen with damage information, or nothing.
  enum class Knows { changes, nothing };

  explicit TestScreenSource(int width = 1920, int height = 1080) : width_(width), height_(height) {}

  Result<ScreenShot> captureScreen(int maxWidth) override;
  // unknown before the first capture, when failing, or when it knows nothing; otherwise changed
  // while moving or after change(), else unchanged.
  ScreenChange changeSinceLastCapture() override;

  // While true, every capture fails with "screen capture failed" (the screen is locked, say).
  void setFailing(bool failing) { failing_ = failing; }
  void setStill(bool still) { still_ = still; }
  void setKnows(Knows knows) { knows_ = knows; }
  // On a still screen: the next capture draws the next frame number.
  void change() { changed_ = true; }
  // The number of captures that made a picture.
  std::uint64_t captures() const { return captures_; }

 private:
  const int width_;
  const int height_;
  std::atomic<bool> failing_{false};
  std::atomic<bool> still_{false};
  std::atomic<Knows> knows_{Knows::changes};
  std::atomic<bool> changed_{false};
  std::atomic<std::uint64_t> frame_{0};  // the number the next capture draws
  std::atomic<std::uint64_t> captures_{0};
};

}  // namespace qd::testing
