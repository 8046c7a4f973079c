// Capture of a real X screen: a private Xvfb on which the test draws known colours.
// GoogleTest before Xlib, whose macros (None, Bool) would clash with its names.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "screen/capture.h"
#include "screen/shrink.h"
#include "testing/primary_monitor.h"
#include "testing/xvfb_server.h"

namespace qd {
namespace {

using namespace std::chrono_literals;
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

  // Moves the pointer to (x, y) of the root window through XTest, and waits until the server
  // has done it.
  void movePointer(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XSync(display_, False);
  }

  // Gives the root window a cursor of its own, a 4 × 4 block (the one displayed wherever no
  // window lies), or takes it away again with `shown` false; waits until the server has done it.
  void setRootCursor(bool shown) {
    const Window root = DefaultRootWindow(display_);
    if (!shown) {
      XUndefineCursor(display_, root);
      XSync(display_, False);
      return;
    }
    const char bits[4] = {0xf, 0xf, 0xf, 0xf};
    Pixmap pixmap = XCreateBitmapFromData(display_, root, bits, 4, 4);
    XColor black{}, white{};
    white.red = white.green = white.blue = 0xffff;
    ::Cursor cursor = XCreatePixmapCursor(display_, pixmap, pixmap, &black, &white, 1, 1);
    XDefineCursor(display_, root, cursor);
    XFreeCursor(display_, cursor);
    XFreePixmap(display_, pixmap);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// The cursor that the server displays now, as XFixes hands it to the test's own connection.
struct Cursor {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<std::uint32_t> argb;  // 0xAARRGGBB, premultiplied
};

Cursor displayedCursor(Display* display) {
  Cursor cursor;
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (image == nullptr) return cursor;
  cursor = {image->width, image->height, image->xhot, image->yhot, {}};
  for (int i = 0; i < image->width * image->height; ++i) {
    cursor.argb.push_back(std::uint32_t(image->pixels[i]));
  }
  XFree(image);
  return cursor;
}

// Whether `shot` is `background` everywhere except where `cursor`, with its hotspot on pixel
// (x, y), covers it: there, the cursor's colour where it is opaque and the background where it
// is clear. Cursors with partly clear pixels are not for this check (the blending itself is
// pointer_overlay_test's).
::testing::AssertionResult showsCursorAt(const Picture& shot, const Cursor& cursor, int x, int y,
                                         Rgba background) {
  int drawn = 0;
  for (int py = 0; py < shot.height(); ++py) {
    for (int px = 0; px < shot.width(); ++px) {
      const int ix = px - (x - cursor.hotX), iy = py - (y - cursor.hotY);
      Rgba want = background;
      if (ix >= 0 && ix < cursor.width && iy >= 0 && iy < cursor.height) {
        const std::uint32_t v = cursor.argb[std::size_t(iy * cursor.width + ix)];
        if (v >> 24 == 255) {
          want = {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v), 255};
          ++drawn;
        } else if (v != 0) {
          return ::testing::AssertionFailure() << "the cursor has a partly clear pixel";
        }
      }
      if (shot.pixel(px, py) != want) {
        const Rgba got = shot.pixel(px, py);
        return ::testing::AssertionFailure()
               << "pixel " << px << "," << py << " is " << int(got[0]) << "," << int(got[1]) << ","
               << int(got[2]) << ", not " << int(want[0]) << "," << int(want[1]) << ","
               << int(want[2]);
      }
    }
  }
  return ::testing::AssertionSuccess() << drawn << " pointer pixels";
}

// Whether `shot` is `background` everywhere: no pointer drawn.
::testing::AssertionResult showsNoCursor(const Picture& shot, Rgba background) {
  return showsCursorAt(shot, Cursor{}, 0, 0, background);
}

Rgba rgba(std::uint32_t rgb) {
  return {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb), 255};
}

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
  Result<ScreenShot> shot = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(shot.ok()) << shot.error();
  const Picture& p = *shot->picture;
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
  Result<ScreenShot> again = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->picture->pixel(120, 210), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(p.pixel(120, 210), (Rgba{255, 0, 0, 255}));
}

