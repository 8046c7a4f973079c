#include "net/accept_loop.h"
#include "net/deadline.h"
#include "net/listener.h"
#include "net/tuple_token.h"
#include "relay/connection.h"
#include "relay/forwarder.h"
#include "relay/guess_throttle.h"
#include "relay/hop_hello.h"
#include "relay/hop_link.h"
#include "relay/hop_session.h"
#include "relay/proxy_header.h"
#include "relay/random_bytes.h"
#include "relay/relay.h"
#include "relay/room_table.h"
#include "relay/upgrade_check.h"
#include "relay/websocket_accept.h"
#include "wire/hex.h"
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

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>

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
// Past this many rooms a customer may find no free code among its draws (see newCode).
constexpr std::size_t kHealthyRoomLimit = 900'000;
// How long after its accept loop last had to wait the relay counts as not accepting.
constexpr auto kAcceptPauseCountsFor = std::chrono::seconds(1);
// A cluster's node claims at most this many codes for one customer before it gives up.
constexpr int kClaimTries = 5;
// How long a hop to another node may take to open.
constexpr auto kHopOpenTimeout = std::chrono::seconds(3);

std::optional<tcp::endpoint> remoteOf(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return remote;
}

std::string addressText(const std::optional<tcp::endpoint>& peer) {
  return peer ? endpointText(*peer) : std::string();
}

// Counts a connection in `count` (open, or in its role) for as long as it is served as such.
class ScopedCount {
 public:
  explicit ScopedCount(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~ScopedCount() { --count_; }
  ScopedCount(const ScopedCount&) = delete;
  ScopedCount& operator=(const ScopedCount&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// The steady clock's time in its ticks, as the accept loop's pauses are kept.
std::int64_t steadyTicks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}
}  // namespace

// What every connection of one relay shares.
class RelayState : public std::enable_shared_from_this<RelayState> {
 public:
  explicit RelayState(RelayOptions options)
      : options(std::move(options)),
        throttle(this->options.maxCodeMisses, this->options.codeMissWindow),
        metrics(std::make_unique<RelayMetrics>()) {
    // The key of the rooms' tags, new in every process, so that a tag says nothing about a
    // code to whoever reads the log. Without the system's source the tags still join a room's
    // lines; they are only easier to invert.
    if (!randomBytes(tagKey.data(), tagKey.size())) tagKey.fill(0x5a);
    // A node's first HMAC loads OpenSSL's configuration: done now, not in a technician's join.
    if (!this->options.hopKey.empty()) hopHello(this->options.hopKey, "000000", "");
  }

  asio::awaitable<void> serveHttp(tcp::socket socket);

  // Tells the operator (the metrics, and the events when set).
  void refuse(Refusal refusal, std::string_view client, std::string_view room = {});
  void refuseForEnding(const Connection& conn, std::string_view room);

 private:
  // Reads a trusted proxy's PROXY header into `buffer`, leaving what follows it there, and
  // names the client in `peer`. False when the connection is to end.
  asio::awaitable<bool> readProxyHeader(tcp::socket& socket, beast::flat_buffer& buffer,
                                        std::optional<tcp::endpoint>& peer, const bool& timedOut);
  // The connection after its upgrade has been answered: the hello, then its side.
  asio::awaitable<void> relayHandler(tcp::socket socket, std::optional<tcp::endpoint> peer);
  asio::awaitable<void> handleCustomer(std::shared_ptr<Connection> conn);
  asio::awaitable<void> handleTech(std::shared_ptr<Connection> conn, std::string code,
                                   std::string addressKey);
  // A cluster's hop from another node, for a technician of a room here.
  asio::awaitable<void> handleHop(std::shared_ptr<Connection> conn, boost::json::object hello);
  // The technician joins the room of `customer`, on its loop.
  asio::awaitable<void> joinRoomOf(std::shared_ptr<Connection> conn, std::string code,
                                   std::shared_ptr<Peer> customer);
  // A cluster's node: a room for the customer under a code claimed in the directory.
  asio::awaitable<std::optional<RoomTable::Entered>> enterClusterRoom(
      std::shared_ptr<Connection> conn);
  // A technician whose room is on another node: a hop there, and both ways forwarded over it.
  asio::awaitable<void> techViaHop(std::shared_ptr<Connection> conn, std::string code,
                                   Directory::Guess owner);
  // The technician's part once it is on its room's strand: join, forward, leave. A connection
  // that has just `moved` there is started first.
  asio::awaitable<void> techSession(std::shared_ptr<Connection> conn, std::string code, bool moved);

