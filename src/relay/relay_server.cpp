#include "net/accept_loop.h"
#include "net/deadline.h"
#include "net/listener.h"
#include "net/tuple_token.h"
#include "relay/connection.h"
#include "relay/forwarder.h"
#include "relay/guess_throttle.h"
#include "relay/relay.h"
#include "relay/room_table.h"
#include "relay/upgrade_check.h"
#include "wire/json_read.h"
#include "wire/messages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>

namespace qd::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
using net::tuple;
// Requests that come before an upgrade carry no body worth reading.
constexpr std::size_t kRequestBodyLimit = 64 * 1024;
}  // namespace

// What every connection of one relay shares.
class RelayState : public std::enable_shared_from_this<RelayState> {
 public:
  explicit RelayState(RelayOptions options)
      : options(std::move(options)),
        throttle(this->options.maxCodeMisses, this->options.codeMissWindow) {}

  asio::awaitable<void> serveHttp(tcp::socket socket);

 private:
  // The connection after its upgrade has been answered: the hello, then its side.
  asio::awaitable<void> relayHandler(tcp::socket socket);
  asio::awaitable<void> handleCustomer(std::shared_ptr<Connection> conn);
  asio::awaitable<void> handleTech(std::shared_ptr<Connection> conn, std::string code,
                                   std::string addressKey);
  // The technician's part once it is on its room's strand: join, forward, leave. A connection
  // that has just `moved` there is started first.
  asio::awaitable<void> techSession(std::shared_ptr<Connection> conn, std::string code, bool moved);

 public:
  // The loop, of `loops`, on which a new connection is best served: the one with the fewest
  // rooms. A technician moves to its customer's loop, so the rooms are the loops' load.
  std::size_t leastBusyLoop(std::size_t turn) const;

  const RelayOptions options;
  GuessThrottle throttle;
  RoomTable rooms;
  std::atomic<std::size_t> open{0};  // connections being served
  // The server's loops when each is run by one thread (empty otherwise), and how many rooms
  // have their customer on each. Set before serving starts.
  std::vector<asio::any_io_executor> loops;
  std::unique_ptr<std::atomic<long>[]> roomsOnLoop;

 private:
  // Counts a room on its customer's loop for as long as it lives.
  class RoomOnLoop {
   public:
    RoomOnLoop(RelayState& state, const asio::any_io_executor& ex) {
      for (std::size_t i = 0; i < state.loops.size(); ++i) {
        if (state.loops[i] == ex) {
          count_ = &state.roomsOnLoop[i];
          ++*count_;
        }
      }
    }
    ~RoomOnLoop() {
      if (count_) --*count_;
    }
    RoomOnLoop(const RoomOnLoop&) = delete;
    RoomOnLoop& operator=(const RoomOnLoop&) = delete;

   private:
    std::atomic<long>* count_ = nullptr;
  };
};

std::size_t RelayState::leastBusyLoop(std::size_t turn) const {
  // Ties go round in turn, so an empty relay still spreads its first rooms.
  std::size_t best = turn % loops.size();
  for (std::size_t k = 1; k < loops.size(); ++k) {
    std::size_t i = (turn + k) % loops.size();
    if (roomsOnLoop[i].load(std::memory_order_relaxed) <
        roomsOnLoop[best].load(std::memory_order_relaxed))
      best = i;
  }
  return best;
}

