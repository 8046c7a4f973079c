// Opening a listening TCP socket the same way everywhere: a port that another socket listens on
// is refused, so a second copy of a server falls back or fails instead of sharing the port.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qd::net {

// Opens `acceptor`, binds it to `endpoint` and listens. On POSIX the address may be reused
// right after an earlier listener closed (SO_REUSEADDR, which never lets two sockets listen on
// one port there); on Windows, where SO_REUSEADDR would let a second socket take a port that
// another listens on, the port is bound exclusively (SO_EXCLUSIVEADDRUSE) instead.
boost::system::error_code openListener(boost::asio::ip::tcp::acceptor& acceptor,
                                       const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qd::net
