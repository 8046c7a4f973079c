// One WebSocket connection of the relay: the stream, its ordered outbox and its deadlines.
// The connection's task is its only reader; a writer coroutine drains the outbox, so writes
// from any task come out whole and in the order they were enqueued.
#pragma once

#include "net/deadline.h"
#include "relay/peer.h"
#include "relay/relay.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <mutex>

namespace qd::relay {

class Connection final : public Peer, public std::enable_shared_from_this<Connection> {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  // The socket's executor must be a strand: every member below except enqueue() runs on it.
  Connection(boost::asio::ip::tcp::socket socket, const RelayOptions& options);

  Stream& stream() { return ws_; }

  // Starts the writer and the read deadline of the hello. Call once, after the upgrade.
  void start();

  void enqueue(Outgoing message) override;

  // Enqueues a text message the relay writes itself and waits until it is written.
  boost::asio::awaitable<boost::system::error_code> write(std::string message);

  void setReadDeadline(net::Deadline::Clock::duration d) { readDeadline_->expiresAfter(d); }
  void clearReadDeadline() { readDeadline_->clear(); }

  // Ends the connection: queued messages complete with an error, the TCP connection is
  // closed without a close frame. Idempotent. On the strand.
  void close();

 private:
  boost::asio::awaitable<void> writeLoop();
  void closeFromAnyThread();

  const RelayOptions& options_;
  Stream ws_;
  std::shared_ptr<net::Deadline> readDeadline_;
  std::shared_ptr<net::Deadline> writeDeadline_;
  boost::asio::steady_timer wake_;  // cancelled to wake the idle writer

  std::mutex outMu_;
  std::deque<Outgoing> queue_;  // guarded by outMu_
  bool writerIdle_ = false;     // guarded by outMu_
  bool closed_ = false;         // guarded by outMu_
};

}  // namespace qd::relay
