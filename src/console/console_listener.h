// Where the console listens: the loopback address on its preferred port, else on a port that
// the system picks, so that a second copy of the program still gets a console.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace qd::console {

// Opens `acceptor` listening on 127.0.0.1:`preferredPort`, or on 127.0.0.1 with a port of the
// system's choosing when that one cannot be had (another program, or another copy of this one,
// listens on it). The error of the second attempt when neither works.
boost::system::error_code listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor,
                                           std::uint16_t preferredPort);

}  // namespace qd::console
