#include "agent/frame_ticker.h"

#include <gtest/gtest.h>

namespace qd::agent {
namespace {

using namespace std::chrono_literals;

// Each step: the time the loop asks for its next tick, and when that tick is due (in ms from
// the start). Frames take 50 ms except where the asking time says otherwise.
TEST(FrameTicker, HoldsOneLateTickAndDropsTheRest) {
  const FrameTicker::Clock::time_point t0{};
  FrameTicker ticker(t0, 200ms);
  struct Step {
    int askAt, dueAt;
  } steps[] = {
      {0, 200},      // first tick one period after the start
      {250, 400},    // on time: wait for the grid
      {650, 650},    // a slow frame: the tick of 600 was held, taken at once
      {700, 800},    // back on the grid
      {1450, 1450},  // 1000, 1200 and 1400 fell due: one is taken now, two are dropped
      {1500, 1600},  // the grid goes on after the late one
      {1600, 1800},  // the tick of 1600 was this frame's own: wait for the next
      {2000, 2000},  // asking exactly when a tick falls due takes it at once
      {2050, 2200},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.askAt);
    auto due = ticker.take(t0 + std::chrono::milliseconds(s.askAt));
    EXPECT_EQ(due - t0, std::chrono::milliseconds(s.dueAt));
  }
}

TEST(FrameTicker, AfterASleepTheNextTickOfTheGrid) {
  const FrameTicker::Clock::time_point t0{};
  FrameTicker ticker(t0, 200ms);
  struct Step {
    int askAt, dueAt;
  } steps[] = {
      {50, 200},     // as take when no tick was missed
      {1130, 1200},  // slept through 400..1000: the grid's next tick, none held
      {1200, 1400},  // exactly on a tick: it counts as fallen due, the next one is taken
      {1450, 1600},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.askAt);
    auto due = ticker.takeAfter(t0 + std::chrono::milliseconds(s.askAt));
    EXPECT_EQ(due - t0, std::chrono::milliseconds(s.dueAt));
  }
}

}  // namespace
}  // namespace qd::agent
