#include "console/console_listener.h"

#include "net/listener.h"

namespace qd::console {

boost::system::error_code listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor,
                                           std::uint16_t preferredPort) {
  const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
  boost::system::error_code ec = net::openListener(acceptor, {loopback, preferredPort});
  if (ec && preferredPort != 0) ec = net::openListener(acceptor, {loopback, 0});
  return ec;
}

}  // namespace qd::console
