// The accept loop that the relay and the console share: accepts connections until accepting
// fails for good, waiting out the failures that pass.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>

namespace qd::net {

// Accepts on `acceptor` until accepting fails for good (the acceptor closed included) and
// returns that failure. Before each accept, `executorFor` names the executor that the next
// socket is to use; each accepted socket goes to `accepted`, on the loop's own executor.
// Running out of file descriptors, buffers or memory, and a connection aborted before it was
// accepted, pass: the loop waits 50 ms and accepts again (asking for an executor again), and
// tells `paused`, when given, of each such wait and its cause.
boost::asio::awaitable<boost::system::error_code> acceptLoop(
    boost::asio::ip::tcp::acceptor& acceptor,
    std::function<boost::asio::any_io_executor()> executorFor,
    std::function<void(boost::asio::ip::tcp::socket)> accepted,
    std::function<void(boost::system::error_code)> paused = {});

}  // namespace qd::net
