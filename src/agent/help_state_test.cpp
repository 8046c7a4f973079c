#include "agent/help_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qd::agent {
namespace {

namespace asio = boost::asio;

TEST(HelpState, StartsEmptyAndKeepsCodeOnStatusChanges) {
  EXPECT_EQ(current.currentCode(), "");
  auto v = current.view();
  EXPECT_FALSE(v.running);
  EXPECT_EQ(v.status, "");
  EXPECT_EQ(current.width, 0);
  EXPECT_EQ(current.height, 0);

  helpState s;
  s.set("------", "Could not connect. Press Start again.");
  EXPECT_EQ(s.currentCode(), "------");
  s.set("123456", "first");
  s.setStatus("second");
  EXPECT_EQ(s.currentCode(), "123456");
  EXPECT_EQ(s.view().status, "second");
  // The status-only setter never writes back an older code.
  s.set("------", "Stopped.");
  s.setStatus("Receiving file a.txt");
  EXPECT_EQ(s.currentCode(), "------");
}

TEST(StopSignal, ClosesOnceAndWakesEveryWaiter) {
  StopSignal stop;
  int early = 0, late = 0;
  stop.onClose([&] { ++early; });
  EXPECT_FALSE(stop.closed());
  EXPECT_TRUE(stop.close());
  EXPECT_FALSE(stop.close());
  EXPECT_TRUE(stop.closed());
  stop.onClose([&] { ++late; });
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1);
}

// Holders of the lock never overlap, even with suspensions inside, across threads.
TEST(AsyncMutex, OneHolderAtATimeAcrossSuspensions) {
  asio::io_context ioc;
  AsyncMutex m;
  std::atomic<int> inside{0}, maxInside{0}, done{0};
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      co_await m.lock();
      AsyncMutex::Guard g(m);
      int now = ++inside;
      int seen = maxInside.load();
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
      }
      co_await asio::post(ioc, asio::use_awaitable);  // hold the lock across a suspension
      --inside;
    }
    ++done;
  };
  for (int i = 0; i < 4; ++i) asio::co_spawn(ioc, task(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 4);
  EXPECT_EQ(maxInside, 1);
}

}  // namespace
}  // namespace qd::agent
