#include "console/lan_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace qd::console {

std::string lanAddress() {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::udp::socket socket(ioc);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  // A documentation address (TEST-NET-1): connecting only picks the outgoing interface.
  if (!ec) socket.connect({asio::ip::make_address_v4("192.0.2.1"), 80}, ec);
  if (ec) return "ws://127.0.0.1:8765";
  auto local = socket.local_endpoint(ec);
  if (ec) return "ws://127.0.0.1:8765";
  return "ws://" + local.address().to_string() + ":8765";
}

}  // namespace qd::console
