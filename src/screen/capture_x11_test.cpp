// Capture of a real X screen: a private Xvfb on which the test draws known colours.
// GoogleTest before Xlib, whose macros (None, Bool) would clash with its names.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "screen/capture.h"
#include "screen/shrink.h"
#include "testing/primary_monitor.h"
#include "testing/xvfb_server.h"

namespace qd {
namespace {

using testing::XvfbServer;
using Rgba = std::array<std::uint8_t, 4>;

// A connection of the test's own, to draw on the root window.
class Painter {
 public:
  Painter() : display_(XOpenDisplay(nullptr)) {}
  ~Painter() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

  void fill(int x, int y, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    XSetForeground(display_, gc, std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b);
    XFillRectangle(display_, root, gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

struct ServerKind {
  const char* name;
  std::vector<std::string> arguments;
};

class CaptureOnXvfb : public ::testing::TestWithParam<ServerKind> {};

// The same checks with the server's MIT-SHM and without it (the XGetImage path).
TEST_P(CaptureOnXvfb, FindsTheDrawnColoursAtTheirPixels) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({1920, 1080, 24, GetParam().arguments});
  ASSERT_TRUE(server);
  Painter painter;
  ASSERT_NE(painter.get(), nullptr);
  painter.fill(0, 0, 1920, 1080, 0, 0, 0);
  painter.fill(100, 200, 50, 30, 255, 0, 0);
  painter.fill(1900, 1060, 20, 20, 0, 255, 0);
  painter.fill(0, 0, 1, 1, 10, 20, 30);

  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  Result<PictureRef> shot = safeCapture(*source);
  ASSERT_TRUE(shot.ok()) << shot.error();
  const Picture& p = **shot;
  ASSERT_EQ(p.width(), 1920);
  ASSERT_EQ(p.height(), 1080);
  EXPECT_EQ(p.pixel(0, 0), (Rgba{10, 20, 30, 255}));
  EXPECT_EQ(p.pixel(1, 0), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(p.pixel(100, 200), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(p.pixel(149, 229), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(p.pixel(150, 229), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(p.pixel(149, 230), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(p.pixel(1919, 1079), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(p.pixel(1899, 1079), (Rgba{0, 0, 0, 255}));

  // A later capture takes the new screen and leaves the first picture as it was.
  painter.fill(100, 200, 50, 30, 0, 0, 255);
  Result<PictureRef> again = safeCapture(*source);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->pixel(120, 210), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(p.pixel(120, 210), (Rgba{255, 0, 0, 255}));
}

// Pictures held by the caller are never written again, however many are held.
TEST_P(CaptureOnXvfb, EveryHeldPictureKeepsItsOwnPixels) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, GetParam().arguments});
  ASSERT_TRUE(server);
  Painter painter;
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  std::vector<PictureRef> held;
  for (std::uint8_t i = 0; i < 6; ++i) {
    painter.fill(0, 0, 640, 480, i, std::uint8_t(10 * i), 7);
    Result<PictureRef> shot = safeCapture(*source);
    ASSERT_TRUE(shot.ok()) << int(i);
    held.push_back(*shot);
  }
  for (std::uint8_t i = 0; i < 6; ++i) {
    EXPECT_EQ(held[i]->pixel(320, 240), (Rgba{i, std::uint8_t(10 * i), 7, 255})) << int(i);
  }
  held.clear();
  painter.fill(0, 0, 640, 480, 1, 2, 3);
  Result<PictureRef> again = safeCapture(*source);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->pixel(639, 479), (Rgba{1, 2, 3, 255}));

  // A picture outlives the source that made it (and its connection).
  source.reset();
  EXPECT_EQ((*again)->pixel(0, 0), (Rgba{1, 2, 3, 255}));
}

// The frame-sized copy that a capture builds while converting is shrink's own result.
TEST_P(CaptureOnXvfb, TheFrameBuiltAlongsideIsShrinksResult) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({1920, 1080, 24, GetParam().arguments});
  ASSERT_TRUE(server);
  Painter painter;
  std::mt19937 random(3);
  for (int i = 0; i < 400; ++i) {
    painter.fill(int(random() % 1920), int(random() % 1080), int(random() % 200 + 1),
                 int(random() % 50 + 1), std::uint8_t(random()), std::uint8_t(random()),
                 std::uint8_t(random()));
  }
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  Result<PictureRef> shot = safeCapture(*source);
  ASSERT_TRUE(shot.ok());
  ASSERT_NE((*shot)->shrunkFor(kMaxFrameWidth), nullptr);

  Picture copy = Picture::forOverwrite(1920, 1080);
  std::memcpy(copy.data(), (*shot)->data(), copy.byteSize());
  PictureRef scaled = shrink(*shot, kMaxFrameWidth);
  PictureRef reference = shrink(share(std::move(copy)), kMaxFrameWidth);
  ASSERT_EQ(scaled->width(), reference->width());
  ASSERT_EQ(scaled->height(), reference->height());
  EXPECT_EQ(std::memcmp(scaled->data(), reference->data(), scaled->byteSize()), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureOnXvfb,
                         ::testing::Values(ServerKind{"SharedMemory", {}},
                                           ServerKind{"NoSharedMemory", {"-extension", "MIT-SHM"}}),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                           return info.param.name;
                         });

TEST(CaptureX11, OnlyThePrimaryMonitorWhenOneIsMarked) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start();
  ASSERT_TRUE(server);
  Painter painter;
  painter.fill(0, 0, 1920, 1080, 0, 0, 0);
  painter.fill(960, 100, 1, 1, 1, 2, 3);
  painter.fill(1599, 579, 1, 1, 4, 5, 6);
  // A monitor of 640 × 480 at (960, 100), marked primary.
  Display* d = painter.get();
  testing::markPrimaryMonitor(d, 960, 100, 640, 480);

  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  Result<PictureRef> shot = safeCapture(*source);
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ((*shot)->width(), 640);
  EXPECT_EQ((*shot)->height(), 480);
  EXPECT_EQ((*shot)->pixel(0, 0), (Rgba{1, 2, 3, 255}));
  EXPECT_EQ((*shot)->pixel(639, 479), (Rgba{4, 5, 6, 255}));

  // Without a primary monitor the whole root is the screen again.
  testing::clearPrimaryMonitor(d);
  Result<PictureRef> whole = safeCapture(*source);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ((*whole)->width(), 1920);
  EXPECT_EQ((*whole)->pixel(960, 100), (Rgba{1, 2, 3, 255}));
}

TEST(CaptureX11, ALostDisplayFailsWithoutEndingTheProcessAndWorksWhenItIsBack) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, {}});
  ASSERT_TRUE(server);
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  ASSERT_TRUE(safeCapture(*source).ok());

  server->stop();
  for (int i = 0; i < 2; ++i) {
    Result<PictureRef> shot = safeCapture(*source);
    EXPECT_FALSE(shot.ok());
    EXPECT_EQ(shot.error(), "screen capture failed");
  }

  ASSERT_TRUE(server->restart());
  Painter painter;
  painter.fill(5, 5, 1, 1, 200, 100, 50);
  Result<PictureRef> back = safeCapture(*source);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ((*back)->pixel(5, 5), (Rgba{200, 100, 50, 255}));
}

TEST(CaptureX11, NoDisplayOrAnUnsupportedVisualIsTheError) {
  {
    std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 16, {}});
    ASSERT_TRUE(server);
    std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
    EXPECT_EQ(safeCapture(*source).error(), "screen capture failed") << "16-bit visual";
  }
  unsetenv("DISPLAY");
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  EXPECT_EQ(safeCapture(*source).error(), "screen capture failed") << "no DISPLAY";
  setenv("DISPLAY", ":59999", 1);
  EXPECT_EQ(safeCapture(*source).error(), "screen capture failed") << "no such display";
}

}  // namespace
}  // namespace qd
