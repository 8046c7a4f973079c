/*
 * Answers HTTP requests for the metrics and health pages on a listener of its own. listen() opens
 * the port, serve() accepts and starts one session() per connection, and each session reads a
 * request, has answer() build the response and writes it, until an error or a request that does
 * not keep the connection alive. Sessions share only the two page functions and hold a reference
 * to the server, which therefore has to be owned by a shared_ptr, as listen() arranges.
 */
#include "relay/metrics_server.h"

#include "net/accept_loop.h"
#include "net/deadline.h"
#include "net/listener.h"
#include "net/tuple_token.h"
#include "relay/metrics_text.h"
#include "relay/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

namespace qd::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
using net::tuple;
// A request (a line and a few headers) arrives whole within this time, or the connection ends.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// A longer header fails the read, and the session then ends without a response.
constexpr std::size_t kHeaderLimit = 8 * 1024;

// The path is judged before the method: a POST to an unknown path gets 404, a POST to /metrics
// gets 405.
http::response<http::string_body> answer(const http::request<http::empty_body>& req,
                                         const MetricsServer::Pages& pages) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.set(http::field::cache_control, "no-store");
  const bool read = req.method() == http::verb::get || req.method() == http::verb::head;
  const std::string_view target = req.target();
  // Without a '?', find() gives npos and substr() keeps the whole target; "/metrics?x=1" becomes
  // "/metrics".
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics" && path != "/healthz") {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Not Found\n";
  } else if (!read) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Method Not Allowed\n";
  } else if (path == "/metrics") {
    res.result(http::status::ok);
    res.set(http::field::content_type, MetricsText::kContentType);
    res.body() = pages.metrics();
  } else {
    // Asked once, so that the status and the body cannot disagree.
    const bool healthy = pages.healthy();
    res.result(healthy ? http::status::ok : http::status::service_unavailable);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = healthy ? "ok\n" : "unavailable\n";
  }
  res.keep_alive(req.keep_alive());
  // Sets Content-Length from the body, so it has to follow the body and precede the clearing for
  // HEAD: a HEAD of a healthy /healthz announces 3 bytes and carries none.
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}
}  // namespace

MetricsServer::MetricsServer(tcp::acceptor acceptor, Pages pages)
    : acceptor_(std::move(acceptor)), pages_(std::move(pages)) {}

std::shared_ptr<MetricsServer> MetricsServer::listen(asio::any_io_executor ex,
                                                     const std::string& addr, Pages pages,
                                                     error_code& ec) {
  tcp::endpoint endpoint;
  // Assigns and tests in one step: on failure `ec` is already set for the caller.
  if ((ec = parseListenAddress(addr, endpoint))) return nullptr;
  tcp::acceptor acceptor(ex);
  if ((ec = net::openListener(acceptor, endpoint))) return nullptr;
  // The constructor is private, out of std::make_shared's reach.
  return std::shared_ptr<MetricsServer>(new MetricsServer(std::move(acceptor), std::move(pages)));
}

tcp::endpoint MetricsServer::localEndpoint() const {
  error_code ec;
  return acceptor_.local_endpoint(ec);
}

// Ends accepting only; sessions already running go on until their own end.
void MetricsServer::close() {
  error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<error_code> MetricsServer::serve() {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await net::acceptLoop(
      acceptor_, [ex] { return ex; },
      [self = shared_from_this()](tcp::socket socket) {
        auto socketEx = socket.get_executor();
        asio::co_spawn(socketEx, self->session(std::move(socket)), asio::detached);
      });
}

asio::awaitable<void> MetricsServer::session(tcp::socket socket) {
  auto keep = shared_from_this();
  // Stopped before the socket leaves this frame.
  auto deadline = std::make_shared<net::Deadline>(socket.get_executor(), [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  // A destructor stops the deadline on every way out, exceptions included, since its callback
  // refers to this frame's socket.
  struct StopOnExit {
    std::shared_ptr<net::Deadline> d;
    ~StopOnExit() { d->stop(); }
  } stopOnExit{deadline};
  // Outlives the single request: bytes read beyond one request are kept for the next.
  beast::flat_buffer buffer;
  for (;;) {
    // Restarted only here, so one span covers the wait for a request, its reading and the writing
    // of the response; an idle kept-alive connection ends by it as well.
    deadline->expiresAfter(kRequestTimeout);
    // A parser takes one message only, hence a new one each turn. With empty_body, a request that
    // carries a body fails the read.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, tuple);
    if (ec) break;
    auto res = answer(parser.get(), pages_);
    auto [wec, wn] = co_await http::async_write(socket, res, tuple);
    if (wec || !res.keep_alive()) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace qd::relay
