#include "relay/connection.h"

#include "net/tuple_token.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>

namespace qd::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
using net::tuple;

// Past this many queued messages, a new pong replaces the last one queued instead of joining
// it: pings are the one thing a client can make the relay write without waiting for it.
constexpr std::size_t kPongsMergedPast = 128;
// Messages written by one gathered write (two buffers each: Asio passes at most 64 to a call).
constexpr std::size_t kMaxBatch = 32;

// asio::transfer_all hands the kernel at most 64 KiB per call; a large message goes in far
// fewer calls when the kernel may take as much as its socket buffer holds.
struct LargeWrites {
  std::size_t operator()(const error_code& ec, std::size_t) const { return ec ? 0 : 16u << 20; }
};
// Asio's writes keep a copy of the buffer sequence they are given: a view costs nothing to
// copy, where a vector would be copied onto the heap for every write.
std::span<const asio::const_buffer> asView(const std::vector<asio::const_buffer>& buffers) {
  return buffers;
}
// Removes the first `n` bytes from a sequence of buffers.
void dropFront(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  std::size_t whole = 0;
  while (whole < buffers.size() && n >= buffers[whole].size()) n -= buffers[whole++].size();
  buffers.erase(buffers.begin(), buffers.begin() + std::ptrdiff_t(whole));
  if (!buffers.empty()) buffers.front() += n;
}
}  // namespace

Outgoing Outgoing::text(std::string message, std::shared_ptr<WriteDone> done) {
  auto owned = std::make_shared<const std::string>(std::move(message));
  Outgoing out;
  out.bytes = asio::buffer(*owned);
  out.owned = std::move(owned);
  out.done = std::move(done);
  return out;
}

Connection::Connection(asio::ip::tcp::socket socket, const RelayOptions& options)
    : Connection(std::move(socket), options, FrameReader(options.maxMessageBytes)) {}

Connection::Connection(asio::ip::tcp::socket socket, const RelayOptions& options,
                       FrameReader reader, FrameSender writesAs)
    : options_(options),
      writesAs_(writesAs),
      socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      reader_(std::move(reader)),
      wake_(socket_.get_executor()) {
  wake_.expires_at(asio::steady_timer::time_point::max());
  // Reads and writes are tried at once and return "would block" instead of waiting; the
  // waits are asynchronous (see read() and writeLoop()).
  error_code ignored;
  socket_.non_blocking(true, ignored);
  auto closeSocket = [this] {
    if (ending_ == Ending::none) ending_ = Ending::deadline;
    error_code ignored;
    socket_.close(ignored);
  };
  // The deadlines are owned by this connection and stopped in closeNow() (and moveTo()), so
  // `this` outlives their callbacks.
  readDeadline_ = std::make_shared<net::Deadline>(socket_.get_executor(), closeSocket);
  writeDeadline_ = std::make_shared<net::Deadline>(socket_.get_executor(), closeSocket);
  releaseBuffer_ = std::make_shared<net::Deadline>(socket_.get_executor(), [this] {
    // Messages of the last take() may still be on their way to the peer: the next wait sets
    // the deadline again.
    if (!handedOut_) reader_.releaseLargeBuffer();
  });
}

void Connection::start() {
  readDeadline_->expiresAfter(options_.helloTimeout);
  asio::co_spawn(socket_.get_executor(), writeLoop(), asio::detached);
}

void Connection::enqueue(Outgoing message) {
  bool accepted = false, wake = false;
  {
    std::lock_guard lock(outMu_);
    if (lifecycle_ == Lifecycle::open) {
      if (message.opcode == Opcode::close) lifecycle_ = Lifecycle::closing;
      queue_.push_back(std::move(message));
      accepted = true;
      wake = std::exchange(writerAsleep_, false);
    }
  }
  if (!accepted) message.complete(asio::error::operation_aborted);
  if (wake) wakeWriter();
}

void Connection::wakeWriter() {
  asio::post(executor_, [self = shared_from_this()] { self->wake_.cancel(); });
}

std::shared_ptr<Connection> Connection::moveTo(asio::any_io_executor strand) {
  {
    std::lock_guard lock(outMu_);
    if (lifecycle_ != Lifecycle::open || writing_ || !queue_.empty()) return nullptr;
    lifecycle_ = Lifecycle::closed;  // the writer, idle, ends; nothing more is accepted here
  }
  readDeadline_->stop();
  writeDeadline_->stop();
  releaseBuffer_->stop();
  wake_.cancel();
  error_code ec;
  const auto protocol = socket_.local_endpoint(ec).protocol();
  asio::ip::tcp::socket moved(strand);
  if (!ec) {
    auto fd = socket_.release(ec);
    if (!ec) moved.assign(protocol, fd, ec);
  }
  if (ec) {
    socket_.close(ec);
    return nullptr;
  }
  auto next =
      std::make_shared<Connection>(std::move(moved), options_, std::move(reader_), writesAs_);
  next->setAddress(address_);
  return next;
}