// Pictures held by the caller are never written again, however many are held.
TEST_P(CaptureOnXvfb, EveryHeldPictureKeepsItsOwnPixels) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, GetParam().arguments});
  ASSERT_TRUE(server);
  Painter painter;
  // The pointer, left out, sits on the checked pixel: the server's start puts it mid-screen.
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource(PointerInFrames::hidden);
  std::vector<PictureRef> held;
  for (std::uint8_t i = 0; i < 6; ++i) {
    painter.fill(0, 0, 640, 480, i, std::uint8_t(10 * i), 7);
    Result<ScreenShot> shot = safeCapture(*source, kFullWidth);
    ASSERT_TRUE(shot.ok()) << int(i);
    held.push_back(shot->picture);
  }
  for (std::uint8_t i = 0; i < 6; ++i) {
    EXPECT_EQ(held[i]->pixel(320, 240), (Rgba{i, std::uint8_t(10 * i), 7, 255})) << int(i);
  }
  held.clear();
  painter.fill(0, 0, 640, 480, 1, 2, 3);
  Result<ScreenShot> again = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->picture->pixel(639, 479), (Rgba{1, 2, 3, 255}));

  // A picture outlives the source that made it (and its connection).
  source.reset();
  EXPECT_EQ(again->picture->pixel(0, 0), (Rgba{1, 2, 3, 255}));
}

// A capture asked for a narrower picture delivers shrink's result of the full one (the pointer
// in it as in the full picture) with the screen's size.
TEST_P(CaptureOnXvfb, ANarrowerPictureIsShrinksResultOfTheFullOne) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({1920, 1080, 24, GetParam().arguments});
  ASSERT_TRUE(server);
  Painter painter;
  std::mt19937 random(3);
  for (int i = 0; i < 400; ++i) {
    painter.fill(int(random() % 1920), int(random() % 1080), int(random() % 200 + 1),
                 int(random() % 50 + 1), std::uint8_t(random()), std::uint8_t(random()),
                 std::uint8_t(random()));
  }
  painter.movePointer(1001, 601);
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  Result<ScreenShot> full = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(full.ok());
  const PictureRef reference = shrink(full->picture, kMaxFrameWidth);

  Result<ScreenShot> shot = safeCapture(*source, kMaxFrameWidth);
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(shot->screenWidth, 1920);
  EXPECT_EQ(shot->screenHeight, 1080);
  ASSERT_EQ(shot->picture->width(), reference->width());
  ASSERT_EQ(shot->picture->height(), reference->height());
  EXPECT_EQ(std::memcmp(shot->picture->data(), reference->data(), reference->byteSize()), 0);
}

