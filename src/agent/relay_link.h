// The help session's WebSocket connection to the relay: dialling a "ws://" or "wss://"
// address (directly or through an HTTP proxy's CONNECT tunnel, within one time limit for the
// whole set-up), reading whole messages, writing whole messages with a time limit, and
// closing the network connection at once.
#pragma once

#include "agent/relay_url.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qd::agent {

using Duration = std::chrono::steady_clock::duration;

struct DialOptions {
  // Name lookup, connect, proxy tunnel, TLS and upgrade together.
  Duration setupLimit = std::chrono::seconds(45);
  // The largest message read; a longer one ends reading with a close frame of status 1009.
  std::size_t readLimit = 32'000'000;
  EnvLookup env = systemEnvironment();
};

// Every operation on the connection runs on its strand, the executor it was dialled on.
class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  virtual ~RelayLink() = default;

  const boost::asio::any_io_executor& executor() const { return strand_; }

  // Reads the next whole message into `payload`. Call on the strand, with at most one read
  // pending. No time limit. Fails once the connection is closed by either side.
  virtual boost::asio::awaitable<boost::system::error_code> read(std::string& payload,
                                                                 bool& binary) = 0;

  // Writes one whole message; may be awaited from any executor and by any number of callers at
  // once. Messages join the connection's write queue in the order their writes reach the strand
  // and are written one at a time in that order, whole, never interleaved; each caller resumes
  // on its own executor once its own message is written or has failed, with that result. `data`
  // must stay valid until the write completes. When `limit` passes before the message is written
  // (counted from the start of its own write, not from its wait in the queue) the connection is
  // closed and the write fails. After one failed write every later write fails with the same
  // error, those already queued included.
  boost::asio::awaitable<boost::system::error_code> write(bool binary, std::string_view data,
                                                          std::optional<Duration> limit);

  // Closes the network connection at once, without a closing handshake; pending and later
  // reads and writes fail. Any thread; idempotent.
  void close();

 protected:
  explicit RelayLink(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual boost::asio::awaitable<boost::system::error_code> writeOnStrand(
      bool binary, std::string_view data, std::optional<Duration> limit) = 0;
  virtual void closeOnStrand() = 0;

 private:
  struct PendingWrite {
    bool binary = false;
    std::string_view data;
    std::optional<Duration> limit;
    boost::asio::any_io_executor resumeOn;  // the writer's own executor
    boost::asio::any_completion_handler<void(boost::system::error_code)> done;
  };
  // Queues a write; on the strand.
  void enqueue(PendingWrite write);
  // Writes the queued messages in order until none is left; on the strand, one at a time.
  boost::asio::awaitable<void> drainWrites();

  boost::asio::any_io_executor strand_;
  std::deque<PendingWrite> writes_;  // strand only; the front one is being written
  bool writing_ = false;             // strand only; drainWrites runs
};

// Dials `url` as a WebSocket client on `strand` (which must be a strand; the returned
// connection lives on it): the RFC 6455 handshake with the URL's host and path, no extra
// request fields, no subprotocol or compression; "wss://" verifies the server's certificate
// against the system's trusted roots and its host name. On failure, including the set-up
// limit passing, returns the error and no connection. Must be awaited on `strand`.
boost::asio::awaitable<std::pair<boost::system::error_code, std::shared_ptr<RelayLink>>> dialRelay(
    boost::asio::any_io_executor strand, std::string url, DialOptions options);

// True when a TCP connection to `endpoint` succeeds within `limit`; it is closed at once.
boost::asio::awaitable<bool> probeListener(boost::asio::ip::tcp::endpoint endpoint, Duration limit);

}  // namespace qd::agent
