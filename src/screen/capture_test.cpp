#include "screen/capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

namespace qd {
namespace {

class ScriptedSource final : public ScreenSource {
 public:
  explicit ScriptedSource(std::function<Result<PictureRef>()> script)
      : script_(std::move(script)) {}
  Result<PictureRef> captureScreen() override { return script_(); }

 private:
  std::function<Result<PictureRef>()> script_;
};

TEST(SafeCapture, EveryFailureBecomesTheOneError) {
  struct Case {
    const char* what;
    std::function<Result<PictureRef>()> script;
  } cases[] = {
      {"error", [] { return Result<PictureRef>(Error{"no screen"}); }},
      {"out of memory", []() -> Result<PictureRef> { throw std::bad_alloc(); }},
      {"missing function", []() -> Result<PictureRef> { throw std::runtime_error("GetDC"); }},
      {"anything thrown", []() -> Result<PictureRef> { throw 42; }},
      {"no picture", [] { return Result<PictureRef>(PictureRef()); }},
      {"empty picture", [] { return Result<PictureRef>(share(Picture::blank(0, 5))); }},
  };
  for (const Case& c : cases) {
    ScriptedSource source(c.script);
    Result<PictureRef> shot = safeCapture(source);
    EXPECT_FALSE(shot.ok()) << c.what;
    EXPECT_EQ(shot.error(), "screen capture failed") << c.what;
  }
}

TEST(SafeCapture, HandsOnTheSourcesPictureItself) {
  PictureRef picture = share(Picture::blank(2, 1));
  ScriptedSource source([&] { return Result<PictureRef>(picture); });
  Result<PictureRef> shot = safeCapture(source);
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(*shot, picture);
}

}  // namespace
}  // namespace qd
