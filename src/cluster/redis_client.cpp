#include "cluster/redis_client.h"

#include "net/tuple_token.h"

#include <hiredis/hiredis.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <climits>
#include <deque>
#include <string_view>

namespace qd::cluster {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Result = std::pair<error_code, RedisReply>;

namespace {

struct ReaderFree {
  void operator()(redisReader* reader) const { redisReaderFree(reader); }
};
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
struct CommandFree {
  void operator()(char* command) const { redisFreeCommand(command); }
};

error_code protocolError() {
  return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}

RedisReply convert(const redisReply* from) {
  RedisReply to;
  if (!from) return to;
  switch (from->type) {
    case REDIS_REPLY_INTEGER:
      to.type = RedisReply::Type::integer;
      to.integer = from->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      to.type = from->type == REDIS_REPLY_STRING   ? RedisReply::Type::string
                : from->type == REDIS_REPLY_STATUS ? RedisReply::Type::status
                                                   : RedisReply::Type::error;
      to.text.assign(from->str, from->len);
      break;
    case REDIS_REPLY_ARRAY:
      to.type = RedisReply::Type::array;
      to.elements.reserve(from->elements);
      for (std::size_t i = 0; i < from->elements; ++i)
        to.elements.push_back(convert(from->element[i]));
      break;
    default:  // REDIS_REPLY_NIL
      break;
  }
  return to;
}

// A strand of the context's own executor where `ex` is one: it fits in an any_io_executor, where a
// strand of an any_io_executor is shared, behind a reference count whose fences ThreadSanitizer
// cannot model.
asio::any_io_executor strandOf(asio::any_io_executor ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (const auto* pool = ex.target<asio::thread_pool::executor_type>()) {
    return asio::make_strand(*pool);
  }
  return asio::make_strand(std::move(ex));
}

// The command as the protocol's array of bulk strings; empty if hiredis cannot encode it.
std::string encode(const std::vector<std::string>& args) {
  if (args.size() > INT_MAX) return {};
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* raw = nullptr;
  const int length =
      redisFormatCommandArgv(&raw, static_cast<int>(args.size()), argv.data(), lengths.data());
  const std::unique_ptr<char, CommandFree> owned(raw);
  if (length <= 0 || !raw) return {};
  return std::string(raw, static_cast<std::size_t>(length));
}

}  // namespace

// One TCP connection with its reader and the commands waiting on it. Strand only; ends for
// good at the first failure.
class RedisClient::Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Waiting {
    explicit Waiting(const asio::any_io_executor& strand) : wake(strand) {}
    asio::steady_timer wake;  // cancelled once done; expiring means the reply is late
    error_code ec;
    RedisReply reply;
    bool done = false;
  };

  Connection(const asio::any_io_executor& strand, std::weak_ptr<RedisClient> owner)
      : socket(strand), owner_(std::move(owner)) {}

  // Starts reading replies, once the socket is connected.
  error_code start() {
    reader_.reset(redisReaderCreate());
    if (!reader_) return asio::error::no_memory;
    asio::co_spawn(socket.get_executor(), readLoop(shared_from_this()), asio::detached);
    return {};
  }

  // Queues an encoded command; its reply, or the error that ends the connection, completes the
  // returned entry.
  std::shared_ptr<Waiting> send(std::string_view encoded, Duration timeout) {
    auto waiting = std::make_shared<Waiting>(socket.get_executor());
    waiting->wake.expires_after(timeout);
    waiting_.push_back(waiting);
    outbox_.append(encoded);
    write();
    return waiting;
  }

  // Closes the connection and fails every waiting command with `ec`. Idempotent.
  void fail(error_code ec) {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket.close(ignored);
    std::deque<std::shared_ptr<Waiting>> failed;
    failed.swap(waiting_);
    for (const auto& waiting : failed) complete(*waiting, ec, {});
    if (auto owner = owner_.lock()) owner->detach(this);
  }

  tcp::socket socket;

 private:
  static void complete(Waiting& waiting, error_code ec, RedisReply reply) {
    waiting.ec = ec;
    waiting.reply = std::move(reply);
    waiting.done = true;
    waiting.wake.cancel();
  }

  // Everything queued while a write is in flight goes out in the next one.
  void write() {
    if (writing_ || closed_ || outbox_.empty()) return;
    writing_ = true;
    inflight_.clear();
    inflight_.swap(outbox_);
    asio::async_write(socket, asio::buffer(inflight_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->fail(ec);
                        self->write();
                      });
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Connection> self) {
    std::array<char, 16384> buffer;
    while (!self->closed_) {
      auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(buffer), net::tuple);
      if (self->closed_) break;
      if (ec) {
        self->fail(ec);
        break;
      }
      if (!self->deliver(buffer.data(), n)) self->fail(protocolError());
    }
  }

  // Hands each complete reply in `data` to the oldest waiting command; false on a protocol
  // error or a reply that nothing waits for.
  bool deliver(const char* data, std::size_t size) {
    if (redisReaderFeed(reader_.get(), data, size) != REDIS_OK) return false;
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return false;
      if (!raw) return true;
      const std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(raw));
      if (waiting_.empty()) return false;
      const std::shared_ptr<Waiting> waiting = std::move(waiting_.front());
      waiting_.pop_front();
      complete(*waiting, {}, convert(reply.get()));
    }
  }

  const std::weak_ptr<RedisClient> owner_;
  std::unique_ptr<redisReader, ReaderFree> reader_;
  std::deque<std::shared_ptr<Waiting>> waiting_;  // in the order sent
  std::string outbox_;                            // encoded, not yet written
  std::string inflight_;                          // being written
  bool writing_ = false;
  bool closed_ = false;
};

