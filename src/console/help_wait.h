// Waiting for the outcome of a help session just started: the console's help route and the
// start-up announcement both start a session and then wait, for a while, for its code.
#pragma once

#include "console/console_backend.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace qd::console {

// Reads `snapshot` at once and again every `step` until a reading shows a phase that holds the
// code or HelpPhase::failed, or one is taken once `deadline` has passed, and returns that
// reading. Any other phase (stopped, the relay lost) is waited through. Resumes on the caller's
// executor; `snapshot` runs there and must not block.
boost::asio::awaitable<HelpSnapshot> waitForCode(std::function<HelpSnapshot()> snapshot,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::steady_clock::duration step);

}  // namespace qd::console
