// quarnell-relay's process: one event loop per core, each run by one thread, the listener on
// the main thread with the operator's metrics listener beside it, the event log, SIGINT and
// SIGTERM, and the hand-back of freed memory to the system.
#pragma once

#include "cluster/redis_directory.h"
#include "relay/event_log.h"
#include "relay/metrics_server.h"
#include "relay/relay.h"
#include "relay/relay_command_line.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qd::relay {

class RelayService {
 public:
  // Listens where `options` say; a node of a cluster (options.redis) proves its hops with
  // `clusterKey`. Null with `error` set ("cannot listen on HOST:PORT: ...") when that fails or
  // an option's value is wrong.
  static std::unique_ptr<RelayService> start(const RelayCommandLine& options,
                                             std::string clusterKey, std::string& error);

  boost::asio::ip::tcp::endpoint endpoint() const { return server_->localEndpoint(); }
  std::optional<boost::asio::ip::tcp::endpoint> metricsEndpoint() const;

  // Serves until SIGINT or SIGTERM, or until accepting fails (logged); returns the process's
  // exit status. Once only. Connections left open then belong to several loops and refer to
  // one another, so the service is not taken apart: the process ends.
  int run();

 private:
  RelayService() = default;
  void watchMemory();
  void stopAll();
  // Runs `loop` until it is stopped, logging what its handlers throw.
  void runLoop(boost::asio::io_context& loop);

  // The loops that serve connections, and the main thread's own, which accepts them and
  // serves the metrics listener.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  boost::asio::io_context accepting_{1};
  std::shared_ptr<EventLog> log_;
  std::shared_ptr<RelayServer> server_;
  std::shared_ptr<MetricsServer> metrics_;
  std::shared_ptr<cluster::RedisDirectory> directory_;  // a node of a cluster
  EventLog::Fields clusterFields_;                      // for the start line
  std::unique_ptr<boost::asio::steady_timer> trimTimer_;
  std::size_t peakConnections_ = 0;
  std::uint64_t releasedAtTrim_ = 0;
  std::string stopCause_ = "signal";
};

}  // namespace qd::relay
