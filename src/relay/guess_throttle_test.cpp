#include "relay/guess_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qd::relay {
namespace {

using namespace std::chrono_literals;
using Verdict = GuessThrottle::Verdict;

const auto kLive = [] { return true; };
const auto kDead = [] { return false; };

TEST(GuessThrottle, BlocksAfterTheLimitUntilTheWindowEnds) {
  GuessThrottle throttle(3, 60s);
  auto t0 = GuessThrottle::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(throttle.guess("10.0.0.1", kDead, t0 + i * 1s), Verdict::wrongCode);
  bool lookedUp = false;
  auto watched = [&] { return lookedUp = true; };
  EXPECT_EQ(throttle.guess("10.0.0.1", watched, t0 + 10s), Verdict::throttled);
  EXPECT_FALSE(lookedUp) << "a throttled guess looked its code up";
  EXPECT_EQ(throttle.guess("10.0.0.2", kDead, t0 + 10s), Verdict::wrongCode)
      << "another address is blocked too";
  EXPECT_EQ(throttle.guess("10.0.0.1", kLive, t0 + 59s), Verdict::throttled);
  EXPECT_EQ(throttle.guess("10.0.0.1", kDead, t0 + 60s), Verdict::wrongCode)
      << "the window is over";
  EXPECT_EQ(throttle.guess("10.0.0.1", kDead, t0 + 61s), Verdict::wrongCode)
      << "old misses counted in a new window";
}

TEST(GuessThrottle, LiveCodesAreNeverMisses) {
  GuessThrottle throttle(3, 60s);
  auto t0 = GuessThrottle::Clock::time_point{} + 1h;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(throttle.guess("10.0.0.1", kLive, t0), Verdict::found);
  for (int i = 0; i < 2; ++i) throttle.guess("10.0.0.1", kDead, t0);
  EXPECT_EQ(throttle.guess("10.0.0.1", kLive, t0), Verdict::found) << "two misses of three";
}

// Guesses from many threads at once, as from many connections of one address: every live code
// is found and exactly the limit of wrong codes is looked up.
TEST(GuessThrottle, ABurstOfGuessesAtOnceKeepsTheLimitExactly) {
  GuessThrottle throttle(10, 60s);
  std::atomic<int> found{0}, wrong{0}, throttled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool live = (i + t) % 2 == 0;
        switch (throttle.guess("10.0.0.1", live ? kLive : kDead)) {
          case Verdict::found:
            ++found;
            break;
          case Verdict::wrongCode:
            ++wrong;
            break;
          case Verdict::throttled:
            ++throttled;
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 10);
  EXPECT_EQ(found + throttled, 1600 - 10);
  EXPECT_GT(throttled, 0);
}

TEST(GuessThrottle, ForgetsExpiredAddresses) {
  GuessThrottle throttle(1, 60s);
  auto t0 = GuessThrottle::Clock::time_point{} + 1h;
  for (int i = 0; i < 5000; ++i) throttle.guess("a" + std::to_string(i), kDead, t0 + i * 100ms);
  EXPECT_EQ(throttle.guess("a4999", kDead, t0 + 500s), Verdict::throttled);
  EXPECT_EQ(throttle.guess("a0", kDead, t0 + 500s), Verdict::wrongCode);
}

TEST(ThrottleKey, ByAddressForIPv4AndByPrefixForIPv6) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(throttleKey(make_address("192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(throttleKey(make_address("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(throttleKey(make_address("2001:db8:1:2:3:4:5:6")),
            throttleKey(make_address("2001:db8:1:2:ffff::1")));
  EXPECT_NE(throttleKey(make_address("2001:db8:1:2::1")),
            throttleKey(make_address("2001:db8:1:3::1")));
}

}  // namespace
}  // namespace qd::relay