// The pointer is drawn where it is, with the shape that the server displays, and follows it.
TEST_P(CaptureOnXvfb, ShowsThePointerWithItsShapeWhereItIs) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, GetParam().arguments});
  ASSERT_TRUE(server);
  Painter painter;
  Display* d = painter.get();
  constexpr std::uint32_t kGround = 0x1e5a3c;
  painter.fill(0, 0, 640, 480, 0x1e, 0x5a, 0x3c);
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();

  // Xvfb's own cursor: the X shape, 16 × 16, white edges round black, hotspot in the middle.
  painter.movePointer(200, 150);
  const Cursor xShape = displayedCursor(d);
  ASSERT_EQ(xShape.width, 16);
  ASSERT_EQ(xShape.height, 16);
  EXPECT_EQ(xShape.hotX, 7);
  EXPECT_EQ(xShape.hotY, 7);
  EXPECT_EQ(xShape.argb[std::size_t(7 * 16 + 7)], 0xff000000u);
  EXPECT_EQ(xShape.argb[0], 0xffffffffu);
  EXPECT_EQ(xShape.argb[7], 0u);

  Result<ScreenShot> shot = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(shot.ok());
  EXPECT_TRUE(showsCursorAt(*shot->picture, xShape, 200, 150, rgba(kGround)));

  // It follows the pointer, and is cut at the screen's edges.
  for (auto [x, y] : {std::pair{500, 50}, std::pair{635, 2}, std::pair{0, 479}}) {
    painter.movePointer(x, y);
    shot = safeCapture(*source, kFullWidth);
    ASSERT_TRUE(shot.ok());
    EXPECT_TRUE(showsCursorAt(*shot->picture, xShape, x, y, rgba(kGround)))
        << "at " << x << "," << y;
  }

  // A window whose cursor is a shape of the test's own: red on blue with clear parts, hotspot
  // (2, 1). Over the window the pictures show that shape; off it, the X again.
  const char* const shape[] = {
      "RRRRBB..",  //
      "RRRBB...",  //
      "RRBB..RR",  //
      "RBB...RR",  //
      "BB......",  //
      "B.......",
  };
  Cursor own{8, 6, 2, 1, {}};
  char sourceBits[6] = {}, maskBits[6] = {};
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      const char c = shape[y][x];
      own.argb.push_back(c == 'R' ? 0xffff0000u : c == 'B' ? 0xff0000ffu : 0u);
      if (c == 'R') sourceBits[y] = char(sourceBits[y] | 1 << x);
      if (c != '.') maskBits[y] = char(maskBits[y] | 1 << x);
    }
  }
  const Window root = DefaultRootWindow(d);
  Pixmap sourcePixmap = XCreateBitmapFromData(d, root, sourceBits, 8, 6);
  Pixmap maskPixmap = XCreateBitmapFromData(d, root, maskBits, 8, 6);
  XColor red{}, blue{};
  red.red = 0xffff;
  blue.blue = 0xffff;
  ::Cursor ownCursor = XCreatePixmapCursor(d, sourcePixmap, maskPixmap, &red, &blue, 2, 1);
  const Window window = XCreateSimpleWindow(d, root, 300, 200, 200, 150, 0, 0, kGround);
  XDefineCursor(d, window, ownCursor);
  XMapWindow(d, window);
  XSync(d, False);

  painter.movePointer(350, 250);
  shot = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(shot.ok());
  EXPECT_TRUE(showsCursorAt(*shot->picture, own, 350, 250, rgba(kGround)));
  painter.movePointer(420, 300);
  shot = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(shot.ok());
  EXPECT_TRUE(showsCursorAt(*shot->picture, own, 420, 300, rgba(kGround)))
      << "the same shape, moved";

  painter.movePointer(100, 100);
  shot = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(shot.ok());
  EXPECT_TRUE(showsCursorAt(*shot->picture, xShape, 100, 100, rgba(kGround))) << "off the window";

  // A source that leaves the pointer out shows only the screen.
  std::unique_ptr<ScreenSource> without = makeSystemScreenSource(PointerInFrames::hidden);
  shot = safeCapture(*without, kFullWidth);
  ASSERT_TRUE(shot.ok());
  EXPECT_TRUE(showsNoCursor(*shot->picture, rgba(kGround)));

  XDestroyWindow(d, window);
  XFreeCursor(d, ownCursor);
  XFreePixmap(d, sourcePixmap);
  XFreePixmap(d, maskPixmap);
}