 public:
  // The loop, of `loops`, on which a new connection is best served: the one with the fewest
  // rooms. A technician moves to its customer's loop, so the rooms are the loops' load.
  std::size_t leastBusyLoop(std::size_t turn) const;
  // The forwarding counts of the loop `ex` belongs to (the only slot without loops); null when
  // the relay does not count forwarding.
  RelayMetrics::ForwardSlot* countsFor(const asio::any_io_executor& ex);
  // The room's name in the log: eight hex digits of a keyed SHA-1 of its code.
  std::string roomTag(const std::string& code) const;

  const RelayOptions options;
  GuessThrottle throttle;
  RoomTable rooms;
  std::atomic<std::size_t> open{0};  // connections being served
  std::atomic<std::size_t> customers{0};
  std::atomic<std::size_t> techs{0};
  std::unique_ptr<RelayMetrics> metrics;  // one slot per loop; made again in spreadOver
  std::array<std::uint8_t, 16> tagKey{};
  std::atomic<bool> serving{false};
  // When the accept loop last had to wait (steadyTicks(); 0: never).
  std::atomic<std::int64_t> acceptPausedAt{0};
  // Whether a pause at `pausedAt` is under kAcceptPauseCountsFor before `now`.
  static bool withinPause(std::int64_t pausedAt, std::int64_t now) {
    return pausedAt != 0 &&
           now - pausedAt < std::chrono::steady_clock::duration(kAcceptPauseCountsFor).count();
  }
  // The index in `loops` of the loop `ex` belongs to; nothing without loops.
  std::optional<std::size_t> loopOf(const asio::any_io_executor& ex) const {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (loops[i] == ex) return i;
    }
    return std::nullopt;
  }
  // The server's loops when each is run by one thread (empty otherwise), and how many rooms
  // have their customer on each. Set before serving starts.
  std::vector<asio::any_io_executor> loops;
  std::unique_ptr<std::atomic<long>[]> roomsOnLoop;

