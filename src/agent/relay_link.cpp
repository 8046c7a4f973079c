#include "agent/relay_link.h"

#include "net/deadline.h"
#include "net/tuple_token.h"

#include <openssl/ssl.h>
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qd::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
// The buffer through which frames are masked on their way out (see the link's setup).
constexpr std::size_t kWriteBufferBytes = 256 * 1024;

using net::tuple;

// Stops a deadline on every way out of the scope that armed it.
struct DeadlineStopper {
  std::shared_ptr<net::Deadline> deadline;
  ~DeadlineStopper() { deadline->stop(); }
};

// Asks the proxy to open a tunnel to the relay's host and port.
asio::awaitable<error_code> openTunnel(tcp::socket& socket, const RelayURL& url,
                                       const ProxyEndpoint& proxy) {
  std::string target = url.host.find(':') != std::string::npos ? "[" + url.host + "]:" + url.port
                                                               : url.host + ":" + url.port;
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, wn] = co_await http::async_write(socket, req, tuple);
  if (wec) co_return wec;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body: the tunnel follows the header
  auto [rec, rn] = co_await http::async_read(socket, buffer, parser, tuple);
  if (rec) co_return rec;
  auto status = parser.get().result_int();
  // Bytes after the header would belong to the tunnel before we spoke: not a proxy we know.
  if (status < 200 || status > 299 || buffer.size() != 0) co_return asio::error::connection_refused;
  co_return error_code{};
}

template <class NextLayer>
class LinkImpl final : public RelayLink {
 public:
  template <class... Args>
  LinkImpl(asio::any_io_executor strand, Args&&... args)
      : RelayLink(strand), ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& ws() { return ws_; }

  // The set-up after the connection: proxy tunnel, TLS, upgrade. The caller bounds it.
  asio::awaitable<error_code> open(const RelayURL& url, const std::optional<ProxyEndpoint>& proxy,
                                   const DialOptions& options) {
    auto& socket = beast::get_lowest_layer(ws_);
    tcp::resolver resolver(executor());
    std::weak_ptr<RelayLink> weak = weak_from_this();
    auto watchdog = std::make_shared<net::Deadline>(executor(), [&resolver, weak] {
      resolver.cancel();
      if (auto self = weak.lock()) static_cast<LinkImpl*>(self.get())->closeOnStrand();
    });
    DeadlineStopper stopper{watchdog};
    watchdog->expiresAfter(options.setupLimit);

    const std::string& host = proxy ? proxy->host : url.host;
    const std::string& port = proxy ? proxy->port : url.port;
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tuple);
    if (rec) co_return rec;
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, tuple);
    if (cec) co_return cec;
    if (closed_) co_return asio::error::timed_out;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (proxy) {
      if (auto tec = co_await openTunnel(socket, url, *proxy)) co_return tec;
    }
    if constexpr (!std::is_same_v<NextLayer, tcp::socket>) {
      auto& tls = ws_.next_layer();
      error_code addressEc;
      asio::ip::make_address(url.host, addressEc);
      // Name the server for SNI; addresses are not sent as names.
      if (addressEc && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        co_return asio::error::invalid_argument;
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, tuple);
      if (hec) co_return hec;
    }
    ws_.read_message_max(options.readLimit);
    // A client masks what it sends, through this buffer: at the default 4 KiB a 139 KB frame
    // took 34 writes to the socket; one buffer of a frame's size makes it one or two.
    ws_.write_buffer_bytes(kWriteBufferBytes);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    auto [wec] = co_await ws_.async_handshake(url.hostHeader, url.target, tuple);
    if (wec) co_return wec;
    if (closed_) co_return asio::error::timed_out;
    co_return error_code{};
  }

  asio::awaitable<error_code> read(std::string& payload, bool& binary) override {
    auto [ec, n] = co_await ws_.async_read(buffer_, tuple);
    if (!ec) {
      payload = beast::buffers_to_string(buffer_.cdata());
      binary = ws_.got_binary();
    }
    buffer_.clear();
    co_return ec;
  }

 protected:
  asio::awaitable<error_code> writeOnStrand(bool binary, std::string_view data,
                                            std::optional<Duration> limit) override {
    if (writeError_) co_return writeError_;
    if (closed_) co_return writeError_ = asio::error::not_connected;
    if (limit) {
      if (!writeDeadline_) {
        std::weak_ptr<RelayLink> weak = weak_from_this();
        writeDeadline_ = std::make_shared<net::Deadline>(executor(), [weak] {
          if (auto self = weak.lock()) static_cast<LinkImpl*>(self.get())->closeOnStrand();
        });
      }
      writeDeadline_->expiresAfter(*limit);
    }
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), tuple);
    if (writeDeadline_) writeDeadline_->clear();
    if (ec) writeError_ = ec;
    co_return ec;
  }

  void closeOnStrand() override {
    if (closed_) return;
    closed_ = true;
    if (writeDeadline_) writeDeadline_->stop();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;                     // strand only
  std::shared_ptr<net::Deadline> writeDeadline_;  // strand only
  error_code writeError_;                         // strand only; sticky
  bool closed_ = false;                           // strand only
};

}  // namespace

