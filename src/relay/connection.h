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
#include <optional>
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

  // The socket's executor must be a strand (or a loop run by one thread): every member below
  // except enqueue() runs on it. A connection is the server's end of a client's connection,
  // unless it `writesAs` a client: the relay's end of a hop to another node of its cluster,
  // whose `reader` then reads a server's frames.
  Connection(boost::asio::ip::tcp::socket socket, const RelayOptions& options);
  Connection(boost::asio::ip::tcp::socket socket, const RelayOptions& options, FrameReader reader,
             FrameSender writesAs = FrameSender::server);

  boost::asio::any_io_executor executor() const override { return executor_; }

  // The client's address (the proxy's word for it, behind a trusted proxy). Set before start().
  void setAddress(std::string address) { address_ = std::move(address); }
  std::string_view address() const override { return address_; }

  // What ended the connection, when the relay ended it for a reason the operator counts.
  enum class Ending : std::uint8_t { none, messageTooBig, deadline };
  Ending ending() const { return ending_; }

  // Starts the writer and the read deadline of the hello. Call once, after the upgrade.
  void start();

  void enqueue(Outgoing message) override;
  // When nothing is queued or being written, `messages` are written at once, as far as the
  // socket takes them, with no turn of the event loop; the rest are queued.
  bool send(std::vector<Outgoing>& messages) override;

  // Enqueues a text message the relay writes itself and waits until it is written.
  boost::asio::awaitable<boost::system::error_code> write(std::string message);

  // The most messages that one read returns: a peer's outbox holds them all at once.
  static constexpr std::size_t kMaxReadBatch = 64;

  // Waits for at least one whole message and returns, in `out`, the messages that the bytes
  // read so far hold (at most `limit`, and at most kMaxReadBatch). They stay valid until the
  // next read. Pings are answered with pongs. A close frame from the client, or a frame that
  // breaks the protocol, starts the closing handshake (our close frame is queued; the
  // connection ends once it is written) and gives an error, after any messages before it.
  boost::asio::awaitable<boost::system::error_code> read(
      std::vector<Message>& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

  // Hands the socket, with the bytes read and not yet taken, to a new connection on `strand`
  // (not started) and leaves this one closed without closing the socket. Only before anything
  // has been written or queued: null otherwise.
  std::shared_ptr<Connection> moveTo(boost::asio::any_io_executor strand);

  // A read deadline `d` from now, not renewed by reading.
  void setReadDeadline(net::Deadline::Clock::duration d) { readDeadline_->expiresAfter(d); }
  void clearReadDeadline();
  // From now on the connection is closed once `d` passes with no whole frame read from it.
  void setIdleTimeout(net::Deadline::Clock::duration d);

  // Ends the connection: queued messages complete with an error, the TCP connection is closed
  // without a close frame, unless a closing handshake is under way, which ends it itself.
  // Idempotent. On the strand.
  void close();

 private:
  friend class Forwarder;  // reads in a loop of its own, on completion handlers

  // read() in two steps, which saves a coroutine call per message: take() returns at once,
  // with messages in `out` (`messages`), with `ec` set (`failed`), or with nothing yet (`wait`):
  // the caller then waits with waitReadable() and takes again.
  enum class Take { messages, wait, failed };
  Take take(std::vector<Message>& out, std::size_t limit, boost::system::error_code& ec);
  Take takeFrames(std::vector<Message>& out, std::size_t limit, boost::system::error_code& ec);
  // `handler(error_code)` runs on this connection's executor once the socket is readable.
  template <class Handler>
  void waitReadable(Handler&& handler) {
    socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
  }

  boost::asio::awaitable<void> writeLoop();
  // The frames of `messages` as buffers (headers in headers_), less what was already written.
  void frameBuffers(const std::vector<Outgoing>& messages,
                    std::vector<boost::asio::const_buffer>& out);
  boost::asio::awaitable<void> finishClosingHandshake();
  void answerPing(std::span<const std::uint8_t> payload);
  void startClosingHandshake(std::uint16_t code);  // code 0: a close frame with no status
  void closeNow();
  void wakeWriter();

  const RelayOptions& options_;
  const FrameSender writesAs_;
  std::string address_;
  Ending ending_ = Ending::none;  // the first reason found; on the strand
  boost::asio::ip::tcp::socket socket_;
  const boost::asio::any_io_executor executor_;
  FrameReader reader_;
  bool socketDrained_ = false;  // the last read found the socket empty, or emptied it: wait
  std::optional<net::Deadline::Clock::duration> idleTimeout_;
  std::uint64_t framesSeen_ = 0;  // reader_.frames() when the idle deadline was last renewed
  std::vector<std::array<std::uint8_t, kMaxFrameHeaderBytes>> headers_;  // for frameBuffers
  std::vector<boost::asio::const_buffer> directBuffers_;                 // for send
  std::shared_ptr<net::Deadline> readDeadline_;
  std::shared_ptr<net::Deadline> writeDeadline_;
  boost::asio::steady_timer wake_;  // cancelled to wake the idle writer
  // A connection that waits with a large read buffer gives it back once it has waited a while
  // (options_.releaseIdleBufferAfter): at once would cost a new large buffer for every large
  // message of a steady stream.
  std::shared_ptr<net::Deadline> releaseBuffer_;
  bool handedOut_ = false;  // the last take() returned messages that may still be in use

  // Whether the connection takes messages: until our close frame is queued (closing), or it
  // has ended (closed).
  enum class Lifecycle { open, closing, closed };
  std::mutex outMu_;
  std::deque<Outgoing> queue_;             // guarded by outMu_
  Lifecycle lifecycle_ = Lifecycle::open;  // guarded by outMu_
  bool writerAsleep_ = false;              // guarded by outMu_: the writer waits on wake_
  bool writing_ = false;                   // guarded by outMu_: a write is on the socket
};

}  // namespace qd::relay
