#include "screen/row_set.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qd {
namespace {

using Bands = std::vector<RowBand>;

TEST(RowSet, BandsOfTheAddedRowsCutToTheHeightAndJoinedAcrossSmallGaps) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> added;
    int gap;
    Bands want;
  } cases[] = {
      {"none", {}, 0, {}},
      {"one row", {{5, 6}}, 0, {{5, 6}}},
      {"overlapping", {{10, 20}, {15, 30}, {29, 31}}, 0, {{10, 31}}},
      {"touching", {{10, 20}, {20, 25}}, 0, {{10, 25}}},
      {"apart", {{10, 20}, {30, 40}}, 0, {{10, 20}, {30, 40}}},
      {"a gap under the limit", {{10, 20}, {30, 40}}, 11, {{10, 40}}},
      {"a gap at the limit", {{10, 20}, {30, 40}}, 10, {{10, 20}, {30, 40}}},
      {"cut to the picture", {{-5, 3}, {98, 200}}, 0, {{0, 3}, {98, 100}}},
      {"wholly outside or empty", {{-9, 0}, {100, 120}, {50, 50}, {60, 40}}, 0, {}},
  };
  for (const Case& c : cases) {
    RowSet rows(100);
    for (auto [top, bottom] : c.added) rows.add(top, bottom);
    EXPECT_EQ(rows.bands(c.gap), c.want) << c.name;
    EXPECT_EQ(rows.empty(), c.want.empty()) << c.name;
  }
}

TEST(RowSet, AddsAnotherSetOfItsHeightAndClears) {
  RowSet a(50), b(50), other(60);
  a.add(0, 2);
  b.add(40, 45);
  other.add(10, 20);
  a.add(b);
  a.add(other);  // of another height: nothing
  EXPECT_EQ(a.bands(), (Bands{{0, 2}, {40, 45}}));
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.bands(), Bands{});
  a.reset(10);
  a.add(0, 50);
  EXPECT_EQ(a.bands(), (Bands{{0, 10}}));
}

}  // namespace
}  // namespace qd
