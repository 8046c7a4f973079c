// One WebSocket connection of the relay after the upgrade: the socket, the frames read from it
// (FrameReader), its ordered outbox and its deadlines. The connection's task is its only reader;
// a writer coroutine drains the outbox, several queued messages per system call, so writes from
// any task come out whole and in the order they were enqueued.
#pragma once

#include "net/deadline.h"
#include "relay/frame_reader.h"
#include "relay/peer.h"
#include "relay/relay.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace qd::relay {

class Connection final : public Peer, public std::enable_shared_from_this<Connection> {
 public:
  struct Message {
    bool binary = false;
    std::span<const std::uint8_t> bytes;
  };

  // The socket's executor must be a strand: every member below except enqueue() runs on it.
  Connection(boost::asio::ip::tcp::socket socket, const RelayOptions& options);
  Connection(boost::asio::ip::tcp::socket socket, const RelayOptions& options, FrameReader reader);

  Connection* connection() noexcept override { return this; }
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  // Starts the writer and the read deadline of the hello. Call once, after the upgrade.
  void start();

  void enqueue(Outgoing message) override;

  // For a sender on this connection's strand: when nothing is queued or being written here,
  // writes `messages` at once, as far as the socket takes them, and queues the rest, the last
  // of which then signals its `done` (`queued`: the caller waits for it). `written`: all went
  // out, or the connection failed and closed. `refused`: nothing was done; the caller
  // enqueues them as usual.
  enum class Handed { written, queued, refused };
  Handed writeNow(std::vector<Outgoing>& messages);

  // Enqueues a text message the relay writes itself and waits until it is written.
  boost::asio::awaitable<boost::system::error_code> write(std::string message);

  // The most messages that one read() returns: a peer's outbox holds them all at once.
  static constexpr std::size_t kMaxReadBatch = 64;

  // Waits for at least one whole message and returns, in `out`, the messages that the bytes
  // read so far hold (at most `limit`, and at most kMaxReadBatch). They stay valid until the
  // next read. Pings are answered with pongs. A close frame from the client, or a frame that
  // breaks the protocol, starts the closing handshake (our close frame is queued; the
  // connection ends once it is written) and gives an error, after any messages before it.
  boost::asio::awaitable<boost::system::error_code> read(
      std::vector<Message>& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

  // read() in two steps, for a caller that reads in a loop of its own and so saves a coroutine
  // call per message: take() returns at once, with messages in `out` (`messages`), with `ec`
  // set (`failed`), or with nothing yet (`wait`): the caller then awaits readable() and takes
  // again.
  enum class Take { messages, wait, failed };
  Take take(std::vector<Message>& out, std::size_t limit, boost::system::error_code& ec);
  boost::asio::awaitable<std::tuple<boost::system::error_code>> readable();
  // The same wait, for a caller on completion handlers: `handler(error_code)` runs on this
  // connection's executor.
  template <class Handler>
  void waitReadable(Handler&& handler) {
    socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
  }

  // Hands the socket, with the bytes read and not yet taken, to a new connection on `strand`
  // (not started) and leaves this one closed without closing the socket. Only before anything
  // has been written or queued: null otherwise.
  std::shared_ptr<Connection> moveTo(boost::asio::any_io_executor strand);

  void setReadDeadline(net::Deadline::Clock::duration d) { readDeadline_->expiresAfter(d); }
  void clearReadDeadline() { readDeadline_->clear(); }

  // Ends the connection: queued messages complete with an error, the TCP connection is closed
  // without a close frame, unless a closing handshake is under way, which ends it itself.
  // Idempotent. On the strand.
  void close();

 private:
  boost::asio::awaitable<void> writeLoop();
  // The frames of `messages` as buffers (headers in headers_), less what was already written.
  void frameBuffers(const std::vector<Outgoing>& messages, std::vector<boost::asio::const_buffer>& out);
  boost::asio::awaitable<void> finishClosingHandshake();
  void answerPing(std::span<const std::uint8_t> payload);
  void startClosingHandshake(std::uint16_t code);  // code 0: a close frame with no status
  void closeNow();
  void closeFromAnyThread();

  const RelayOptions& options_;
  boost::asio::ip::tcp::socket socket_;
  FrameReader reader_;
  bool socketDrained_ = false;  // the last read found the socket empty, or emptied it: wait
  std::vector<std::array<std::uint8_t, kMaxServerHeaderBytes>> headers_;  // for frameBuffers
  std::vector<boost::asio::const_buffer> directBuffers_;                  // for writeNow
  std::shared_ptr<net::Deadline> readDeadline_;
  std::shared_ptr<net::Deadline> writeDeadline_;
  boost::asio::steady_timer wake_;  // cancelled to wake the idle writer

  std::mutex outMu_;
  std::deque<Outgoing> queue_;  // guarded by outMu_
  bool writerIdle_ = false;     // guarded by outMu_
  bool writing_ = false;        // guarded by outMu_
  bool closing_ = false;        // guarded by outMu_: our close frame is queued, nothing after it
  bool closed_ = false;         // guarded by outMu_
};

}  // namespace qd::relay