// A connect() under way. Strand only. Resolving and connecting go on without the caller, who
// waits for either their end or the timeout: a name's resolution cannot be cut short.
struct RedisClient::Attempt {
  Attempt(const asio::any_io_executor& strand, std::shared_ptr<Connection> conn)
      : resolver(strand), wake(strand), conn(std::move(conn)) {}

  // Ends the attempt with `ec` unless it has ended; a failed attempt closes its socket.
  void finish(error_code ec) {
    if (finished) return;
    finished = true;
    result = ec;
    wake.cancel();
    if (!ec) return;
    resolver.cancel();
    error_code ignored;
    conn->socket.close(ignored);
  }

  // close(): the attempt fails even if it has just succeeded, while its caller has yet to see it.
  void abort() {
    finish(asio::error::operation_aborted);
    result = asio::error::operation_aborted;
  }

  static asio::awaitable<void> dial(std::shared_ptr<Attempt> self, std::string host,
                                    std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(address, port);
    } else {
      auto [resolved, results] =
          co_await self->resolver.async_resolve(host, std::to_string(port), net::tuple);
      ec = resolved;
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (self->finished) co_return;
    if (!ec) {
      auto [connected, endpoint] =
          co_await asio::async_connect(self->conn->socket, endpoints, net::tuple);
      ec = connected;
    }
    if (!ec && !self->finished) self->conn->socket.set_option(tcp::no_delay(true), ec);
    self->finish(ec);
  }

  tcp::resolver resolver;
  asio::steady_timer wake;  // cancelled once finished; expiring means too late
  const std::shared_ptr<Connection> conn;
  error_code result;
  bool finished = false;
};

std::shared_ptr<RedisClient> RedisClient::make(asio::any_io_executor ex, std::string host,
                                               std::uint16_t port) {
  return std::shared_ptr<RedisClient>(
      new RedisClient(strandOf(std::move(ex)), std::move(host), port));
}

RedisClient::RedisClient(asio::any_io_executor strand, std::string host, std::uint16_t port)
    : strand_(std::move(strand)), host_(std::move(host)), port_(port) {}

RedisClient::~RedisClient() {
  // Nothing else holds the client now, but the connection's handlers may still be running.
  if (conn_) {
    asio::post(strand_, [conn = std::move(conn_)] { conn->fail(asio::error::operation_aborted); });
  }
}

asio::awaitable<error_code> RedisClient::connect(Duration timeout) {
  auto onStrand = connectOnStrand(shared_from_this(), timeout);
  co_return co_await asio::co_spawn(strand_, std::move(onStrand), asio::use_awaitable);
}

asio::awaitable<error_code> RedisClient::connectOnStrand(std::shared_ptr<RedisClient> self,
                                                         Duration timeout) {
  if (self->conn_) co_return asio::error::already_connected;
  if (self->connecting_) co_return asio::error::already_started;
  const auto conn = std::make_shared<Connection>(self->strand_, self);
  const auto attempt = std::make_shared<Attempt>(self->strand_, conn);
  self->connecting_ = attempt;
  attempt->wake.expires_after(timeout);
  asio::co_spawn(self->strand_, Attempt::dial(attempt, self->host_, self->port_), asio::detached);
  co_await attempt->wake.async_wait(net::tuple);
  attempt->finish(asio::error::timed_out);  // unless it has finished
  self->connecting_.reset();
  error_code ec = attempt->result;
  if (!ec) ec = conn->start();
  if (ec) {
    conn->fail(ec);
    co_return ec;
  }
  self->conn_ = conn;
  self->connected_ = true;
  co_return error_code{};
}

asio::awaitable<Result> RedisClient::command(std::vector<std::string> args, Duration timeout) {
  if (args.empty()) co_return Result{asio::error::invalid_argument, {}};
  if (!connected()) co_return Result{asio::error::not_connected, {}};
  std::string encoded = encode(args);
  if (encoded.empty()) co_return Result{asio::error::invalid_argument, {}};
  auto onStrand = commandOnStrand(shared_from_this(), std::move(encoded), timeout);
  co_return co_await asio::co_spawn(strand_, std::move(onStrand), asio::use_awaitable);
}

asio::awaitable<Result> RedisClient::commandOnStrand(std::shared_ptr<RedisClient> self,
                                                     std::string encoded, Duration timeout) {
  const std::shared_ptr<Connection> conn = self->conn_;
  if (!conn) co_return Result{asio::error::not_connected, {}};
  const auto waiting = conn->send(encoded, timeout);
  co_await waiting->wake.async_wait(net::tuple);
  if (!waiting->done) conn->fail(asio::error::timed_out);
  co_return Result{waiting->ec, std::move(waiting->reply)};
}

void RedisClient::close() {
  connected_ = false;
  asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void RedisClient::closeOnStrand() {
  if (connecting_) connecting_->abort();
  if (const auto conn = conn_) conn->fail(asio::error::operation_aborted);
}

void RedisClient::detach(const Connection* conn) {
  if (conn_.get() != conn) return;
  conn_.reset();
  connected_ = false;
  if (connectionEnd_) connectionEnd_();
}

}  // namespace qd::cluster
