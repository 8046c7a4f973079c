#include "relay/guess_throttle.h"

#include <gtest/gtest.h>

namespace qd::relay {
namespace {

using namespace std::chrono_literals;

TEST(GuessThrottle, BlocksAfterTheLimitUntilTheWindowEnds) {
  GuessThrottle throttle(3, 60s);
  auto t0 = GuessThrottle::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + i * 1s));
    throttle.recordMiss("10.0.0.1", t0 + i * 1s);
  }
  EXPECT_TRUE(throttle.blocked("10.0.0.1", t0 + 10s));
  EXPECT_FALSE(throttle.blocked("10.0.0.2", t0 + 10s)) << "another address is blocked too";
  EXPECT_TRUE(throttle.blocked("10.0.0.1", t0 + 59s));
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 60s));
  throttle.recordMiss("10.0.0.1", t0 + 61s);
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 62s)) << "old misses counted in a new window";
}

TEST(GuessThrottle, ForgetsExpiredAddresses) {
  GuessThrottle throttle(1, 60s);
  auto t0 = GuessThrottle::Clock::time_point{} + 1h;
  for (int i = 0; i < 5000; ++i) throttle.recordMiss("a" + std::to_string(i), t0 + i * 100ms);
  EXPECT_TRUE(throttle.blocked("a4999", t0 + 500s));
  EXPECT_FALSE(throttle.blocked("a0", t0 + 500s));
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
