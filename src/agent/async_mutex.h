// A lock for coroutines: waiting for it suspends the task instead of blocking its thread, so
// it may be held across a co_await (for instance for the whole of one message write).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <mutex>

namespace qd::agent {

// Waiters are served in arrival order; each resumes on its own executor. Thread-safe.
// Every lock() that completed must be paired with exactly one unlock(); AsyncMutex::Guard
// does that on every way out. Destroying the mutex with waiters still queued drops them.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes once the caller holds the lock.
  boost::asio::awaitable<void> lock();
  // Hands the lock to the longest waiter, or frees it.
  void unlock();

  // Unlocks at scope exit.
  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { m_->unlock(); }

   private:
    AsyncMutex* m_;
  };

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;  // where the waiter resumes
    boost::asio::any_completion_handler<void()> resume;
  };

  std::mutex mu_;
  bool locked_ = false;          // guarded by mu_
  std::deque<Waiter> waiters_;  // guarded by mu_
};

}  // namespace qd::agent