asio::awaitable<void> RelayState::serveHttp(tcp::socket socket) {
  // Kept for as long as the connection's task lives, which may be after the server has gone
  // (tasks left at shutdown are destroyed with their io_context).
  auto keepState = shared_from_this();
  ++open;
  struct CountOnExit {
    std::atomic<std::size_t>& open;
    ~CountOnExit() { --open; }
  } countOnExit{open};
  // Bounds each request and the answer to it; runs on this strand and is stopped before the
  // socket leaves this frame.
  auto deadline = std::make_shared<net::Deadline>(socket.get_executor(), [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  struct StopOnExit {
    std::shared_ptr<net::Deadline> d;
    ~StopOnExit() { d->stop(); }
  } stopOnExit{deadline};
  beast::flat_buffer buffer;
  for (;;) {
    deadline->expiresAfter(options.requestTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.body_limit(kRequestBodyLimit);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, tuple);
    if (ec == http::error::header_limit) {
      auto res = refusalResponse(kHeadersTooLarge, 11, /*keepAlive=*/false);
      co_await http::async_write(socket, res, tuple);
      co_return;
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != http::error::partial_message) {
        static constexpr std::string_view kMalformed =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request";
        co_await asio::async_write(socket, asio::buffer(kMalformed), tuple);
      }
      co_return;
    }
    const auto& req = parser.get();
    if (auto refusal = checkUpgrade(req)) {
      bool keepAlive = req.keep_alive();
      auto res = refusalResponse(*refusal, req.version(), keepAlive);
      auto [wec, wn] = co_await http::async_write(socket, res, tuple);
      if (wec || !keepAlive) co_return;
      continue;
    }
    // A client that sends data before the upgrade is answered is not speaking WebSocket.
    if (buffer.size() > 0) co_return;
    // The answer is ours, not the HTTP library's, so that it holds the upgrade's headers alone.
    std::string answer = upgradeAnswer(req[http::field::sec_websocket_key]);
    deadline->expiresAfter(options.writeBound);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), tuple);
    deadline->stop();
    if (wec) co_return;
    co_await relayHandler(std::move(socket));
    co_return;
  }
}