// A change drawn while the source captures, even between the damage's reset and the grab, is
// never lost: once the drawing stops, the source captures until it says unchanged, and then its
// last picture shows the last drawing.
TEST_P(CaptureOnXvfb, NoDrawingIsMissedWhileCapturing) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, GetParam().arguments});
  ASSERT_TRUE(server);
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource(PointerInFrames::hidden);
  PictureRef last;
  auto captureIfChanged = [&] {
    if (source->changeSinceLastCapture() == ScreenChange::unchanged) return;
    Result<ScreenShot> shot = safeCapture(*source, kFullWidth);
    ASSERT_TRUE(shot.ok());
    last = shot->picture;
  };
  for (std::uint8_t round = 0; round < 20; ++round) {
    std::atomic<bool> stop = false;
    Rgba drawn{};
    std::thread painting([&] {
      Painter painter;
      for (int i = 0; i == 0 || !stop; ++i) {
        drawn = {std::uint8_t(i), std::uint8_t(i >> 8), round, 255};
        painter.fill(i % 600, 0, 40, 480, drawn[0], drawn[1], drawn[2]);
      }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < end) captureIfChanged();
    stop = true;
    painting.join();
    const int lastX = int(drawn[0] | drawn[1] << 8) % 600;  // where the last stripe lies

    for (int i = 0; i < 3 && source->changeSinceLastCapture() != ScreenChange::unchanged; ++i) {
      captureIfChanged();
    }
    ASSERT_EQ(source->changeSinceLastCapture(), ScreenChange::unchanged) << int(round);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->pixel(lastX + 20, 240), drawn) << int(round);
  }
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
  Result<ScreenShot> shot = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(shot->picture->width(), 640);
  EXPECT_EQ(shot->picture->height(), 480);
  EXPECT_EQ(shot->picture->pixel(0, 0), (Rgba{1, 2, 3, 255}));
  EXPECT_EQ(shot->picture->pixel(639, 479), (Rgba{4, 5, 6, 255}));

  // Without a primary monitor the whole root is the screen again.
  testing::clearPrimaryMonitor(d);
  Result<ScreenShot> whole = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->picture->width(), 1920);
  EXPECT_EQ(whole->picture->pixel(960, 100), (Rgba{1, 2, 3, 255}));
}

// The pointer is drawn relative to the primary monitor, and only while it is on it.
TEST(CaptureX11, ThePointerOnlyOnThePrimaryMonitor) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start();
  ASSERT_TRUE(server);
  Painter painter;
  painter.fill(0, 0, 1920, 1080, 0, 0, 80);
  testing::markPrimaryMonitor(painter.get(), 960, 100, 640, 480);
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();

  painter.movePointer(1000, 150);
  const Cursor cursor = displayedCursor(painter.get());
  Result<ScreenShot> shot = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(shot.ok());
  ASSERT_EQ(shot->picture->width(), 640);
  EXPECT_TRUE(showsCursorAt(*shot->picture, cursor, 40, 50, rgba(80)));

  // On another monitor, even one pixel beside this one where the shape would reach in.
  for (auto [x, y] : {std::pair{959, 150}, std::pair{1600, 300}, std::pair{100, 100}}) {
    painter.movePointer(x, y);
    shot = safeCapture(*source, kFullWidth);
    ASSERT_TRUE(shot.ok());
    EXPECT_TRUE(showsNoCursor(*shot->picture, rgba(80))) << "at " << x << "," << y;
  }
}

// A server without XFixes gives the pictures it always gave, without a pointer.
TEST(CaptureX11, NoPointerWithoutXFixes) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, {"-extension", "XFIXES"}});
  ASSERT_TRUE(server);
  // Xvfb 21.1 without XFixes aborts when a client leaves while another is connected, so the
  // test's connection and the capture's take turns.
  {
    Painter painter;
    int eventBase = 0, errorBase = 0;
    ASSERT_FALSE(XFixesQueryExtension(painter.get(), &eventBase, &errorBase));
    painter.fill(0, 0, 640, 480, 0, 0, 80);
    painter.movePointer(200, 150);
  }
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  for (int i = 0; i < 2; ++i) {
    Result<ScreenShot> shot = safeCapture(*source, kFullWidth);
    ASSERT_TRUE(shot.ok());
    EXPECT_TRUE(showsNoCursor(*shot->picture, rgba(80)));
  }
}

// What the source says since its last capture. Each case has a server of 1920 × 1080 with a
// primary monitor of 640 × 480 at (960, 100) and the pointer on it at (1200, 300), to which
// `setup` may do more before the capture that is compared with and `act` after it.
struct ChangeCase {
  const char* name;
  PointerInFrames pointer;
  std::function<void(Painter&)> setup;
  std::function<void(Painter&)> act;
  ScreenChange expected;
};

void PrintTo(const ChangeCase& c, std::ostream* out) {
  *out << c.name;
}

