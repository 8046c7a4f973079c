#include "screen/picture_compare.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

Picture filled(int w, int h, std::uint8_t value) {
  Picture p = Picture::blank(w, h);
  for (std::size_t i = 0; i < p.byteSize(); ++i) p.data()[i] = value;
  return p;
}

TEST(SamePicture, EqualOnlyWithTheSameSizeAndBytesAndTheHintFollowsTheDifference) {
  const Picture a = filled(64, 48, 7);
  int hint = 1000;  // any hint is safe
  EXPECT_TRUE(samePicture(a, filled(64, 48, 7), hint));
  EXPECT_FALSE(samePicture(a, filled(48, 64, 7), hint)) << "same bytes, other shape";
  EXPECT_FALSE(samePicture(a, filled(64, 47, 7), hint));

  // One byte differs: in the last pixel of row 30, before the hint, and after it.
  for (int startAt : {0, 31, 47, -5}) {
    Picture b = filled(64, 48, 7);
    b.row(30)[b.rowBytes() - 1] = 8;
    hint = startAt;
    EXPECT_FALSE(samePicture(a, b, hint)) << startAt;
    EXPECT_EQ(hint, 30) << startAt;
  }
  Picture empty = Picture::blank(5, 0);
  EXPECT_TRUE(samePicture(empty, Picture::blank(5, 0), hint));
}

}  // namespace
}  // namespace qd
