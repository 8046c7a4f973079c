#include "agent/help_state.h"

#include <gtest/gtest.h>

namespace qd::agent {
namespace {

TEST(HelpState, StartsEmptyAndKeepsCodeOnStatusChanges) {
  EXPECT_EQ(current.currentCode(), "");
  auto v = current.view();
  EXPECT_FALSE(v.running);
  EXPECT_EQ(v.status, "");
  EXPECT_EQ(v.phase, HelpPhase::idle);
  EXPECT_EQ(current.width, 0);
  EXPECT_EQ(current.height, 0);

  helpState s;
  s.set(HelpPhase::failed, "------", "Could not connect. Press Start again.");
  EXPECT_EQ(s.currentCode(), "------");
  s.set(HelpPhase::waitingForTechnician, "123456", "first");
  s.setStatus("second");
  EXPECT_EQ(s.currentCode(), "123456");
  EXPECT_EQ(s.view().status, "second");
  EXPECT_EQ(s.view().phase, HelpPhase::waitingForTechnician);
  // The status-only setter never writes back an older code, nor an older phase.
  s.set(HelpPhase::stopped, "------", "Stopped.");
  s.setStatus("Receiving file a.txt");
  EXPECT_EQ(s.currentCode(), "------");
  EXPECT_EQ(s.view().phase, HelpPhase::stopped);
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

}  // namespace
}  // namespace qd::agent
