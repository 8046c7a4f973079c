#include "console/help_wait.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <vector>

namespace qd::console {
namespace {

// The wait ends at the first reading whose phase holds the code or has failed, and otherwise
// only once the deadline has passed; texts play no part, nor do the phases that end a session
// some other way (a later Start may still bring a code).
TEST(WaitForCode, EndsOnACodeOrAFailureElseAtTheDeadline) {
  using namespace std::chrono_literals;
  using P = HelpPhase;
  const HelpSnapshot connecting{"", "Connecting...", P::connecting};
  const HelpSnapshot code{"123456", "Give this code", P::waitingForTechnician};
  const HelpSnapshot joined{"123456", "Connected.", P::technicianJoined};
  const HelpSnapshot failed{"------", "Could not connect. Press Start again.", P::failed};
  const HelpSnapshot stopped{"------", "Stopped.", P::stopped};
  const HelpSnapshot lost{"------", "Connection to the relay was lost.", P::relayLost};
  const HelpSnapshot failureText{"------", "Could not connect. Press Start again.", P::connecting};
  struct {
    const char* what;
    std::vector<HelpSnapshot> readings;  // the last one repeats
    std::size_t endsAt;                  // which of `readings` is returned
    bool atDeadline;
  } cases[] = {
      {"code on the third reading", {connecting, connecting, code}, 2, false},
      {"code at once", {code}, 0, false},
      {"a technician already joined", {connecting, joined}, 1, false},
      {"failure", {connecting, failed, code}, 1, false},
      {"never anything", {connecting}, 0, true},
      {"stopped is waited through", {connecting, stopped}, 1, true},
      {"a lost relay is waited through", {lost}, 0, true},
      {"a failure's text in another phase", {failureText}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context ioc;
    std::size_t taken = 0;
    auto read = [&] {
      const std::size_t i = std::min(taken++, c.readings.size() - 1);
      return c.readings[i];
    };
    const auto start = std::chrono::steady_clock::now();
    const auto wait = 150ms;
    auto done =
        boost::asio::co_spawn(ioc, waitForCode(read, start + wait, 10ms), boost::asio::use_future);
    ioc.run();
    const HelpSnapshot got = done.get();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.phase, c.readings[c.endsAt].phase);
    EXPECT_EQ(got.status, c.readings[c.endsAt].status);
    EXPECT_EQ(got.code, c.readings[c.endsAt].code);
    if (c.atDeadline) {
      EXPECT_GE(elapsed, wait);
      EXPECT_GT(taken, c.readings.size()) << "no reading after the deadline";
    } else {
      EXPECT_EQ(taken, c.endsAt + 1) << "read on after the outcome";
      EXPECT_LT(elapsed, wait);
    }
  }
}

}  // namespace
}  // namespace qd::console