asio::awaitable<void> RelayState::relayHandler(tcp::socket socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  auto conn = std::make_shared<Connection>(std::move(socket), options);
  conn->start();

  std::vector<Connection::Message> hello;
  auto rec = co_await conn->read(hello, 1);
  conn->clearReadDeadline();
  if (!rec) {
    auto bytes = hello.front().bytes;
    auto table = wire::readTable({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (table) {
      // Arguments of coroutine calls are named first: GCC 12 mishandles temporaries that
      // live across a co_await in the calling expression.
      std::string role = wire::stringField(*table, "role");
      if (role == "customer") {
        co_await handleCustomer(conn);
      } else if (role == "tech") {
        std::string code = wire::stringField(*table, "code");
        std::string addressKey = ec ? std::string() : throttleKey(remote.address());
        co_await handleTech(conn, std::move(code), std::move(addressKey));
      } else {
        std::string refusal = wire::errorMessage(wire::kUnknownRole);
        co_await conn->write(std::move(refusal));
      }
    }
  }
  conn->close();
}

asio::awaitable<void> RelayState::handleCustomer(std::shared_ptr<Connection> conn) {
  auto entered = rooms.enterCustomer(conn, options.random);
  if (!entered) co_return;  // every code drawn is live: refused without a code
  const auto& [code, joined] = *entered;
  RoomOnLoop counted(*this, conn->executor());
  std::string codeMessage = wire::codeMessage(code);
  if (!co_await conn->write(std::move(codeMessage))) {
    auto forwarder = std::make_shared<Forwarder>(rooms, conn, joined, /*toTech=*/true);
    co_await forwarder->run();
  }
  rooms.customerExit(code, joined);
}

asio::awaitable<void> RelayState::handleTech(std::shared_ptr<Connection> conn, std::string code,
                                             std::string addressKey) {
  // The guess is judged by the look-up that finds the customer: a live code is never a miss,
  // and a throttled address learns nothing about the code.
  std::shared_ptr<Peer> customer;
  const auto verdict = throttle.guess(addressKey, [&] {
    customer = rooms.customerUnder(code);
    return customer != nullptr;
  });
  if (verdict != GuessThrottle::Verdict::found) {
    std::string refusal =
        wire::errorMessage(verdict == GuessThrottle::Verdict::throttled ? wire::kTooManyWrongCodes
                                                                        : wire::kCodeNotFound);
    co_await conn->write(std::move(refusal));
    co_return;
  }
  // The technician moves to the customer's strand, so that a message forwarded either way is
  // written by the thread that read it, with no hand-over between threads.
  auto home = customer->executor();
  customer.reset();
  if (home != conn->executor()) {
    if (auto moved = conn->moveTo(home)) {
      co_await asio::co_spawn(home, techSession(moved, std::move(code), true), asio::use_awaitable);
      co_return;
    }
  }
  co_await techSession(conn, std::move(code), false);
}

asio::awaitable<void> RelayState::techSession(std::shared_ptr<Connection> conn, std::string code,
                                              bool moved) {
  if (moved) conn->start();
  auto joinedDone = std::make_shared<WriteDone>(co_await asio::this_coro::executor, 1);
  auto joined = rooms.join(code, conn, joinedDone);
  conn->setIdleTimeout(options.techReadTimeout);
  if (!joined) {
    // The customer left between the look-up and the join.
    std::string notFound = wire::errorMessage(wire::kCodeNotFound);
    co_await conn->write(std::move(notFound));
    conn->close();
    co_return;
  }
  // "ok" goes out once the customer has been told, and not after the customer has gone (the
  // technician has had "left" then); either write may fail unnoticed.
  co_await joinedDone->async_receive(tuple);
  rooms.confirmJoin(joined, *conn);
  auto forwarder = std::make_shared<Forwarder>(rooms, conn, joined, /*toTech=*/false);
  co_await forwarder->run();
  rooms.techExit(code, conn.get());
  conn->close();
}

RelayServer::RelayServer(tcp::acceptor acceptor, RelayOptions options)
    : acceptor_(std::move(acceptor)), state_(std::make_shared<RelayState>(std::move(options))) {}

RelayServer::~RelayServer() = default;

std::shared_ptr<RelayServer> RelayServer::listen(asio::any_io_executor ex, const std::string& addr,
                                                 RelayOptions options, error_code& ec) {
  tcp::endpoint endpoint;
  if ((ec = parseListenAddress(addr, endpoint))) return nullptr;
  tcp::acceptor acceptor(ex);
  if ((ec = net::openListener(acceptor, endpoint))) return nullptr;
  return std::shared_ptr<RelayServer>(new RelayServer(std::move(acceptor), std::move(options)));
}

tcp::endpoint RelayServer::localEndpoint() const {
  error_code ec;
  return acceptor_.local_endpoint(ec);
}

std::size_t RelayServer::openConnections() const {
  return state_->open.load();
}

void RelayServer::spreadOver(std::vector<asio::any_io_executor> executors,
                             bool eachRunByOneThread) {
  workers_ = std::move(executors);
  workersRunByOneThread_ = eachRunByOneThread && !workers_.empty();
  if (workersRunByOneThread_) {
    state_->loops = workers_;
    state_->roomsOnLoop = std::make_unique<std::atomic<long>[]>(workers_.size());
  }
}

void RelayServer::close() {
  error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<error_code> RelayServer::serve() {
  auto ex = co_await asio::this_coro::executor;
  std::size_t turn = 0;
  auto executorFor = [&]() -> asio::any_io_executor {
    auto worker = workers_.empty()         ? ex
                  : workersRunByOneThread_ ? workers_[state_->leastBusyLoop(turn++)]
                                           : workers_[turn++ % workers_.size()];
    return workersRunByOneThread_ ? worker : asio::any_io_executor(asio::make_strand(worker));
  };
  co_return co_await net::acceptLoop(acceptor_, executorFor, [this](tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // The connection's coroutine is made on the thread that will run it, so its memory comes
    // from that thread's share of the heap, not from the accepting thread's, where the long-lived
    // per-socket records of the event loop are made.
    auto connEx = socket.get_executor();
    asio::post(connEx, [state = state_, connEx, socket = std::move(socket)]() mutable {
      asio::co_spawn(connEx, state->serveHttp(std::move(socket)), asio::detached);
    });
  });
}

asio::awaitable<error_code> startRelay(std::string addr, RelayOptions options) {
  error_code ec;
  auto server =
      RelayServer::listen(co_await asio::this_coro::executor, addr, std::move(options), ec);
  if (!server) co_return ec;
  co_return co_await server->serve();
}

error_code parseListenAddress(const std::string& addr, tcp::endpoint& out) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return asio::error::invalid_argument;
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return asio::error::invalid_argument;
  }
  unsigned long portNumber = std::stoul(port);
  if (portNumber > 65535) return asio::error::invalid_argument;
  if (host.empty()) {
    out = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(portNumber));
    return {};
  }
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    out = tcp::endpoint(address, static_cast<unsigned short>(portNumber));
    return {};
  }
  // A host name: its first address, in the order the system's resolver prefers.
  asio::io_context resolving;
  tcp::resolver resolver(resolving);
  auto results =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return ec;
  if (results.empty()) return asio::error::host_not_found;
  out = results.begin()->endpoint();
  return {};
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace qd::relay
