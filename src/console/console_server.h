// The local console: an HTTP server on the loopback address through which the browser page
// drives the customer agent. Routes: "/api/help", "/api/status", "/api/stop", "/api/send-file";
// every file embedded under web/ by its path ("/logo.png", "/app/main.js", ...); and the page
// at "/" and at every path no other route names.
#pragma once

#include "console/console_backend.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qd::console {

struct ConsoleOptions {
  std::uint16_t preferredPort = 8770;  // else a port the system picks
  std::chrono::steady_clock::duration helpWait = std::chrono::seconds(4);
};

class ConsoleState;

class ConsoleServer {
 public:
  // Binds 127.0.0.1 on the preferred port, else on a port the system picks. Null when
  // neither can be bound. `backend` must outlive the server.
  static std::shared_ptr<ConsoleServer> listen(boost::asio::any_io_executor ex,
                                               ConsoleBackend& backend,
                                               ConsoleOptions options = {});
  ~ConsoleServer();

  // "http://127.0.0.1:PORT".
  std::string url() const;
  std::uint16_t port() const;

  // Serves each connection on a task of its own until accepting fails for good.
  boost::asio::awaitable<boost::system::error_code> serve();

 private:
  ConsoleServer(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<ConsoleState> state);
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<ConsoleState> state_;
};

}  // namespace qd::console