 private:
  // Counts a room on its customer's loop for as long as it lives.
  class RoomOnLoop {
   public:
    RoomOnLoop(RelayState& state, const asio::any_io_executor& ex) {
      if (auto i = state.loopOf(ex)) {
        count_ = &state.roomsOnLoop[*i];
        ++*count_;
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

RelayMetrics::ForwardSlot* RelayState::countsFor(const asio::any_io_executor& ex) {
  if (!options.countForwarding) return nullptr;
  return &metrics->slot(loopOf(ex).value_or(0));
}

std::string RelayState::roomTag(const std::string& code) const {
  std::string keyed(reinterpret_cast<const char*>(tagKey.data()), tagKey.size());
  keyed += code;
  const auto digest = sha1(keyed);
  return wire::lowerHex(std::span(digest).first(4));
}

void RelayState::refuse(Refusal refusal, std::string_view client, std::string_view room) {
  metrics->refused(refusal);
  if (options.events) options.events->refused(refusal, client, room);
}

void RelayState::refuseForEnding(const Connection& conn, std::string_view room) {
  switch (conn.ending()) {
    case Connection::Ending::messageTooBig:
      return refuse(Refusal::messageTooBig, conn.address(), room);
    case Connection::Ending::deadline:
      return refuse(Refusal::deadline, conn.address(), room);
    case Connection::Ending::none:
      return;
  }
}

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
  ScopedCount counted(open);
  std::optional<tcp::endpoint> peer = remoteOf(socket);
  // Bounds each request and the answer to it; runs on this strand and is stopped before the
  // socket leaves this frame.
  bool timedOut = false;
  auto deadline = std::make_shared<net::Deadline>(socket.get_executor(), [&socket, &timedOut] {
    timedOut = true;
    error_code ignored;
    socket.close(ignored);
  });
  struct StopOnExit {
    std::shared_ptr<net::Deadline> d;
    ~StopOnExit() { d->stop(); }
  } stopOnExit{deadline};
  beast::flat_buffer buffer;
  if (peer && options.trustedProxies.contains(peer->address())) {
    deadline->expiresAfter(options.requestTimeout);
    if (!co_await readProxyHeader(socket, buffer, peer, timedOut)) co_return;
  }
  const std::string client = addressText(peer);
  for (;;) {
    deadline->expiresAfter(options.requestTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.body_limit(kRequestBodyLimit);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, tuple);
    if (ec == http::error::header_limit) {
      refuse(Refusal::badUpgrade, client);
      auto res = refusalResponse(kHeadersTooLarge, 11, /*keepAlive=*/false);
      co_await http::async_write(socket, res, tuple);
      co_return;
    }
    if (ec) {
      if (timedOut) {
        refuse(Refusal::deadline, client);
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != http::error::partial_message) {
        refuse(Refusal::badUpgrade, client);
        static constexpr std::string_view kMalformed =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request";
        co_await asio::async_write(socket, asio::buffer(kMalformed), tuple);
      }
      co_return;
    }
    const auto& req = parser.get();
    if (auto refusal = checkUpgrade(req)) {
      refuse(Refusal::badUpgrade, client);
      bool keepAlive = req.keep_alive();
      auto res = refusalResponse(*refusal, req.version(), keepAlive);
      auto [wec, wn] = co_await http::async_write(socket, res, tuple);
      if (wec || !keepAlive) co_return;
      continue;
    }
    // A client that sends data before the upgrade is answered is not speaking WebSocket.
    if (buffer.size() > 0) {
      refuse(Refusal::badUpgrade, client);
      co_return;
    }
    // The answer is ours, not the HTTP library's, so that it holds the upgrade's headers alone.
    std::string answer = upgradeAnswer(req[http::field::sec_websocket_key]);
    deadline->expiresAfter(options.writeBound);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer), tuple);
    deadline->stop();
    if (wec) {
      if (timedOut) refuse(Refusal::deadline, client);
      co_return;
    }
    co_await relayHandler(std::move(socket), peer);
    co_return;
  }
}

asio::awaitable<bool> RelayState::readProxyHeader(tcp::socket& socket, beast::flat_buffer& buffer,
                                                  std::optional<tcp::endpoint>& peer,
                                                  const bool& timedOut) {
  const std::string proxy = addressText(peer);
  for (;;) {
    const auto data = buffer.cdata();
    const ProxyHeader header =
        relay::readProxyHeader({static_cast<const std::uint8_t*>(data.data()), data.size()});
    if (header.status == ProxyHeader::Status::done) {
      buffer.consume(header.length);
      // A LOCAL header (the proxy's own check) leaves the proxy's address standing.
      if (header.source) peer = header.source;
      co_return true;
    }
    if (header.status == ProxyHeader::Status::invalid || buffer.size() >= kMaxProxyHeaderBytes) {
      refuse(Refusal::badProxyHeader, proxy);
      co_return false;
    }
    // Never more than a header can take: what follows it stays in the buffer for the request.
    const std::size_t room = kMaxProxyHeaderBytes - buffer.size();
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), tuple);
    if (ec) {
      if (timedOut) refuse(Refusal::deadline, proxy);
      co_return false;
    }
    buffer.commit(n);
  }
}

