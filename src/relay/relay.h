// The session relay: a WebSocket server that pairs one customer and one technician by a
// six-digit code and forwards every message between them, unchanged and in order.
#pragma once

#include "net/address_ranges.h"
#include "relay/code.h"
#include "relay/directory.h"
#include "relay/relay_events.h"
#include "relay/relay_metrics.h"
#include "relay/room_table.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qd::relay {

struct RelayOptions {
  // A request must arrive whole within this time, so that a client that sends part of one
  // and stalls does not hold its socket for good.
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(20);
  std::chrono::steady_clock::duration helloTimeout = std::chrono::seconds(20);
  std::chrono::steady_clock::duration techReadTimeout = std::chrono::seconds(60);
  // A write that has not completed after this long ends its connection, so a peer that
  // stops reading cannot hold memory or the rooms lock.
  std::chrono::steady_clock::duration writeBound = std::chrono::seconds(30);
  std::size_t maxMessageBytes = 32'000'000;
  // A connection that has waited this long for its next message gives back a read buffer that
  // a large message made grow.
  std::chrono::steady_clock::duration releaseIdleBufferAfter = std::chrono::seconds(2);
  // Wrong technician codes allowed per source address and window.
  int maxCodeMisses = 10;
  std::chrono::steady_clock::duration codeMissWindow = std::chrono::minutes(1);
  RandomSource random = systemRandom;
  // Told of every room, technician, refusal and error, when set.
  std::shared_ptr<RelayEvents> events;
  // Connections from these addresses begin with a PROXY protocol header (v1 or v2), and the
  // client it names is the connection's client: for the throttle and the events. A connection
  // from one of them without a valid header is closed.
  net::AddressRanges trustedProxies;
  // Whether the relay counts the messages and bytes it forwards (RelayServer::figures): an
  // atomic add per batch read, done only for an operator who reads the figures.
  bool countForwarding = false;
  // A node of a cluster: codes are claimed and guesses judged in the directory, and a
  // technician whose room is on another node reaches it over a hop (hop_link.h). The hop key
  // proves the cluster's hops (hop_hello.h); without it, hop hellos are refused.
  std::shared_ptr<Directory> directory;
  std::string hopKey;
};

class RelayState;

class RelayServer {
 public:
  // Binds `addr` ("host:port"; port 0 picks a free port). On failure returns null and sets
  // `ec`. Connections are served on strands of `ex`, which may be run by many threads.
  static std::shared_ptr<RelayServer> listen(boost::asio::any_io_executor ex,
                                             const std::string& addr, RelayOptions options,
                                             boost::system::error_code& ec);
  ~RelayServer();

  boost::asio::ip::tcp::endpoint localEndpoint() const;

  // Connections accepted and not yet ended. Thread-safe.
  std::size_t openConnections() const;

  // The relay's figures now, for /metrics. Thread-safe.
  struct Figures {
    std::size_t customers = 0;     // connections that said they are a customer
    std::size_t techs = 0;         // connections that said they are a technician
    std::size_t unidentified = 0;  // connections before their hello
    RoomTable::Counts rooms;
    RelayMetrics::Totals totals;
    bool healthy = false;
    std::optional<bool> directoryUp;  // a node of a cluster: whether its directory is reachable
  };
  Figures figures() const;

  // Whether the relay accepts connections and can hand out codes: it is serving, its accept
  // loop has not had to wait for descriptors or memory in the last second, its code space is
  // far from full, and its cluster's directory, if any, is reachable. Thread-safe.
  bool healthy() const;

  // Accepts and serves connections until accepting fails for good or close() is called;
  // returns that failure.
  boost::asio::awaitable<boost::system::error_code> serve();

  // Stops accepting. Connections already served go on.
  void close();

  // Serves the connections accepted from now on over these executors in turn (by default, the
  // listening executor alone). Each may be run by any number of threads; a room's two
  // connections always end up on one strand of one of them. When `eachRunByOneThread`, each
  // executor is run by a single thread, which keeps a connection's work in order by itself:
  // the connections use the executor directly, with no strand between.
  void spreadOver(std::vector<boost::asio::any_io_executor> executors,
                  bool eachRunByOneThread = false);

 private:
  RelayServer(boost::asio::ip::tcp::acceptor acceptor, RelayOptions options);

  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<RelayState> state_;
  std::vector<boost::asio::any_io_executor> workers_;
  bool workersRunByOneThread_ = false;
};

// Listens on `addr` and serves until listening or serving fails; returns that failure.
// Callers run it on a task of their own.
boost::asio::awaitable<boost::system::error_code> startRelay(std::string addr,
                                                             RelayOptions options = {});

// "host:port" as an endpoint: an IPv4 address, an IPv6 address in brackets, or a host name,
// resolved to its first address; "" host or "0.0.0.0" means every IPv4 address.
boost::system::error_code parseListenAddress(const std::string& addr,
                                             boost::asio::ip::tcp::endpoint& out);

// An endpoint as a listen address is written: "127.0.0.1:8765", "[::1]:8765".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qd::relay
