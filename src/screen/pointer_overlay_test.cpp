#include "screen/pointer_overlay.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

namespace qd {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

Picture filled(int width, int height, Rgba colour) {
  Picture p = Picture::forOverwrite(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) std::memcpy(p.row(y) + x * 4, colour.data(), 4);
  }
  return p;
}

std::shared_ptr<const PointerImage> image(int width, int height, int hotX, int hotY,
                                          std::vector<std::uint32_t> argb) {
  return std::make_shared<const PointerImage>(
      PointerImage{width, height, hotX, hotY, std::move(argb)});
}

TEST(PointerOverlay, BlendsPremultipliedOver) {
  struct Case {
    const char* what;
    std::uint32_t argb;
    Rgba under, want;
  } cases[] = {
      {"opaque replaces", 0xff112233, {200, 100, 50, 255}, {0x11, 0x22, 0x33, 255}},
      {"clear leaves", 0x00000000, {200, 100, 50, 255}, {200, 100, 50, 255}},
      // 64 + 200 × 127 / 255 (99.6), 0 + 49.8, 128 + 24.9, each share rounded to the nearest.
      {"half covers half", 0x80400080, {200, 100, 50, 255}, {164, 50, 153, 255}},
      {"alpha 0 with colour adds light", 0x00202020, {10, 10, 10, 255}, {42, 42, 42, 255}},
      {"a colour above its alpha is capped",
       0x10ff0000,
       {255, 255, 255, 255},
       {255, 239, 239, 255}},
      {"black at full alpha", 0xff000000, {255, 255, 255, 255}, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    Picture p = filled(1, 1, c.under);
    PointerOverlay(image(1, 1, 0, 0, {c.argb}), 0, 0).drawOn(p);
    EXPECT_EQ(p.pixel(0, 0), c.want) << c.what;
  }
}

// Every pixel of a small picture after drawing a 3 × 2 image whose pixels are all opaque and
// all different, hotspot (1, 1), with the hotspot at (x, y): inside, across each edge and
// wholly outside. Drawn whole and row by row, which must agree.
TEST(PointerOverlay, DrawsTheImageWithItsHotspotOnThePositionClippedToThePicture) {
  const std::vector<std::uint32_t> pixels = {0xff010203, 0xff040506, 0xff070809,  //
                                             0xff0a0b0c, 0xff0d0e0f, 0xff101112};
  const auto pointer = image(3, 2, 1, 1, pixels);
  const Rgba background{90, 90, 90, 255};
  constexpr int kW = 5, kH = 4;
  struct Case {
    int x, y;
  } cases[] = {{2, 2},  {1, 1}, {0, 0}, {4, 3}, {5, 1},   {2, 4},
               {-1, 2}, {2, 0}, {6, 2}, {2, 5}, {-2, -2}, {100, -100}};
  for (const Case& c : cases) {
    Picture whole = filled(kW, kH, background);
    Picture rows = filled(kW, kH, background);
    PointerOverlay overlay(pointer, c.x, c.y);
    overlay.drawOn(whole);
    for (int y = 0; y < kH; ++y) overlay.drawOnRow(y, rows.row(y), kW);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const int ix = x - (c.x - 1), iy = y - (c.y - 1);
        Rgba want = background;
        if (ix >= 0 && ix < 3 && iy >= 0 && iy < 2) {
          const std::uint32_t v = pixels[std::size_t(iy * 3 + ix)];
          want = {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v), 255};
        }
        EXPECT_EQ(whole.pixel(x, y), want)
            << "at " << c.x << "," << c.y << " pixel " << x << "," << y;
        EXPECT_EQ(rows.pixel(x, y), want) << "rows, at " << c.x << "," << c.y;
      }
    }
  }
}

TEST(PointerOverlay, NoImageOrAnImageShortOfPixelsDrawsNothing) {
  const Rgba background{1, 2, 3, 255};
  for (auto pointer : {std::shared_ptr<const PointerImage>(), image(2, 2, 0, 0, {0xffffffff}),
                       image(0, 0, 0, 0, {})}) {
    Picture p = filled(2, 2, background);
    PointerOverlay(pointer, 0, 0).drawOn(p);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) EXPECT_EQ(p.pixel(x, y), background);
    }
  }
}

}  // namespace
}  // namespace qd
