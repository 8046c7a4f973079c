#include "screen/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace qd {
namespace {

TEST(Picture, BlankIsAllZeroEvenWhenItsBufferIsRecycled) {
  const std::uint8_t* reused = nullptr;
  {
    Picture dirty = Picture::forOverwrite(37, 11);
    std::memset(dirty.data(), 0xab, dirty.byteSize());
    reused = dirty.data();
  }
  Picture clean = Picture::blank(37, 11);
  EXPECT_EQ(clean.data(), reused) << "a buffer of the same size is taken off the shelf";
  EXPECT_TRUE(std::all_of(clean.data(), clean.data() + clean.byteSize(),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST(Picture, RowsArePackedTopToBottomAndMovesLeaveAnEmptyPicture) {
  Picture p = Picture::blank(3, 2);
  EXPECT_EQ(p.rowBytes(), 12u);
  EXPECT_EQ(p.row(1), p.data() + 12);
  p.row(1)[4 * 2 + 1] = 7;
  EXPECT_EQ(p.pixel(2, 1), (std::array<std::uint8_t, 4>{0, 7, 0, 0}));

  Picture q = std::move(p);
  EXPECT_EQ(q.width(), 3);
  EXPECT_EQ(p.width(), 0);
  EXPECT_EQ(p.height(), 0);
  EXPECT_EQ(p.data(), nullptr);
}

TEST(Picture, RefusesImpossibleSizes) {
  EXPECT_THROW(Picture::blank(-1, 5), std::length_error);
  EXPECT_THROW(Picture::blank(INT_MAX, INT_MAX), std::length_error);  // nearly 2^64 bytes
  EXPECT_EQ(Picture::blank(0, 0).byteSize(), 0u);
}

}  // namespace
}  // namespace qd
