#include "screen/capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

namespace qd {
namespace {

using Script = std::function<Result<ScreenShot>()>;

class ScriptedSource final : public ScreenSource {
 public:
  explicit ScriptedSource(Script script) : script_(std::move(script)) {}
  Result<ScreenShot> captureScreen(int) override { return script_(); }

 private:
  Script script_;
};

Script shotOf(int screenWidth, int screenHeight, PictureRef picture) {
  return [=] { return Result<ScreenShot>(ScreenShot{screenWidth, screenHeight, picture}); };
}

TEST(SafeCapture, EveryFailureBecomesTheOneError) {
  struct Case {
    const char* what;
    Script script;
  } cases[] = {
      {"error", [] { return Result<ScreenShot>(Error{"no screen"}); }},
      {"out of memory", []() -> Result<ScreenShot> { throw std::bad_alloc(); }},
      {"missing function", []() -> Result<ScreenShot> { throw std::runtime_error("GetDC"); }},
      {"anything thrown", []() -> Result<ScreenShot> { throw 42; }},
      {"no picture", shotOf(4, 4, nullptr)},
      {"empty picture", shotOf(4, 4, share(Picture::blank(0, 5)))},
      {"empty screen", shotOf(0, 4, share(Picture::blank(4, 4)))},
      {"wider than asked", shotOf(64, 4, share(Picture::blank(33, 2)))},
  };
  for (const Case& c : cases) {
    ScriptedSource source(c.script);
    Result<ScreenShot> shot = safeCapture(source, 32);
    EXPECT_FALSE(shot.ok()) << c.what;
    EXPECT_EQ(shot.error(), "screen capture failed") << c.what;
  }
}

TEST(SafeCapture, HandsOnTheSourcesShotItself) {
  PictureRef picture = share(Picture::blank(2, 1));
  ScriptedSource source(shotOf(4, 2, picture));
  Result<ScreenShot> shot = safeCapture(source, 2);
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(shot->picture, picture);
  EXPECT_EQ(shot->screenWidth, 4);
  EXPECT_EQ(shot->screenHeight, 2);
}

// A full-sized picture scaled for a shot: the screen's size, and shrink's picture.
TEST(ScreenShot, ScaledKeepsTheScreensSizeAndShrinks) {
  PictureRef full = share(Picture::blank(1920, 1080));
  ScreenShot shot = ScreenShot::scaled(full, 1280);
  EXPECT_EQ(shot.screenWidth, 1920);
  EXPECT_EQ(shot.screenHeight, 1080);
  EXPECT_EQ(shot.picture->width(), 1280);
  EXPECT_EQ(shot.picture->height(), 720);
  EXPECT_EQ(ScreenShot::scaled(full, kFullWidth).picture, full);
}

}  // namespace
}  // namespace qd
