// The frame loop's ticker: a fixed grid of ticks (start + period, + 2 × period, ...) where at
// most one tick waits while a frame is being made, and every further tick that falls due in
// that time is dropped rather than queued, so a slow frame delays the next one instead of
// piling frames up behind it.
#pragma once

#include <chrono>

namespace qd::agent {

class FrameTicker {
 public:
  using Clock = std::chrono::steady_clock;

  FrameTicker(Clock::time_point start, Clock::duration period)
      : next_(start + period), period_(period) {}

  // Takes the next tick and returns when it is due: a time after `now` to wait for, or `now`
  // itself when a tick fell due while the caller was busy (that tick is taken at once; the
  // ones after it that also fell due are dropped, and the grid goes on after `now`).
  Clock::time_point take(Clock::time_point now) {
    if (now < next_) {
      auto due = next_;
      next_ += period_;
      return due;
    }
    while (next_ <= now) next_ += period_;
    return now;
  }

  Clock::duration period() const { return period_; }

  // Takes the first tick after `now` and drops every one that fell due before it: for a loop
  // that slept through ticks (a still screen) and goes on with the grid's next one, so that a
  // change seen while it slept goes out at the tick after it, as when every tick looks.
  Clock::time_point takeAfter(Clock::time_point now) {
    while (next_ <= now) next_ += period_;
    return take(now);
  }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

}  // namespace qd::agent
