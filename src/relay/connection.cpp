#include "relay/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace qd::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Messages a connection may have waiting. Each sender has at most one forwarded message in
// flight to a peer, so only a flood of notices to a peer that does not read can reach this.
constexpr std::size_t kMaxQueued = 256;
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
    : options_(options), ws_(std::move(socket)), wake_(ws_.get_executor()) {
  wake_.expires_at(asio::steady_timer::time_point::max());
  auto closeSocket = [this] {
    error_code ignored;
    boost::beast::get_lowest_layer(ws_).close(ignored);
  };
  // Both deadlines are owned by this connection and stopped in close(), so `this` outlives
  // their callbacks.
  readDeadline_ = std::make_shared<net::Deadline>(ws_.get_executor(), closeSocket);
  writeDeadline_ = std::make_shared<net::Deadline>(ws_.get_executor(), closeSocket);
}

void Connection::start() {
  readDeadline_->expiresAfter(options_.helloTimeout);
  asio::co_spawn(ws_.get_executor(), writeLoop(), asio::detached);
}

void Connection::enqueue(Outgoing message) {
  enum class Result { queued, closed, overflow } result = Result::queued;
  bool wake = false;
  {
    std::lock_guard lock(outMu_);
    if (closed_) {
      result = Result::closed;
    } else if (queue_.size() >= kMaxQueued) {
      result = Result::overflow;
    } else {
      queue_.push_back(std::move(message));
      wake = writerIdle_;
      writerIdle_ = false;
    }
  }
  if (wake) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  if (result == Result::queued) return;
  message.complete(asio::error::operation_aborted);
  if (result == Result::overflow) closeFromAnyThread();
}

asio::awaitable<error_code> Connection::write(std::string message) {
  auto done = std::make_shared<WriteDone>(ws_.get_executor(), 1);
  enqueue(Outgoing::text(std::move(message), done));
  auto [ec] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> Connection::writeLoop() {
  auto self = shared_from_this();
  for (;;) {
    std::optional<Outgoing> next;
    {
      std::lock_guard lock(outMu_);
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      } else if (closed_) {
        co_return;
      } else {
        writerIdle_ = true;
      }
    }
    if (!next) {
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    ws_.binary(next->binary);
    writeDeadline_->expiresAfter(options_.writeBound);
    auto [ec, n] = co_await ws_.async_write(next->bytes, asio::as_tuple(asio::use_awaitable));
    writeDeadline_->clear();
    next->complete(ec);
    if (ec) close();
  }
}

void Connection::close() {
  std::deque<Outgoing> dropped;
  {
    std::lock_guard lock(outMu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(queue_);
  }
  for (auto& m : dropped) m.complete(asio::error::operation_aborted);
  readDeadline_->stop();
  writeDeadline_->stop();
  wake_.cancel();
  error_code ignored;
  boost::beast::get_lowest_layer(ws_).close(ignored);
}

void Connection::closeFromAnyThread() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close(); });
}

}  // namespace qd::relay