class ChangeSinceCapture : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeSinceCapture, TellsWhetherTheScreenChanged) {
  const ChangeCase& c = GetParam();
  std::unique_ptr<XvfbServer> server = XvfbServer::start();
  ASSERT_TRUE(server);
  Painter painter;
  painter.fill(0, 0, 1920, 1080, 0, 0, 80);
  testing::markPrimaryMonitor(painter.get(), 960, 100, 640, 480);
  painter.movePointer(1200, 300);
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource(c.pointer);
  ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());
  // What was drawn before a capture is in its picture, and no change after it.
  painter.fill(1000, 400, 100, 100, 0, 80, 0);
  if (c.setup) c.setup(painter);
  ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());
  ASSERT_EQ(source->changeSinceLastCapture(), ScreenChange::unchanged);

  c.act(painter);
  // The answer holds until the next capture, however often it is asked.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(source->changeSinceLastCapture(), c.expected) << i;
  if (c.expected != ScreenChange::changed) return;
  ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unchanged) << "captured, " << i;
  }
}

constexpr auto kShown = PointerInFrames::shown;
constexpr auto kHidden = PointerInFrames::hidden;
constexpr auto kChanged = ScreenChange::changed;
constexpr auto kUnchanged = ScreenChange::unchanged;
void offThePrimary(Painter& p) {
  p.movePointer(100, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeSinceCapture,
    ::testing::Values(
        ChangeCase{"NothingDrawn",
                   kShown,
                   {},
                   [](Painter&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); },
                   kUnchanged},
        ChangeCase{"FillOnThePrimary",
                   kShown,
                   {},
                   [](Painter& p) { p.fill(1000, 200, 10, 10, 255, 0, 0); },
                   kChanged},
        ChangeCase{"FillOverlappingItsCorner",
                   kShown,
                   {},
                   [](Painter& p) { p.fill(950, 90, 11, 11, 255, 0, 0); },
                   kChanged},
        ChangeCase{"FillsBesideThePrimary",
                   kHidden,
                   {},
                   [](Painter& p) {
                     p.fill(0, 0, 960, 1080, 255, 0, 0);
                     p.fill(1600, 100, 50, 480, 255, 0, 0);
                     p.fill(960, 580, 640, 10, 255, 0, 0);
                     p.fill(960, 0, 640, 100, 255, 0, 0);
                   },
                   kUnchanged},
        ChangeCase{"PointerMovedOnThePrimary",
                   kShown,
                   {},
                   [](Painter& p) { p.movePointer(1201, 300); },
                   kChanged},
        ChangeCase{"PointerMovedButHidden",
                   kHidden,
                   {},
                   [](Painter& p) { p.movePointer(1000, 200); },
                   kUnchanged},
        ChangeCase{"PointerOntoThePrimary", kShown, offThePrimary,
                   [](Painter& p) { p.movePointer(1000, 200); }, kChanged},
        ChangeCase{"PointerOffThePrimary", kShown, {}, offThePrimary, kChanged},
        ChangeCase{"PointerMovedOffThePrimary", kShown, offThePrimary,
                   [](Painter& p) { p.movePointer(1700, 900); }, kUnchanged},
        ChangeCase{"CursorShape", kShown, {}, [](Painter& p) { p.setRootCursor(true); }, kChanged},
        ChangeCase{"CursorShapeAndBack",
                   kShown,
                   {},
                   [](Painter& p) {
                     p.setRootCursor(true);
                     p.setRootCursor(false);
                   },
                   kUnchanged},
        ChangeCase{"CursorShapeButHidden",
                   kHidden,
                   {},
                   [](Painter& p) { p.setRootCursor(true); },
                   kUnchanged},
        ChangeCase{"CursorShapeOffThePrimary", kShown, offThePrimary,
                   [](Painter& p) { p.setRootCursor(true); }, kUnchanged},
        ChangeCase{"PrimaryMonitorGone",
                   kHidden,
                   {},
                   [](Painter& p) { testing::clearPrimaryMonitor(p.get()); },
                   kChanged}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// Where two captures' pictures first differ; nothing when they are equal byte for byte.
::testing::AssertionResult samePixels(const Picture& a, const Picture& b) {
  if (a.width() != b.width() || a.height() != b.height()) {
    return ::testing::AssertionFailure()
           << a.width() << "x" << a.height() << " against " << b.width() << "x" << b.height();
  }
  for (int y = 0; y < a.height(); ++y) {
    if (std::memcmp(a.row(y), b.row(y), a.rowBytes()) != 0) {
      return ::testing::AssertionFailure() << "row " << y << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// One step of the screen's life between two captures.
struct ScreenStep {
  std::string name;
  std::function<void(Painter&)> act;
};

// A source that reads only the changed rows gives, capture after capture, the very picture
// that a source reading the whole screen gives, on the whole screen and on a primary monitor
// away from its corner; and a picture that the caller still holds is left as it was.
TEST(CaptureX11Reading, ChangedRowsGiveThePicturesOfAWholeReading) {
  struct Layout {
    const char* name;
    int x, y, width, height;  // the primary monitor; 0 wide for none
  };
  for (const Layout layout :
       {Layout{"whole screen", 0, 0, 0, 0}, Layout{"primary monitor", 240, 100, 1440, 900}}) {
    SCOPED_TRACE(layout.name);
    std::unique_ptr<XvfbServer> server = XvfbServer::start();
    ASSERT_TRUE(server);
    Painter painter;
    painter.fill(0, 0, 1920, 1080, 0, 0, 80);
    if (layout.width > 0) {
      testing::markPrimaryMonitor(painter.get(), layout.x, layout.y, layout.width, layout.height);
    }
    const int left = layout.x, top = layout.y;
    const int width = layout.width > 0 ? layout.width : 1920;
    const int height = layout.height > 0 ? layout.height : 1080;
    painter.movePointer(left + 300, top + 200);

    std::vector<ScreenStep> steps = {
        {"nothing drawn", [](Painter&) {}},
        {"one row", [&](Painter& p) { p.fill(left + 10, top + 500, 700, 1, 255, 0, 0); }},
        {"the first and the last row",
         [&](Painter& p) {
           p.fill(left, top, width, 1, 0, 255, 0);
           p.fill(left, top + height - 1, width, 1, 0, 255, 255);
         }},
        {"three places at once",
         [&](Painter& p) {
           p.fill(left + 5, top + 40, 8, 14, 250, 250, 250);
           p.fill(left + 900, top + 47, 8, 14, 10, 250, 10);
           p.fill(left + 400, top + 700, 300, 3, 250, 10, 250);
         }},
        {"the pointer moved a pixel", [&](Painter& p) { p.movePointer(left + 301, top + 200); }},
        {"the pointer moved far", [&](Painter& p) { p.movePointer(left + 1000, top + 600); }},
        {"drawn under the pointer",
         [&](Painter& p) { p.fill(left + 990, top + 590, 30, 30, 200, 200, 0); }},
        {"another cursor shape", [](Painter& p) { p.setRootCursor(true); }},
        {"the shape back", [](Painter& p) { p.setRootCursor(false); }},
        {"the pointer off the screen's picture",
         [&](Painter& p) {
           if (layout.width > 0) {
             p.movePointer(10, 10);
           } else {
             p.movePointer(1919, 1079);
           }
         }},
        {"the pointer back", [&](Painter& p) { p.movePointer(left + 20, top + height - 5); }},
        {"all of it", [&](Painter& p) { p.fill(0, 0, 1920, 1080, 30, 60, 90); }},
    };
    std::mt19937 random(7);
    for (int i = 0; i < 20; ++i) {
      const int x = int(random() % 1900), y = int(random() % 1060);
      const int w = 1 + int(random() % 200), h = 1 + int(random() % 40);
      const auto r = std::uint8_t(random()), g = std::uint8_t(random()), b = std::uint8_t(random());
      steps.push_back({"fill " + std::to_string(i), [=](Painter& p) {
                         p.fill(x, y, w, h, r, g, b);
                         if (i % 3 == 0) p.movePointer(x + w / 2, y + h / 2);
                       }});
    }

    std::unique_ptr<ScreenSource> changedRows =
        makeSystemScreenSource(PointerInFrames::shown, ScreenReading::changedRows);
    std::unique_ptr<ScreenSource> whole =
        makeSystemScreenSource(PointerInFrames::shown, ScreenReading::whole);
    ASSERT_TRUE(safeCapture(*changedRows, kMaxFrameWidth).ok());
    PictureRef held, heldCopy;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].name);
      steps[i].act(painter);
      changedRows->changeSinceLastCapture();  // as the frame loop asks before it captures
      Result<ScreenShot> patched = safeCapture(*changedRows, kMaxFrameWidth);
      Result<ScreenShot> read = safeCapture(*whole, kMaxFrameWidth);
      ASSERT_TRUE(patched.ok() && read.ok());
      ASSERT_EQ(patched->picture->width(), kMaxFrameWidth);
      EXPECT_TRUE(samePixels(*patched->picture, *read->picture));
      if (held) {
        EXPECT_TRUE(samePixels(*held, *heldCopy)) << "the held picture was written";
      }
      // Every third picture is held over the next capture, as a caller may.
      held = i % 3 == 0 ? patched->picture : nullptr;
      if (held) heldCopy = share(Picture::copyOf(*held));
    }
  }
}

// A source that waits for a change sleeps through a still screen until its deadline, and wakes
// early for what would change the next picture (and only that) and for wakeWaiter. Each case
// acts from another thread 100 ms into a wait of 1.5 s.
TEST(CaptureX11Wait, SleepsThroughAStillScreenAndWakesForAChange) {
  struct WaitCase {
    const char* name;
    std::function<void(Painter&, ScreenSource&)> act;
    bool wakes;
  };
  const WaitCase cases[] = {
      {"nothing", [](Painter&, ScreenSource&) {}, false},
      {"a fill on the primary",
       [](Painter& p, ScreenSource&) { p.fill(1000, 200, 10, 10, 255, 0, 0); }, true},
      {"a fill beside it", [](Painter& p, ScreenSource&) { p.fill(10, 10, 100, 100, 255, 0, 0); },
       false},
      {"the pointer moved on it", [](Painter& p, ScreenSource&) { p.movePointer(1201, 300); },
       true},
      {"another cursor shape", [](Painter& p, ScreenSource&) { p.setRootCursor(true); }, true},
      {"wakeWaiter", [](Painter&, ScreenSource& source) { source.wakeWaiter(); }, true},
  };
  std::unique_ptr<XvfbServer> server = XvfbServer::start();
  ASSERT_TRUE(server);
  Painter painter;
  painter.fill(0, 0, 1920, 1080, 0, 0, 80);
  testing::markPrimaryMonitor(painter.get(), 960, 100, 640, 480);
  painter.movePointer(1200, 300);
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  EXPECT_FALSE(source->waitForChange(std::chrono::steady_clock::now() + 1s)) << "no capture yet";
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    painter.setRootCursor(false);
    painter.movePointer(1200, 300);
    ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());
    ASSERT_EQ(source->changeSinceLastCapture(), ScreenChange::unchanged);
    const auto start = std::chrono::steady_clock::now();
    std::thread actor([&] {
      Painter own;
      std::this_thread::sleep_for(100ms);
      c.act(own, *source);
    });
    EXPECT_TRUE(source->waitForChange(start + 1500ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    actor.join();
    if (c.wakes) {
      EXPECT_LT(waited, 1000ms);
    } else {
      EXPECT_GE(waited, 1490ms);
    }
  }

  // A wake that comes before the wait ends the next wait at once.
  ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());
  source->wakeWaiter();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(source->waitForChange(start + 1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// Without XFixes no pointer is drawn, so its motion is no reason to wake: the wait sleeps to
// its deadline. Without DAMAGE the source cannot tell: no wait at all.
TEST(CaptureX11Wait, SleepsWithoutXFixesAndNotAtAllWithoutDamage) {
  struct Case {
    const char* extensionLeftOut;
    std::chrono::milliseconds deadline;
    bool sleeps;
  } cases[] = {{"XFIXES", 600ms, true}, {"DAMAGE", 1500ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extensionLeftOut);
    std::unique_ptr<XvfbServer> server =
        XvfbServer::start({640, 480, 24, {"-extension", c.extensionLeftOut}});
    ASSERT_TRUE(server);
    std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
    ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(source->waitForChange(start + c.deadline), c.sleeps);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (c.sleeps) {
      EXPECT_GE(waited, 590ms);
    } else {
      EXPECT_LT(waited, 500ms);
    }
  }
}

TEST(CaptureX11Change, UnknownBeforeACaptureAndAfterAFailedOne) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 16, {}});
  ASSERT_TRUE(server);
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unknown) << "no capture yet";
  ASSERT_FALSE(safeCapture(*source, kFullWidth).ok()) << "16-bit visual";
  EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unknown) << "a failed capture";
}

