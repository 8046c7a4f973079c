// quarnell-relay's process: one event loop per core, each run by one thread, the listener on
// the main thread, SIGINT and SIGTERM, and the hand-back of freed memory to the system.
#pragma once

#include "relay/relay.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qd::relay {

class RelayService {
 public:
  // Listens on `addr` (see parseListenAddress). Null with `ec` set when that fails.
  static std::unique_ptr<RelayService> listen(const std::string& addr,
                                              boost::system::error_code& ec);

  boost::asio::ip::tcp::endpoint endpoint() const { return server_->localEndpoint(); }

  // Serves until SIGINT or SIGTERM, or until accepting fails (reported on standard error);
  // returns the process's exit status. Once only. Connections left open then belong to several
  // loops and refer to one another, so the service is not taken apart: the process ends.
  int run();

 private:
  RelayService() = default;
  void watchMemory();
  void stopAll();

  // The loops that serve connections, and the main thread's own, which accepts them.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  boost::asio::io_context accepting_{1};
  std::shared_ptr<RelayServer> server_;
  std::unique_ptr<boost::asio::steady_timer> trimTimer_;
  std::size_t peakConnections_ = 0;
  std::uint64_t releasedAtTrim_ = 0;
};

}  // namespace qd::relay
