#include "net/accept_loop.h"

#include "net/tuple_token.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace qd::net {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> acceptLoop(
    asio::ip::tcp::acceptor& acceptor, std::function<asio::any_io_executor()> executorFor,
    std::function<void(asio::ip::tcp::socket)> accepted,
    std::function<void(boost::system::error_code)> paused) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(executorFor(), tuple);
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
      // Out of file descriptors or memory for a moment: wait, then accept again.
      if (paused) paused(ec);
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(tuple);
      continue;
    }
    if (ec) co_return ec;
    accepted(std::move(socket));
  }
}

}  // namespace qd::net