TEST(CaptureX11Change, AlwaysUnknownWithoutDamage) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, {"-extension", "DAMAGE"}});
  ASSERT_TRUE(server);
  Painter painter;
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());
  EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unknown) << "nothing drawn";
  painter.fill(10, 10, 10, 10, 255, 0, 0);
  EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unknown) << "drawn";
  ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());
  EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unknown) << "captured again";
}

TEST(CaptureX11Change, UnknownOnALostDisplayAndKnownAgainWhenItIsBack) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, {}});
  ASSERT_TRUE(server);
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());
  ASSERT_EQ(source->changeSinceLastCapture(), ScreenChange::unchanged);

  server->stop();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unknown);
  EXPECT_FALSE(safeCapture(*source, kFullWidth).ok());
  EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unknown) << "after the failed capture";

  ASSERT_TRUE(server->restart());
  EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unknown) << "back, not captured yet";
  ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());
  EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unchanged);
  Painter painter;
  painter.fill(5, 5, 1, 1, 200, 100, 50);
  EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::changed);
  Result<ScreenShot> shot = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(shot->picture->pixel(5, 5), (Rgba{200, 100, 50, 255}));
  EXPECT_EQ(source->changeSinceLastCapture(), ScreenChange::unchanged);
}

TEST(CaptureX11, ALostDisplayFailsWithoutEndingTheProcessAndWorksWhenItIsBack) {
  std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 24, {}});
  ASSERT_TRUE(server);
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  ASSERT_TRUE(safeCapture(*source, kFullWidth).ok());

  server->stop();
  for (int i = 0; i < 2; ++i) {
    Result<ScreenShot> shot = safeCapture(*source, kFullWidth);
    EXPECT_FALSE(shot.ok());
    EXPECT_EQ(shot.error(), "screen capture failed");
  }

  ASSERT_TRUE(server->restart());
  Painter painter;
  painter.fill(5, 5, 1, 1, 200, 100, 50);
  Result<ScreenShot> back = safeCapture(*source, kFullWidth);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->picture->pixel(5, 5), (Rgba{200, 100, 50, 255}));
}

TEST(CaptureX11, NoDisplayOrAnUnsupportedVisualIsTheError) {
  {
    std::unique_ptr<XvfbServer> server = XvfbServer::start({640, 480, 16, {}});
    ASSERT_TRUE(server);
    std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
    EXPECT_EQ(safeCapture(*source, kFullWidth).error(), "screen capture failed") << "16-bit visual";
  }
  unsetenv("DISPLAY");
  std::unique_ptr<ScreenSource> source = makeSystemScreenSource();
  EXPECT_EQ(safeCapture(*source, kFullWidth).error(), "screen capture failed") << "no DISPLAY";
  setenv("DISPLAY", ":59999", 1);
  EXPECT_EQ(safeCapture(*source, kFullWidth).error(), "screen capture failed") << "no such display";
}

}  // namespace
}  // namespace qd
