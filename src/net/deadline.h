// A deadline that can be moved cheaply on every read or write: moving it only stores a time,
// and the one timer behind it is re-armed when it fires early. Used for read and write bounds
// on long-lived connections, where arming a timer per message would cost a system call each.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace qd::net {

class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  using Clock = std::chrono::steady_clock;

  // `onExpiry` runs on `ex` when a deadline passes, once for each deadline set; a passed
  // deadline may be set again. Make with std::make_shared.
  Deadline(boost::asio::any_io_executor ex, std::function<void()> onExpiry);

  // All members are called on the executor given above (the connection's strand).
  void expiresAfter(Clock::duration d) { expiresAt(Clock::now() + d); }
  void expiresAt(Clock::time_point t);
  void clear() { deadline_ = Clock::time_point::max(); }  // no deadline until set again
  void stop();                                            // for good; onExpiry never runs

 private:
  void arm(Clock::time_point t);

  boost::asio::steady_timer timer_;
  std::function<void()> onExpiry_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedAt_ = Clock::time_point::max();
  bool armed_ = false;
  bool stopped_ = false;
  unsigned generation_ = 0;
};

}  // namespace qd::net
