#include "relay/code.h"

#include <gtest/gtest.h>

#include <set>

namespace qd::relay {
namespace {

TEST(Pad6, Table) {
  struct {
    std::int64_t n;
    const char* want;
  } cases[] = {{0, "000000"},      {7, "000007"},        {123456, "123456"},
               {999999, "999999"}, {1234567, "1234567"}, {-5, "000000"}};
  for (auto& c : cases) EXPECT_EQ(pad6(c.n), c.want) << c.n;
}

TEST(RandomCode, SixDigitsFromTheSourceAndZerosWhenItFails) {
  EXPECT_EQ(randomCode([](std::uint32_t) { return std::optional<std::uint32_t>(42); }), "000042");
  EXPECT_EQ(randomCode([](std::uint32_t) { return std::optional<std::uint32_t>(); }), "000000");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = randomCode(systemRandom);
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 190u) << "system source repeats itself";
}

TEST(SystemRandom, DrawsBelowTheBoundAndNoneForAnEmptyRange) {
  EXPECT_EQ(systemRandom(0), std::nullopt);
  EXPECT_EQ(systemRandom(1), 0u);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto v = systemRandom(3);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 3u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 3u);
  auto wide = systemRandom(UINT32_MAX);
  ASSERT_TRUE(wide);
  EXPECT_LT(*wide, UINT32_MAX);
}

TEST(NewCode, SkipsTakenCodesAndGivesUpWhenAllAreTaken) {
  std::uint32_t next = 0;
  RandomSource counting = [&](std::uint32_t) { return std::optional<std::uint32_t>(next++); };
  auto code = newCode(counting, [](const std::string& c) { return c < "000005"; });
  EXPECT_EQ(code, "000005");
  EXPECT_FALSE(newCode(counting, [](const std::string&) { return true; }));
}

}  // namespace
}  // namespace qd::relay
