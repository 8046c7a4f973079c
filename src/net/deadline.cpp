#include "net/deadline.h"

namespace qd::net {

Deadline::Deadline(boost::asio::any_io_executor ex, std::function<void()> onExpiry)
    : timer_(std::move(ex)), onExpiry_(std::move(onExpiry)) {}

void Deadline::expiresAt(Clock::time_point t) {
  deadline_ = t;
  if (stopped_) return;
  // A later deadline keeps the armed timer: when it fires it re-arms for the stored time.
  if (!armed_ || t < armedAt_) arm(t);
}

void Deadline::stop() {
  stopped_ = true;
  ++generation_;
  timer_.cancel();
}

void Deadline::arm(Clock::time_point t) {
  armed_ = true;
  armedAt_ = t;
  unsigned generation = ++generation_;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code) {
    if (generation != self->generation_ || self->stopped_) return;
    self->armed_ = false;
    if (self->deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= self->deadline_) {
      self->deadline_ = Clock::time_point::max();  // passed: none until set again
      self->onExpiry_();
    } else {
      self->arm(self->deadline_);
    }
  });
}

}  // namespace qd::net