asio::awaitable<void> RelayState::relayHandler(tcp::socket socket,
                                               std::optional<tcp::endpoint> peer) {
  auto conn = std::make_shared<Connection>(std::move(socket), options);
  conn->setAddress(addressText(peer));
  conn->start();

  std::vector<Connection::Message> hello;
  auto rec = co_await conn->read(hello, 1);
  conn->clearReadDeadline();
  bool served = false;
  if (!rec) {
    auto bytes = hello.front().bytes;
    auto table = wire::readTable({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (table) {
      // Arguments of coroutine calls are named first: GCC 12 mishandles temporaries that
      // live across a co_await in the calling expression.
      std::string role = wire::stringField(*table, "role");
      if (role == "customer") {
        served = true;
        co_await handleCustomer(conn);
      } else if (role == "tech") {
        served = true;
        std::string code = wire::stringField(*table, "code");
        std::string addressKey = peer ? throttleKey(peer->address()) : std::string();
        co_await handleTech(conn, std::move(code), std::move(addressKey));
      } else if (role == kHopRole) {
        served = true;
        co_await handleHop(conn, std::move(*table));
      } else {
        std::string refusal = wire::errorMessage(wire::kUnknownRole);
        co_await conn->write(std::move(refusal));
      }
    }
  }
  if (!served) {
    if (conn->ending() != Connection::Ending::none) {
      refuseForEnding(*conn, {});
    } else if (!rec) {
      refuse(Refusal::unknownRole, conn->address());  // a hello that is not one
    }
  }
  conn->close();
}

asio::awaitable<void> RelayState::handleCustomer(std::shared_ptr<Connection> conn) {
  ScopedCount counted(customers);
  std::optional<RoomTable::Entered> entered;
  if (options.directory) {
    entered = co_await enterClusterRoom(conn);
  } else {
    entered = rooms.enterCustomer(conn, options.random);
  }
  if (!entered) {
    // Every code drawn is live, or no code can be claimed: refused without a code.
    if (options.events && !options.directory) options.events->error("no free code for a customer");
    co_return;
  }
  const auto& [code, joined] = *entered;
  const auto opened = std::chrono::steady_clock::now();
  const std::string tag = roomTag(code);
  metrics->roomOpened();
  if (options.events) options.events->roomOpened(tag, conn->address());
  RoomOnLoop onLoop(*this, conn->executor());
  std::string codeMessage = wire::codeMessage(code);
  if (!co_await conn->write(std::move(codeMessage))) {
    auto forwarder = std::make_shared<Forwarder>(rooms, conn, joined, Direction::toTech,
                                                 countsFor(conn->executor()));
    co_await forwarder->run();
  }
  rooms.customerExit(code, joined);
  if (options.directory) options.directory->release(code);
  refuseForEnding(*conn, tag);
  if (options.events) {
    options.events->roomClosed(tag, conn->address(),
                               {std::chrono::steady_clock::now() - opened,
                                joined->bytesToTech.load(std::memory_order_relaxed),
                                joined->bytesToCustomer.load(std::memory_order_relaxed)});
  }
}

asio::awaitable<void> RelayState::handleTech(std::shared_ptr<Connection> conn, std::string code,
                                             std::string addressKey) {
  ScopedCount counted(techs);
  // The guess is judged by the look-up that finds the customer: a live code is never a miss,
  // and a throttled address learns nothing about the code. A cluster's directory judges it
  // over every node; while it cannot be reached, this node judges it over its own rooms.
  std::shared_ptr<Peer> customer;
  std::optional<GuessThrottle::Verdict> verdict;
  if (options.directory) {
    using Verdict = Directory::Guess::Verdict;
    Directory::Guess guess = co_await options.directory->guess(code, addressKey);
    switch (guess.verdict) {
      case Verdict::elsewhere:
        co_await techViaHop(conn, std::move(code), std::move(guess));
        co_return;
      case Verdict::here:
        // Not a miss even when the room has just gone: it was live when looked up.
        customer = rooms.customerUnder(code);
        verdict = customer ? GuessThrottle::Verdict::found : GuessThrottle::Verdict::wrongCode;
        break;
      case Verdict::wrongCode:
        verdict = GuessThrottle::Verdict::wrongCode;
        break;
      case Verdict::throttled:
        verdict = GuessThrottle::Verdict::throttled;
        break;
      case Verdict::unavailable:
        break;
    }
  }
  if (!verdict) {
    verdict = throttle.guess(addressKey, [&] {
      customer = rooms.customerUnder(code);
      return customer != nullptr;
    });
  }
  if (verdict != GuessThrottle::Verdict::found) {
    const bool throttled = verdict == GuessThrottle::Verdict::throttled;
    refuse(throttled ? Refusal::throttled : Refusal::codeNotFound, conn->address());
    std::string refusal =
        wire::errorMessage(throttled ? wire::kTooManyWrongCodes : wire::kCodeNotFound);
    co_await conn->write(std::move(refusal));
    co_return;
  }
  co_await joinRoomOf(std::move(conn), std::move(code), std::move(customer));
}

asio::awaitable<void> RelayState::joinRoomOf(std::shared_ptr<Connection> conn, std::string code,
                                             std::shared_ptr<Peer> customer) {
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

asio::awaitable<void> RelayState::handleHop(std::shared_ptr<Connection> conn,
                                            boost::json::object hello) {
  const auto claim = checkHopHello(options.hopKey, hello);
  if (!claim) {
    refuse(Refusal::badHop, conn->address());
    std::string refusal = wire::errorMessage(wire::kUnknownRole);
    co_await conn->write(std::move(refusal));
    co_return;
  }
  // The node that sent the hop has judged the guess; from here on the hop is the technician,
  // under the technician's own address.
  conn->setAddress(claim->client);
  ScopedCount counted(techs);
  auto customer = rooms.customerUnder(claim->code);
  if (!customer) {
    refuse(Refusal::codeNotFound, conn->address());
    std::string notFound = wire::errorMessage(wire::kCodeNotFound);
    co_await conn->write(std::move(notFound));
    co_return;
  }
  co_await joinRoomOf(std::move(conn), claim->code, std::move(customer));
}

asio::awaitable<std::optional<RoomTable::Entered>> RelayState::enterClusterRoom(
    std::shared_ptr<Connection> conn) {
  for (int i = 0; i < kClaimTries; ++i) {
    auto code = newCode(options.random,
                        [this](const std::string& c) { return rooms.customerUnder(c) != nullptr; });
    if (!code) co_return std::nullopt;
    const Directory::Claim claim = co_await options.directory->claim(*code);
    if (claim == Directory::Claim::unavailable) co_return std::nullopt;
    if (claim == Directory::Claim::taken) continue;
    // A room here may hold the code already when the directory lost its entries (a restart of
    // Redis) before this node wrote them back: the claim is then that room's, and stays.
    if (auto entered = rooms.enterCustomerUnder(*code, conn)) co_return entered;
  }
  // A directory out of reach has been logged once already; this is not that.
  if (options.events) options.events->error("no free code for a customer");
  co_return std::nullopt;
}

asio::awaitable<void> RelayState::techViaHop(std::shared_ptr<Connection> conn, std::string code,
                                             Directory::Guess owner) {
  const auto to = parseWebSocketAddress(owner.owner);
  std::shared_ptr<Connection> hop;
  if (to) {
    std::string hello = hopHello(options.hopKey, code, conn->address());
    auto [ec, opened] =
        co_await openHop(conn->executor(), *to, std::move(hello), options, kHopOpenTimeout);
    if (ec && options.events) {
      options.events->error("cannot reach the node at " + owner.owner + ": " + ec.message());
    }
    hop = std::move(opened);
  }
  if (!hop) {
    // The room's node is gone, and the room with it. Its entry is left to expire: a node that
    // this one cannot reach may still be alive, and its code must not be drawn again meanwhile.
    refuse(Refusal::codeNotFound, conn->address());
    std::string notFound = wire::errorMessage(wire::kCodeNotFound);
    co_await conn->write(std::move(notFound));
    co_return;
  }
  RelayMetrics::ForwardSlot* counts = countsFor(conn->executor());
  co_await forwardOverHop(conn, std::move(hop), options, counts);
  refuseForEnding(*conn, {});
}

asio::awaitable<void> RelayState::techSession(std::shared_ptr<Connection> conn, std::string code,
                                              bool moved) {
  if (moved) conn->start();
  auto joinedDone = std::make_shared<WriteDone>(co_await asio::this_coro::executor, 1);
  std::shared_ptr<Peer> replaced;
  auto joined = rooms.join(code, conn, joinedDone, &replaced);
  conn->setIdleTimeout(options.techReadTimeout);
  if (!joined) {
    // The customer left between the look-up and the join.
    refuse(Refusal::codeNotFound, conn->address());
    std::string notFound = wire::errorMessage(wire::kCodeNotFound);
    co_await conn->write(std::move(notFound));
    conn->close();
    co_return;
  }
  const std::string tag = roomTag(code);
  metrics->techJoined();
  if (options.events) {
    if (replaced) options.events->techReplaced(tag, replaced->address());
    options.events->techJoined(tag, conn->address());
  }
  replaced.reset();
  // "ok" goes out once the customer has been told, and not after the customer has gone (the
  // technician has had "left" then); either write may fail unnoticed.
  co_await joinedDone->async_receive(tuple);
  rooms.confirmJoin(joined, *conn);
  auto forwarder = std::make_shared<Forwarder>(rooms, conn, joined, Direction::toCustomer,
                                               countsFor(conn->executor()));
  co_await forwarder->run();
  rooms.techExit(code, conn.get());
  refuseForEnding(*conn, tag);
  if (options.events) options.events->techLeft(tag, conn->address());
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

RelayServer::Figures RelayServer::figures() const {
  Figures f;
  f.customers = state_->customers.load();
  f.techs = state_->techs.load();
  const std::size_t open = state_->open.load();
  f.unidentified = open > f.customers + f.techs ? open - f.customers - f.techs : 0;
  f.rooms = state_->rooms.counts();
  f.totals = state_->metrics->totals();
  f.healthy = healthy();
  if (state_->options.directory) f.directoryUp = state_->options.directory->reachable();
  return f;
}

bool RelayServer::healthy() const {
  if (!state_->serving.load()) return false;
  if (RelayState::withinPause(state_->acceptPausedAt.load(), steadyTicks())) return false;
  if (state_->options.directory && !state_->options.directory->reachable()) return false;
  return state_->rooms.size() < kHealthyRoomLimit;
}

void RelayServer::spreadOver(std::vector<asio::any_io_executor> executors,
                             bool eachRunByOneThread) {
  workers_ = std::move(executors);
  workersRunByOneThread_ = eachRunByOneThread && !workers_.empty();
  if (workersRunByOneThread_) {
    state_->loops = workers_;
    state_->roomsOnLoop = std::make_unique<std::atomic<long>[]>(workers_.size());
    state_->metrics = std::make_unique<RelayMetrics>(workers_.size());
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
  state_->serving = true;
  // Holds the state: the frame may be destroyed after the server (with its io_context).
  struct ServingUntilExit {
    std::shared_ptr<RelayState> state;
    ~ServingUntilExit() { state->serving = false; }
  } servingUntilExit{state_};
  auto paused = [state = state_](error_code ec) {
    const std::int64_t now = steadyTicks();
    const std::int64_t before = state->acceptPausedAt.exchange(now);
    // Once per spell of waiting, not once per try.
    const bool newSpell = !RelayState::withinPause(before, now);
    if (newSpell && state->options.events)
      state->options.events->error("accepting connections paused: " + ec.message());
  };
  co_return co_await net::acceptLoop(
      acceptor_, executorFor,
      [this](tcp::socket socket) {
        error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        // The connection's coroutine is made on the thread that will run it, so its memory comes
        // from that thread's share of the heap, not from the accepting thread's, where the
        // long-lived per-socket records of the event loop are made.
        auto connEx = socket.get_executor();
        asio::post(connEx, [state = state_, connEx, socket = std::move(socket)]() mutable {
          asio::co_spawn(connEx, state->serveHttp(std::move(socket)), asio::detached);
        });
      },
      paused);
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
