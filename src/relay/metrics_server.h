// The operator's listener, apart from the relay's own port: GET /metrics (the figures, in the
// Prometheus text format) and GET /healthz (200 "ok" while the relay can serve, 503 otherwise),
// for a monitoring system and a load balancer's health checks. Nothing else is served.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <string>

namespace qd::relay {

class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
 public:
  struct Pages {
    std::function<std::string()> metrics;  // the body of /metrics, made for each request
    std::function<bool()> healthy;         // the answer of /healthz
  };

  // Binds `addr` (as the relay's --listen takes it). Null with `ec` set when that fails.
  // Connections are served on `ex`, which one thread runs.
  static std::shared_ptr<MetricsServer> listen(boost::asio::any_io_executor ex,
                                               const std::string& addr, Pages pages,
                                               boost::system::error_code& ec);

  boost::asio::ip::tcp::endpoint localEndpoint() const;

  // Serves until accepting fails for good or close() is called; returns that failure.
  boost::asio::awaitable<boost::system::error_code> serve();
  void close();

 private:
  MetricsServer(boost::asio::ip::tcp::acceptor acceptor, Pages pages);
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  const Pages pages_;
};

}  // namespace qd::relay
