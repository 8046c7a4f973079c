#include "relay/guess_throttle.h"

#include <gtest/gtest.h>

namespace qd::relay {
namespace {

using namespace std::chrono_literals;

// One guess of `key` at `t`: admitted or not; admitted ones settled as wrong codes.
bool miss(GuessThrottle& throttle, const std::string& key, GuessThrottle::Clock::time_point t) {
  if (!throttle.admit(key, t)) return false;
  throttle.settle(key, true, t);
  return true;
}

TEST(GuessThrottle, BlocksAfterTheLimitUntilTheWindowEnds) {
  GuessThrottle throttle(3, 60s);
  auto t0 = GuessThrottle::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(miss(throttle, "10.0.0.1", t0 + i * 1s));
  EXPECT_FALSE(throttle.admit("10.0.0.1", t0 + 10s));
  EXPECT_TRUE(throttle.admit("10.0.0.2", t0 + 10s)) << "another address is blocked too";
  EXPECT_FALSE(throttle.admit("10.0.0.1", t0 + 59s));
  EXPECT_TRUE(miss(throttle, "10.0.0.1", t0 + 60s)) << "the window is over";
  EXPECT_TRUE(miss(throttle, "10.0.0.1", t0 + 61s)) << "old misses counted in a new window";
}

TEST(GuessThrottle, GuessesBeingLookedUpCountAgainstTheLimit) {
  GuessThrottle throttle(3, 60s);
  auto t0 = GuessThrottle::Clock::time_point{} + 1h;
  // A burst at one instant: only as many as the limit get to look their code up.
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += throttle.admit("10.0.0.1", t0);
  EXPECT_EQ(admitted, 3);
  // A right code is no miss: its place is free again.
  throttle.settle("10.0.0.1", false, t0);
  EXPECT_TRUE(throttle.admit("10.0.0.1", t0));
  for (int i = 0; i < 3; ++i) throttle.settle("10.0.0.1", true, t0);
  EXPECT_FALSE(throttle.admit("10.0.0.1", t0 + 30s));
}

TEST(GuessThrottle, ForgetsExpiredAddresses) {
  GuessThrottle throttle(1, 60s);
  auto t0 = GuessThrottle::Clock::time_point{} + 1h;
  for (int i = 0; i < 5000; ++i) miss(throttle, "a" + std::to_string(i), t0 + i * 100ms);
  EXPECT_FALSE(throttle.admit("a4999", t0 + 500s));
  EXPECT_TRUE(throttle.admit("a0", t0 + 500s));
}

TEST(ThrottleKey, ByAddressForIPv4AndByPrefixForIPv6) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(throttleKey(make_address("192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(throttleKey(make_address("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(throttleKey(make_address("2001:db8:1:2:3:4:5:6")),
            throttleKey(make_address("2001:db8:1:2:ffff::1")));
  EXPECT_NE(throttleKey(make_address("2001:db8:1:2::1")), throttleKey(make_address("2001:db8:1:3::1")));
}

}  // namespace
}  // namespace qd::relay
