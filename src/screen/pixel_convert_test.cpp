#include "screen/pixel_convert.h"

#include <gtest/gtest.h>

#include <vector>

namespace qd {
namespace {

std::vector<std::uint8_t> sequence(std::size_t pixels) {
  std::vector<std::uint8_t> bytes(pixels * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 37 + 11);
  return bytes;
}

TEST(PixelConvert, BgrxBecomesRgbaWithOpaqueAlpha) {
  const std::uint8_t captured[4] = {10, 20, 30, 0};  // blue, green, red, filler
  std::uint8_t out[4];
  bgrxToRgba(captured, out, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{30, 20, 10, 255}));
}

// Lengths around the 8-pixel vector steps, converted into another buffer and in place.
TEST(PixelConvert, EveryPixelOfEveryLengthInPlaceOrNot) {
  for (std::size_t pixels : {1u, 7u, 8u, 9u, 16u, 33u, 1000u}) {
    const std::vector<std::uint8_t> src = sequence(pixels);
    std::vector<std::uint8_t> out(src.size()), inPlace = src;
    bgrxToRgba(src.data(), out.data(), pixels);
    bgrxToRgba(inPlace.data(), inPlace.data(), pixels);
    for (std::size_t p = 0; p < pixels; ++p) {
      const std::uint8_t* s = &src[p * 4];
      const std::vector<std::uint8_t> want{s[2], s[1], s[0], 255};
      ASSERT_EQ(std::vector<std::uint8_t>(&out[p * 4], &out[p * 4 + 4]), want)
          << pixels << "/" << p;
      ASSERT_EQ(std::vector<std::uint8_t>(&inPlace[p * 4], &inPlace[p * 4 + 4]), want);
    }
  }
}

TEST(PixelConvert, OtherChannelLayouts) {
  // The word 0x11223344 stored least significant byte first: bytes 44 33 22 11.
  const std::uint8_t word[4] = {0x44, 0x33, 0x22, 0x11};
  struct Case {
    PixelLayout layout;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {{16, 8, 0, false}, {0x22, 0x33, 0x44, 255}},   // X8R8G8B8
      {{0, 8, 16, false}, {0x44, 0x33, 0x22, 255}},   // X8B8G8R8
      {{24, 16, 8, false}, {0x11, 0x22, 0x33, 255}},  // R8G8B8X8
      {{16, 8, 0, true}, {0x33, 0x22, 0x11, 255}},    // X8R8G8B8 from a big-endian server
  };
  for (const Case& c : cases) {
    std::uint8_t out[4];
    convertToRgba(word, out, 1, c.layout);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), c.rgba)
        << c.layout.redShift << "," << c.layout.mostSignificantFirst;
  }
}

}  // namespace
}  // namespace qd
