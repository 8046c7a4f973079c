// The completion token that the coroutines use: `co_await op(..., tuple)` gives the error code
// and the results as a tuple, so failures are values to test rather than exceptions.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qd::net {

inline constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace qd::net
