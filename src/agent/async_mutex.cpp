#include "agent/async_mutex.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

namespace qd::agent {

namespace asio = boost::asio;

asio::awaitable<void> AsyncMutex::lock() {
  {
    std::lock_guard lock(mu_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        std::unique_lock lock(mu_);
        if (!locked_) {
          // Freed between the test above and this point.
          locked_ = true;
          lock.unlock();
          asio::post(executor, std::move(handler));
          return;
        }
        waiters_.push_back({std::move(executor), std::move(handler)});
      },
      asio::use_awaitable);
}

void AsyncMutex::unlock() {
  std::optional<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the waiter; locked_ stays true.
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  asio::post(next->executor, [resume = std::move(next->resume)]() mutable { std::move(resume)(); });
}

}  // namespace qd::agent
