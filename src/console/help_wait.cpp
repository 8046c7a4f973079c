#include "console/help_wait.h"

#include "net/tuple_token.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace qd::console {

boost::asio::awaitable<HelpSnapshot> waitForCode(std::function<HelpSnapshot()> snapshot,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::steady_clock::duration step) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    HelpSnapshot reading = snapshot();
    if (holdsCode(reading.phase) || reading.phase == HelpPhase::failed ||
        std::chrono::steady_clock::now() >= deadline) {
      co_return reading;
    }
    pause.expires_after(step);
    co_await pause.async_wait(net::tuple);
  }
}

}  // namespace qd::console