asio::awaitable<error_code> RelayLink::write(bool binary, std::string_view data,
                                             std::optional<Duration> limit) {
  // Only `this` in the awaited expression (GCC 12 mishandles temporaries that live across a
  // co_await in it), and no reference held while waiting: the posted step and then drainWrites
  // hold the link, so queued writes and the link never keep each other alive.
  auto [ec] = co_await asio::async_initiate<decltype(tuple), void(error_code)>(
      [this](auto handler, bool binary, std::string_view data, std::optional<Duration> limit) {
        // The writer resumes where it awaited, not on the strand.
        asio::any_io_executor resumeOn = asio::get_associated_executor(handler, strand_);
        PendingWrite write{binary, data, limit, std::move(resumeOn), std::move(handler)};
        asio::post(strand_, [self = shared_from_this(), write = std::move(write)]() mutable {
          self->enqueue(std::move(write));
        });
      },
      tuple, binary, data, limit);
  co_return ec;
}

void RelayLink::enqueue(PendingWrite write) {
  writes_.push_back(std::move(write));
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(strand_, drainWrites(), asio::detached);
}

asio::awaitable<void> RelayLink::drainWrites() {
  auto self = shared_from_this();
  while (!writes_.empty()) {
    PendingWrite& front = writes_.front();
    const error_code ec = co_await writeOnStrand(front.binary, front.data, front.limit);
    PendingWrite written = std::move(front);
    writes_.pop_front();
    asio::post(written.resumeOn, asio::append(std::move(written.done), ec));
  }
  writing_ = false;
}

void RelayLink::close() {
  asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

asio::awaitable<std::pair<error_code, std::shared_ptr<RelayLink>>> dialRelay(
    asio::any_io_executor strand, std::string url, DialOptions options) {
  using Out = std::pair<error_code, std::shared_ptr<RelayLink>>;
  auto parsed = parseRelayURL(url);
  if (!parsed) co_return Out{asio::error::invalid_argument, nullptr};
  auto proxy = proxyFor(*parsed, options.env);
  if (!proxy) co_return Out{asio::error::invalid_argument, nullptr};

  if (!parsed->secure) {
    auto link = std::make_shared<LinkImpl<tcp::socket>>(strand, strand);
    auto ec = co_await link->open(*parsed, *proxy, options);
    if (ec) {
      link->close();
      co_return Out{ec, nullptr};
    }
    co_return Out{error_code{}, link};
  }

  // One client context for the process (it outlives every stream made from it); the trusted
  // roots are those of the system's default paths.
  static std::shared_ptr<ssl::context> context = [] {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ignored;
    ctx->set_default_verify_paths(ignored);
    return ctx;
  }();
  auto link = std::make_shared<LinkImpl<ssl::stream<tcp::socket>>>(strand, strand, *context);
  auto ec = co_await link->open(*parsed, *proxy, options);
  if (ec) {
    link->close();
    co_return Out{ec, nullptr};
  }
  co_return Out{error_code{}, link};
}

asio::awaitable<bool> probeListener(tcp::endpoint endpoint, Duration limit) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limit);
  auto [ec] = co_await stream.async_connect(endpoint, tuple);
  error_code ignored;
  stream.socket().close(ignored);
  co_return !ec;
}

}  // namespace qd::agent
