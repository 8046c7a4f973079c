#include "screen/shrink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

namespace qd {
namespace {

// A picture whose every pixel names its own coordinates: x in the low 12 bits of the 32-bit
// pixel word, y in the next 12 (so a sampled pixel tells where it came from).
PictureRef coordinatePicture(int width, int height) {
  Picture p = Picture::forOverwrite(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t v = std::uint32_t(x) | std::uint32_t(y) << 12;
      std::memcpy(p.row(y) + x * 4, &v, 4);
    }
  }
  return share(std::move(p));
}

struct Source {
  int x, y;
  bool operator==(const Source&) const = default;
};

Source sourceOf(const Picture& p, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, p.row(y) + x * 4, 4);
  return {int(v & 0xfff), int(v >> 12 & 0xfff)};
}

TEST(Shrink, SizesAndEverySampledPixel) {
  struct Case {
    int srcW, srcH, maxW, wantW, wantH;
  } cases[] =
      {
          {1920, 1080, 1280, 1280, 720},
          {1366, 768, 1280, 1280, 719},  // 983,040 / 1366 = 719.6, truncated
          {1440, 900, 1280, 1280, 800},
          {2560, 1440, 1280, 1280, 720},
          {3840, 2160, 1280, 1280, 720},
          {1281, 1, 1280, 1280, 1},  // the height 0 is raised to 1
          {1281, 3, 1280, 1280, 2},
          {4000, 7, 1283, 1283, 2},  // a width that is no multiple of 8, at about 3:1
          {30, 29, 13, 13, 12},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.srcW << "x" << c.srcH << " to " << c.maxW);
    PictureRef src = coordinatePicture(c.srcW, c.srcH);
    PictureRef dst = shrink(src, c.maxW);
    ASSERT_EQ(dst->width(), c.wantW);
    ASSERT_EQ(dst->height(), c.wantH);
    for (int y = 0; y < c.wantH; ++y) {
      for (int x = 0; x < c.wantW; ++x) {
        const Source want{int(std::int64_t(x) * c.srcW / c.wantW),
                          int(std::int64_t(y) * c.srcH / c.wantH)};
        ASSERT_EQ(sourceOf(*dst, x, y), want) << "at " << x << "," << y;
      }
    }
  }
}

TEST(Shrink, FullHdSamplesTheExpectedSourcePixels) {
  PictureRef dst = shrink(coordinatePicture(1920, 1080), kMaxFrameWidth);
  EXPECT_EQ(sourceOf(*dst, 1, 0), (Source{1, 0}));
  EXPECT_EQ(sourceOf(*dst, 2, 0), (Source{3, 0}));
  EXPECT_EQ(sourceOf(*dst, 3, 0), (Source{4, 0}));
  EXPECT_EQ(sourceOf(*dst, 1279, 719), (Source{1918, 1078}));  // column 1919, row 1079 unused
}

TEST(Shrink, CopiesAllFourBytesAlphaIncluded) {
  Picture p = Picture::forOverwrite(2000, 2);
  for (std::size_t i = 0; i < p.byteSize(); i += 4) {
    std::uint8_t px[4] = {1, 2, 3, 77};
    std::memcpy(p.data() + i, px, 4);
  }
  PictureRef dst = shrink(share(std::move(p)), 1000);
  EXPECT_EQ(dst->pixel(999, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 77}));
}

// A copy of `src` with nothing attached, so that shrink scales it itself.
bool samePixels(const Picture& a, const Picture& b) {
  return a.width() == b.width() && a.height() == b.height() &&
         std::memcmp(a.data(), b.data(), a.byteSize()) == 0;
}

TEST(ShrinkAlongside, BuildsExactlyShrinksPicture) {
  for (auto [w, h, maxW] : {std::tuple{1920, 1080, 1280},
                            {1366, 768, 1280},
                            {1281, 1, 1280},
                            {4000, 7, 1283},
                            {30, 29, 13}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h << " to " << maxW);
    PictureRef pattern = coordinatePicture(w, h);
    ShrinkAlongside alongside(w, h, maxW);
    for (int y = 0; y < h; ++y) alongside.addRow(y, pattern->row(y));
    PictureRef made = alongside.finish();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(samePixels(*made, *shrink(pattern, maxW)));
    EXPECT_EQ(alongside.finish(), nullptr) << "taken once";
  }
}

TEST(ShrinkAlongside, NothingUntilEveryRowCameOrWhenNothingIsToBeScaled) {
  Picture cut = Picture::blank(1920, 1080);
  ShrinkAlongside alongside(1920, 1080, 1280);
  for (int y = 0; y < 1000; ++y) alongside.addRow(y, cut.row(y));
  EXPECT_EQ(alongside.finish(), nullptr);

  Picture narrow = Picture::blank(1280, 720);
  ShrinkAlongside nothing(1280, 720, 1280);
  for (int y = 0; y < 720; ++y) nothing.addRow(y, narrow.row(y));
  EXPECT_EQ(nothing.finish(), nullptr);
}

// Patching rows of a shrunk picture gives the shrink of the picture with those rows new: a
// coordinate picture shrunk, then rows of one whose pixels are all 0xffffffff patched in (a
// sampled pixel tells whether it came from the new rows).
TEST(ShrinkPatch, ResamplesExactlyTheRowsThatSampleTheNewOnes) {
  for (auto [w, h, maxW] : {std::tuple{1920, 1080, 1280},
                            {1366, 768, 1280},
                            {2560, 1440, 1280},
                            {4000, 7, 1283},
                            {30, 29, 13}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h << " to " << maxW);
    PictureRef old = shrink(coordinatePicture(w, h), maxW);
    Picture patched = Picture::copyOf(*old);
    Picture white = Picture::forOverwrite(w, 1);
    std::memset(white.data(), 0xff, white.byteSize());

    ShrinkPatch patch(w, h, patched);
    std::vector<bool> isNew(std::size_t(h), false);
    int sampledRows = 0;
    for (int y = 0; y < h; y += 3) {  // every third row, from the first
      isNew[std::size_t(y)] = true;
      patch.addRow(y, white.row(0));
    }
    for (int y = 0; y < h; ++y) sampledRows += patch.samples(y) ? 1 : 0;
    EXPECT_EQ(sampledRows, old->height()) << "each row of the shrunk picture samples one row";
    for (int d = 0; d < old->height(); ++d) {
      const int src = sourceOf(*old, 0, d).y;
      EXPECT_TRUE(patch.samples(src)) << "row " << d;
      std::uint32_t first;
      std::memcpy(&first, patched.row(d), 4);
      if (isNew[std::size_t(src)]) {
        EXPECT_EQ(first, 0xffffffffu) << "row " << d << " samples new row " << src;
      } else {
        EXPECT_EQ(std::memcmp(patched.row(d), old->row(d), old->rowBytes()), 0) << "row " << d;
      }
    }
  }
}

TEST(Shrink, PicturesNotWiderThanTheLimitComeBackThemselves) {
  for (auto [w, h] : {std::pair{1280, 1024}, {1024, 768}, {1, 1}}) {
    PictureRef src = coordinatePicture(w, h);
    EXPECT_EQ(shrink(src, kMaxFrameWidth), src) << w << "x" << h;
  }
  EXPECT_EQ(shrink(nullptr, kMaxFrameWidth), nullptr);
}

}  // namespace
}  // namespace qd
