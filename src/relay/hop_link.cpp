#include "relay/hop_link.h"

#include "net/deadline.h"
#include "net/tuple_token.h"
#include "relay/random_bytes.h"
#include "relay/upgrade_check.h"
#include "relay/websocket_accept.h"
#include "wire/base64.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstring>

namespace qd::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using net::tuple;

namespace {
// The answer to the upgrade is a few headers; anything longer is not a relay.
constexpr std::uint32_t kMaxAnswerBytes = 8 * 1024;

std::string hostHeader(const WebSocketAddress& to) {
  const bool v6 = to.host.find(':') != std::string::npos;
  return (v6 ? "[" + to.host + "]" : to.host) + ":" + std::to_string(to.port);
}
}  // namespace

std::optional<WebSocketAddress> parseWebSocketAddress(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  auto address = net::splitHostAndPort(url);
  if (!address) return std::nullopt;
  // An IPv6 address in brackets only (the brackets are gone once taken off), no path, no user.
  const bool bracketed = url.front() == '[';
  if (!bracketed && address->host.find(':') != std::string::npos) return std::nullopt;
  if (address->host.find_first_of("/?#@ []") != std::string::npos) return std::nullopt;
  return address;
}

asio::awaitable<std::pair<error_code, std::shared_ptr<Connection>>> openHop(
    asio::any_io_executor ex, WebSocketAddress to, std::string hello, const RelayOptions& options,
    std::chrono::steady_clock::duration timeout) {
  using Result = std::pair<error_code, std::shared_ptr<Connection>>;
  tcp::socket socket(ex);
  tcp::resolver resolver(ex);
  bool timedOut = false;
  auto deadline = std::make_shared<net::Deadline>(ex, [&] {
    timedOut = true;
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  });
  struct StopOnExit {
    std::shared_ptr<net::Deadline> d;
    ~StopOnExit() { d->stop(); }
  } stopOnExit{deadline};
  deadline->expiresAfter(timeout);
  auto failed = [&](error_code ec) -> Result {
    return {timedOut ? error_code(asio::error::timed_out) : ec, nullptr};
  };

  // An address needs no look-up: Asio's resolver runs each on one thread of its own, where the
  // joins of a busy moment would queue.
  error_code notAddress;
  const auto address = asio::ip::make_address(to.host, notAddress);
  if (!notAddress) {
    auto [cec] = co_await socket.async_connect(tcp::endpoint(address, to.port), tuple);
    if (cec) co_return failed(cec);
  } else {
    auto [rec, endpoints] = co_await resolver.async_resolve(to.host, std::to_string(to.port),
                                                            tcp::resolver::numeric_service, tuple);
    if (rec) co_return failed(rec);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, tuple);
    if (cec) co_return failed(cec);
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  std::uint8_t nonce[16];
  if (!randomBytes(nonce, sizeof nonce)) co_return failed(asio::error::no_recovery);
  const std::string key = wire::encodeBase64({reinterpret_cast<const char*>(nonce), sizeof nonce});
  const std::string request = "GET / HTTP/1.1\r\nHost: " + hostHeader(to) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), tuple);
  if (wec) co_return failed(wec);

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxAnswerBytes);
  parser.skip(true);  // the upgrade's answer has no body; what follows it is frames
  auto [hec, hn] = co_await http::async_read_header(socket, buffer, parser, tuple);
  if (hec) co_return failed(hec);
  const auto& answer = parser.get();
  if (answer.result() != http::status::switching_protocols ||
      !headerHasToken(answer, "Upgrade", "websocket") ||
      answer[http::field::sec_websocket_accept] != websocketAccept(key)) {
    co_return failed(boost::system::errc::make_error_code(boost::system::errc::protocol_error));
  }

  // What the other relay wrote after its answer is the start of its frames.
  FrameReader reader(options.maxMessageBytes, FrameSender::server);
  for (auto left = buffer.cdata(); left.size() > 0;) {
    const auto space = reader.prepare();
    const std::size_t n = std::min(space.size(), left.size());
    std::memcpy(space.data(), left.data(), n);
    reader.commit(n);
    left += n;
  }
  deadline->stop();
  auto hop = std::make_shared<Connection>(std::move(socket), options, std::move(reader),
                                          FrameSender::client);
  hop->start();
  hop->clearReadDeadline();
  // The hello goes before anything forwarded.
  if (auto ec = co_await hop->write(std::move(hello))) {
    hop->close();
    co_return Result{ec, nullptr};
  }
  co_return Result{error_code(), hop};
}

}  // namespace qd::relay