asio::awaitable<error_code> Connection::write(std::string message) {
  auto done = std::make_shared<WriteDone>(socket_.get_executor(), 1);
  enqueue(Outgoing::text(std::move(message), done));
  auto [ec] = co_await done->async_receive(tuple);
  co_return ec;
}

asio::awaitable<error_code> Connection::read(std::vector<Message>& out, std::size_t limit) {
  for (;;) {
    error_code ec;
    Take took = take(out, limit, ec);
    if (took != Take::wait) co_return ec;
    auto [wec] = co_await socket_.async_wait(asio::socket_base::wait_read, tuple);
    if (wec) co_return wec;
  }
}

void Connection::clearReadDeadline() {
  idleTimeout_.reset();
  readDeadline_->clear();
}

void Connection::setIdleTimeout(net::Deadline::Clock::duration d) {
  idleTimeout_ = d;
  framesSeen_ = reader_.frames();
  readDeadline_->expiresAfter(d);
}

Connection::Take Connection::take(std::vector<Message>& out, std::size_t limit, error_code& ec) {
  const Take took = takeFrames(out, limit, ec);
  handedOut_ = took == Take::messages;
  if (idleTimeout_ && reader_.frames() != framesSeen_) {
    framesSeen_ = reader_.frames();
    readDeadline_->expiresAfter(*idleTimeout_);
  }
  if (took == Take::wait && reader_.holdsLargeBuffer()) {
    releaseBuffer_->expiresAfter(options_.releaseIdleBufferAfter);
  }
  return took;
}

Connection::Take Connection::takeFrames(std::vector<Message>& out, std::size_t limit,
                                        error_code& ec) {
  out.clear();
  limit = std::min(limit, kMaxReadBatch);
  for (;;) {
    while (out.size() < limit) {
      FrameReader::Event event = reader_.next();
      if (event.kind == FrameReader::Event::none) break;
      if (event.kind == FrameReader::Event::message) {
        out.push_back({event.binary, event.bytes});
        continue;
      }
      if (event.kind == FrameReader::Event::ping) {
        answerPing(event.bytes);
        continue;
      }
      // A close frame or a broken frame: the messages before it go first.
      if (!out.empty()) return Take::messages;
      if (event.code == kCloseTooBig && ending_ == Ending::none) ending_ = Ending::messageTooBig;
      startClosingHandshake(event.code);
      ec = event.kind == FrameReader::Event::close
               ? error_code(asio::error::eof)
               : error_code(
                     boost::system::errc::make_error_code(boost::system::errc::protocol_error));
      return Take::failed;
    }
    if (!out.empty()) return Take::messages;
    // Read at once while the socket may hold more; wait for it to become readable only once
    // a read has found it empty or emptied it. A relay that forwards a message as soon as it
    // arrives would otherwise pay for a read that finds nothing after nearly every message.
    // The caller reads once it has waited.
    if (socketDrained_) {
      socketDrained_ = false;
      return Take::wait;
    }
    std::span<std::uint8_t> space = reader_.prepare();
    std::size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      return Take::wait;
    }
    if (ec) return Take::failed;
    socketDrained_ = n < space.size();
    reader_.commit(n);
  }
}

void Connection::answerPing(std::span<const std::uint8_t> payload) {
  std::string bytes(payload.begin(), payload.end());
  {
    // Every ping gets its pong, unless pings come so much faster than pongs are written that
    // the outbox fills up: then the latest ping's pong stands for those not yet written, so a
    // flood of pings cannot fill the outbox.
    std::lock_guard lock(outMu_);
    if (queue_.size() >= kPongsMergedPast && queue_.back().opcode == Opcode::pong &&
        lifecycle_ == Lifecycle::open) {
      auto owned = std::make_shared<const std::string>(std::move(bytes));
      queue_.back().bytes = asio::buffer(*owned);
      queue_.back().owned = std::move(owned);
      return;
    }
  }
  Outgoing pong = Outgoing::text(std::move(bytes));
  pong.opcode = Opcode::pong;
  enqueue(std::move(pong));
}

void Connection::startClosingHandshake(std::uint16_t code) {
  std::string status;
  if (code) status = {char(code >> 8), char(code & 0xFF)};
  Outgoing frame = Outgoing::text(std::move(status));
  frame.opcode = Opcode::close;
  enqueue(std::move(frame));
}

