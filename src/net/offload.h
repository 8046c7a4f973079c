// Running a blocking call (libcurl, a message box, a child process) off the I/O threads: the
// awaiting task is suspended, not its thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace qd::net {

// Runs `call` on a thread of `pool` and resumes the caller on its own executor with the
// result. `call` must not throw.
template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call>> offload(boost::asio::thread_pool& pool,
                                                           Call call) {
  using R = std::invoke_result_t<Call>;
  co_return co_await boost::asio::co_spawn(
      pool, [call = std::move(call)]() mutable -> boost::asio::awaitable<R> { co_return call(); },
      boost::asio::use_awaitable);
}

}  // namespace qd::net
