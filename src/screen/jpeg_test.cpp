#include "screen/jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <optional>

namespace qd {
namespace {

// Left half pure red, right half pure blue: a swap of red and blue shows at once.
Picture redAndBlue(int width, int height) {
  Picture p = Picture::forOverwrite(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = p.row(y) + x * 4;
      px[0] = x < width / 2 ? 255 : 0;
      px[1] = 0;
      px[2] = x < width / 2 ? 0 : 255;
      px[3] = 0;  // alpha is not encoded, whatever it holds
    }
  }
  return p;
}

// The marker segments of a JPEG, up to the start of the scan.
struct Segment {
  std::uint8_t marker;
  const std::uint8_t* body;
  std::size_t length;
};

std::vector<Segment> segments(const std::vector<std::uint8_t>& jpeg) {
  std::vector<Segment> out;
  std::size_t i = 2;  // after SOI
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xff) {
    std::uint8_t marker = jpeg[i + 1];
    std::size_t length = std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    out.push_back({marker, &jpeg[i + 4], length - 2});
    if (marker == 0xda) break;  // start of scan
    i += 2 + length;
  }
  return out;
}

TEST(EncodeJpeg, BaselineQuality40ThatDecodesToTheSameSizeAndColours) {
  Result<std::vector<std::uint8_t>> jpeg = encodeJPEG(redAndBlue(1280, 720));
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xff);
  EXPECT_EQ((*jpeg)[1], 0xd8);

  std::optional<int> firstLuminanceQ;
  std::optional<int> frameComponents;
  bool progressive = false;
  for (const Segment& s : segments(*jpeg)) {
    if (s.marker == 0xdb && !firstLuminanceQ && (s.body[0] & 0x0f) == 0) {
      // Precision and table id, then 64 values in zigzag order: the first is the DC step.
      firstLuminanceQ = s.body[0] >> 4 == 0 ? s.body[1] : (s.body[1] << 8 | s.body[2]);
    }
    if (s.marker == 0xc0) frameComponents = s.body[5];
    if (s.marker == 0xc2) progressive = true;
  }
  EXPECT_EQ(firstLuminanceQ, 20) << "16 in the standard table, at 125 %";
  EXPECT_EQ(frameComponents, 3) << "a baseline frame (SOF0) of colour only";
  EXPECT_FALSE(progressive);

  tjhandle decoder = tjInitDecompress();
  ASSERT_NE(decoder, nullptr);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &width, &height, &subsampling,
                                &colorspace),
            0);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
  std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
  ASSERT_EQ(
      tjDecompress2(decoder, jpeg->data(), jpeg->size(), rgb.data(), width, 0, height, TJPF_RGB, 0),
      0);
  tjDestroy(decoder);
  const auto near = [](int got, int want) { return std::abs(got - want) <= 24; };
  const std::uint8_t* left = &rgb[(360 * std::size_t(width) + 100) * 3];
  const std::uint8_t* right = &rgb[(360 * std::size_t(width) + 1100) * 3];
  EXPECT_TRUE(near(left[0], 255) && near(left[1], 0) && near(left[2], 0));
  EXPECT_TRUE(near(right[0], 0) && near(right[1], 0) && near(right[2], 255));
}

TEST(EncodeJpeg, PicturesTheFormatCannotDescribeAreTheEncodersError) {
  Result<std::vector<std::uint8_t>> tooHigh = encodeJPEG(Picture::blank(1, 65536));
  EXPECT_FALSE(tooHigh.ok());
  EXPECT_FALSE(tooHigh.error().empty());
  EXPECT_FALSE(encodeJPEG(Picture::blank(0, 0)).ok());
}

}  // namespace
}  // namespace qd