asio::awaitable<void> Connection::writeLoop() {
  auto self = shared_from_this();
  std::vector<Outgoing> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lock(outMu_);
      if (queue_.empty()) {
        if (lifecycle_ == Lifecycle::closed) co_return;
        writerAsleep_ = true;
      }
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      writing_ = !batch.empty();
    }
    if (batch.empty()) {
      co_await wake_.async_wait(tuple);
      continue;
    }
    frameBuffers(batch, buffers);
    bool closeFrame = false;
    for (const Outgoing& m : batch) closeFrame = closeFrame || m.opcode == Opcode::close;
    // Most batches fit in the socket's buffer: written at once, with no wait. The rest, if
    // any, is written when the socket has room, within the write bound.
    error_code ec;
    std::size_t sent = asio::write(socket_, asView(buffers), LargeWrites{}, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      dropFront(buffers, sent);
      writeDeadline_->expiresAfter(options_.writeBound);
      auto [wec, n] = co_await asio::async_write(socket_, asView(buffers), LargeWrites{}, tuple);
      writeDeadline_->clear();
      ec = wec;
    }
    {
      std::lock_guard lock(outMu_);
      writing_ = false;
    }
    for (const Outgoing& m : batch) m.complete(ec);
    if (ec) {
      closeNow();
    } else if (closeFrame) {
      co_await finishClosingHandshake();
      co_return;
    }
  }
}

void Connection::frameBuffers(const std::vector<Outgoing>& messages,
                              std::vector<asio::const_buffer>& out) {
  out.clear();
  if (headers_.size() < messages.size()) headers_.resize(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Outgoing& m = messages[i];
    std::size_t n = writeFrameHeader(m.opcode, m.bytes.size(), writesAs_, headers_[i].data());
    asio::const_buffer header(headers_[i].data(), n);
    asio::const_buffer payload = m.bytes;
    // A frame that writeNow() left half-written goes on where it stopped.
    std::size_t skip = m.written;
    std::size_t fromHeader = std::min(skip, header.size());
    header += fromHeader;
    payload += skip - fromHeader;
    if (header.size()) out.push_back(header);
    if (payload.size()) out.push_back(payload);
  }
}

bool Connection::send(std::vector<Outgoing>& messages) {
  bool wake = false, direct = false;
  {
    std::lock_guard lock(outMu_);
    if (lifecycle_ != Lifecycle::open) return true;  // dropped, as the connection has ended
    if (writing_ || !queue_.empty()) {
      // The writer has work: these go behind it.
      for (auto& m : messages) queue_.push_back(std::move(m));
      wake = std::exchange(writerAsleep_, false);
    } else {
      writing_ = direct = true;  // the writer leaves the socket to us meanwhile
    }
  }
  if (!direct) {
    if (wake) wakeWriter();
    return false;
  }
  frameBuffers(messages, directBuffers_);
  error_code ec;
  std::size_t sent = asio::write(socket_, asView(directBuffers_), LargeWrites{}, ec);
  const bool wouldBlock = ec == asio::error::would_block || ec == asio::error::try_again;
  if (ec && !wouldBlock) {
    {
      std::lock_guard lock(outMu_);
      writing_ = false;
    }
    closeNow();
    return true;
  }
  // Skip the frames that went out whole; the first of the rest may have gone out in part.
  std::size_t first = 0;
  for (; first < messages.size(); ++first) {
    std::uint8_t header[kMaxFrameHeaderBytes];
    const std::size_t frame =
        writeFrameHeader(messages[first].opcode, messages[first].bytes.size(), writesAs_, header) +
        messages[first].bytes.size();
    if (sent < frame) break;
    sent -= frame;
  }
  {
    std::lock_guard lock(outMu_);
    writing_ = false;
    if (first < messages.size()) {
      messages[first].written = sent;
      // Ahead of anything enqueued meanwhile: these were handed over first.
      queue_.insert(queue_.begin(),
                    std::make_move_iterator(messages.begin() + std::ptrdiff_t(first)),
                    std::make_move_iterator(messages.end()));
    }
    // The rest, or notices enqueued while the socket was ours, are the writer's.
    if (!queue_.empty()) wake = std::exchange(writerAsleep_, false);
  }
  if (wake) wakeWriter();
  return first == messages.size();
}

asio::awaitable<void> Connection::finishClosingHandshake() {
  // Our close frame is out. Sending nothing more, wait for the client to end the connection
  // (reading and dropping what it still sends), so that closing does not reset the connection
  // and lose the close frame on its way.
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  readDeadline_->expiresAfter(options_.writeBound);
  std::array<std::uint8_t, 4096> scratch;
  while (!ec) {
    auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), tuple);
    ec = rec;
  }
  closeNow();
}

void Connection::close() {
  {
    std::lock_guard lock(outMu_);
    if (lifecycle_ == Lifecycle::closing) return;  // the writer ends it after the handshake
  }
  closeNow();
}

void Connection::closeNow() {
  std::deque<Outgoing> dropped;
  {
    std::lock_guard lock(outMu_);
    if (lifecycle_ == Lifecycle::closed) return;
    lifecycle_ = Lifecycle::closed;
    dropped.swap(queue_);
  }
  for (auto& m : dropped) m.complete(asio::error::operation_aborted);
  readDeadline_->stop();
  writeDeadline_->stop();
  releaseBuffer_->stop();
  wake_.cancel();
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace qd::relay
