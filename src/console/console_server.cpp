#include "console/console_server.h"

#include "base/relay_address.h"
#include "console/console_listener.h"
#include "console/help_request.h"
#include "console/help_wait.h"
#include "console/lan_address.h"
#include "console/multipart_reader.h"
#include "console/request_guard.h"
#include "console/upload_store.h"
#include "console/web_assets.h"
#include "console/write_json.h"
#include "files/limits.h"
#include "files/outgoing.h"
#include "net/accept_loop.h"
#include "net/offload.h"
#include "net/tuple_token.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace qd::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Response = http::response<http::string_body>;

namespace {
using net::tuple;
// How often the help route reads the help state while it waits for the code.
constexpr auto kHelpPollStep = std::chrono::milliseconds(100);
// Bodies of routes other than the upload are small JSON requests at most.
constexpr std::size_t kSmallBodyLimit = 1024 * 1024;
// The largest upload request: the largest file plus room for the form around it.
constexpr std::uint64_t kUploadBodyLimit = files::maxTransferBytes + 1024;

Response errorReply(http::status status, std::string_view text, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

Response jsonReply(JsonFields fields, unsigned version) {
  Response res{http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.body() = writeJSON(std::move(fields));
  return res;
}

std::string_view codeOrPlaceholder(const std::string& code) {
  return code.empty() ? kNoCode : std::string_view(code);
}

// A reply sent before the request's body was read is followed by our FIN, and the rest of
// the body is read and dropped for a while before the socket is closed: closing on unread
// bytes resets the connection, and a client still sending (a browser posting a large form)
// would lose the reply to the reset.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 8 * 1024 * 1024;

asio::awaitable<void> drainAndClose(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer limit(socket.get_executor(), kDrainTime);
  limit.async_wait([&socket](error_code e) {
    error_code ignored;
    if (!e) socket.cancel(ignored);
  });
  std::array<char, 64 * 1024> scratch;
  for (std::size_t dropped = 0; dropped < kDrainBytes;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(scratch), tuple);
    if (rec) break;
    dropped += n;
  }
  limit.cancel();
}

// The content type of an embedded file, by its name's extension.
std::string_view contentTypeOf(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
  };
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

// A client that sent "Expect: 100-continue" (HTTP/1.1 only) waits for the interim answer
// "100 Continue" before it sends the body, or for a while (curl: a second) when none comes. It
// gets one when its body is about to be read; a request answered without reading its body
// gets its final answer at once instead, and the connection is closed after it.
bool expectsContinue(const http::request_parser<http::empty_body>& head) {
  const auto& fields = head.get();
  if (fields.version() < 11 || head.is_done()) return false;
  const auto it = fields.find(http::field::expect);
  return it != fields.end() && beast::iequals(it->value(), "100-continue");
}

// Sends "100 Continue" when the client waits for it; false when the connection failed.
asio::awaitable<bool> continueIfExpected(tcp::socket& socket,
                                         const http::request_parser<http::empty_body>& head) {
  if (!expectsContinue(head)) co_return true;
  static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(interim), tuple);
  co_return !ec;
}

std::optional<std::string_view> headerOf(const http::fields& fields, http::field name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value());
}
}  // namespace

class ConsoleState : public std::enable_shared_from_this<ConsoleState> {
 public:
  ConsoleState(ConsoleBackend& backend, ConsoleOptions options)
      : backend_(backend), options_(options) {}

  asio::awaitable<void> serveConnection(tcp::socket socket);
  std::uint16_t port = 0;

 private:
  asio::awaitable<Response> route(std::string_view path,
                                  const http::request<http::string_body>& req);
  Response page(unsigned version);
  // The embedded file that `path` names under web/ (the page itself excepted), or nullopt.
  static std::optional<Response> webAsset(std::string_view path, unsigned version);
  asio::awaitable<Response> help(const std::string& body, unsigned version);
  asio::awaitable<Response> status(unsigned version);
  // Reads the upload's body from `socket` and sends its file; sets `closeAfter` when the
  // body was not read to its end.
  asio::awaitable<Response> upload(tcp::socket& socket, beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& head, bool& closeAfter);
  asio::awaitable<std::string> publicRelay() {
    co_return co_await net::offload(blocking_, [this] { return backend_.publicRelay(); });
  }

  ConsoleBackend& backend_;
  const ConsoleOptions options_;
  asio::thread_pool blocking_{2};
};

asio::awaitable<void> ConsoleState::serveConnection(tcp::socket socket) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> head;
    // No limit while the header is read: each route sets its own once the path is known.
    head.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, head, tuple);
    if (ec) co_return;
    const auto& fields = head.get();
    unsigned version = fields.version();
    std::string_view target = fields.target();
    std::string path(target.substr(0, target.find('?')));
    bool keepAlive = fields.keep_alive();
    bool closeAfter = false;
    Response res;

    RequestOrigin origin{headerOf(fields, http::field::host), headerOf(fields, http::field::origin),
                         std::nullopt, path};
    // Two Host headers name no single host: answered as if there were none, whichever comes first.
    if (fields.count(http::field::host) > 1) origin.host.reset();
    if (auto it = fields.find("Sec-Fetch-Site"); it != fields.end())
      origin.secFetchSite = it->value();
    if (auto reason = refuseRequest(origin, port)) {
      res = errorReply(http::status::forbidden, *reason, version);
      closeAfter = true;
    } else if (path == "/api/send-file") {
      res = co_await upload(socket, buffer, head, closeAfter);
    } else if (head.content_length().value_or(0) > kSmallBodyLimit) {
      // No route but the upload reads a body this large: answer as if it were empty, unread,
      // and close the connection.
      closeAfter = true;
      http::request<http::string_body> req{head.release().base()};
      res = co_await route(path, req);
    } else {
      if (!co_await continueIfExpected(socket, head)) co_return;
      http::request_parser<http::string_body> full{std::move(head)};
      full.body_limit(kSmallBodyLimit);
      auto [bec, bn] = co_await http::async_read(socket, buffer, full, tuple);
      if (bec && bec != http::error::body_limit) co_return;
      closeAfter = static_cast<bool>(bec);
      auto req = full.release();
      if (bec) req.body().clear();
      res = co_await route(path, req);
    }
    res.keep_alive(keepAlive && !closeAfter);
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, res, tuple);
    if (!wec && closeAfter) co_await drainAndClose(socket);
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<Response> ConsoleState::route(std::string_view path,
                                              const http::request<http::string_body>& req) {
  unsigned version = req.version();
  if (path == "/api/help") co_return co_await help(req.body(), version);
  if (path == "/api/status") co_return co_await status(version);
  if (path == "/api/stop") {
    backend_.stopHelp();
    co_return jsonReply({{"status", "Stopped."}}, version);
  }
  if (auto asset = webAsset(path, version)) co_return std::move(*asset);
  co_return page(version);
}

std::optional<Response> ConsoleState::webAsset(std::string_view path, unsigned version) {
  if (path == "/" || path == "/index.html" || !path.starts_with("/")) return std::nullopt;
  auto bytes = webFile("web" + std::string(path));
  if (!bytes) return std::nullopt;
  Response res{http::status::ok, version};
  res.set(http::field::content_type, contentTypeOf(path));
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(*bytes);
  return res;
}

Response ConsoleState::page(unsigned version) {
  auto stored = webFile("web/index.html");
  if (!stored) return errorReply(http::status::internal_server_error, "missing page", version);
  std::string html(*stored);
  std::string code = backend_.snapshot().code;
  if (code.size() == 6 && code != kNoCode) {
    const std::string placeholder = ">" + std::string(kNoCode) + "<";
    if (auto at = html.find(placeholder); at != std::string::npos) {
      html.replace(at, placeholder.size(), ">" + code + "<");
    }
  }
  Response res{http::status::ok, version};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  // No other site may frame the page: framed, it would press Start by itself on that site's
  // behalf, and its buttons could be laid under the foreign page's own.
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.set("X-Frame-Options", "DENY");
  res.body() = std::move(html);
  return res;
}

asio::awaitable<Response> ConsoleState::help(const std::string& body, unsigned version) {
  std::string server = readHelpServer(body);
  if (server.empty() || namesLocalMachine(server)) server = co_await publicRelay();
  backend_.startHelp(server);
  auto s =
      co_await waitForCode([this] { return backend_.snapshot(); },
                           std::chrono::steady_clock::now() + options_.helpWait, kHelpPollStep);
  if (s.phase == HelpPhase::failed) {
    co_return jsonReply({{"code", kNoCode}, {"status", s.status}}, version);
  }
  // The code, or the placeholder when the wait ran out first.
  std::string address = lanAddress();
  co_return jsonReply(
      {{"address", address}, {"code", codeOrPlaceholder(s.code)}, {"status", s.status}}, version);
}

asio::awaitable<Response> ConsoleState::status(unsigned version) {
  auto s = backend_.snapshot();
  std::string relay = co_await publicRelay();
  std::string address = lanAddress();
  // The page takes its file limits from here rather than keeping copies of its own.
  static const std::string chunkBytes = std::to_string(files::fileChunkBytes);
  static const std::string maxBytes = std::to_string(files::maxTransferBytes);
  co_return jsonReply({{"address", address},
                       {"code", codeOrPlaceholder(s.code)},
                       {"fileChunkBytes", chunkBytes},
                       {"maxTransferBytes", maxBytes},
                       {"relay", relay},
                       {"status", s.status}},
                      version);
}

asio::awaitable<Response> ConsoleState::upload(tcp::socket& socket, beast::flat_buffer& buffer,
                                               http::request_parser<http::empty_body>& head,
                                               bool& closeAfter) {
  unsigned version = head.get().version();
  if (head.get().method_string() != "POST") {
    if (head.content_length().value_or(0) > kSmallBodyLimit || expectsContinue(head)) {
      closeAfter = true;
      co_return errorReply(http::status::method_not_allowed, "method", version);
    }
    http::request_parser<http::string_body> drain{std::move(head)};
    drain.body_limit(kSmallBodyLimit);
    auto [ec, n] = co_await http::async_read(socket, buffer, drain, tuple);
    closeAfter = static_cast<bool>(ec);
    co_return errorReply(http::status::method_not_allowed, "method", version);
  }
  auto chooseFirst = [&] { return jsonReply({{"status", "Choose a file first."}}, version); };
  auto boundary = MultipartReader::boundaryOf(head.get()[http::field::content_type]);
  if (!boundary || head.content_length().value_or(0) > kUploadBodyLimit) {
    closeAfter = true;
    co_return chooseFirst();
  }

  // Nothing left that would refuse the upload before its body: the client may send it.
  if (!co_await continueIfExpected(socket, head)) {
    closeAfter = true;
    co_return chooseFirst();
  }

  UploadStore store;
  bool haveFile = false;
  std::string fileName;
  MultipartReader form(*boundary, {
                                      [&](const PartHeader& part) {
                                        // The first part of the field "file" with a file name is
                                        // the file; the rest is skipped.
                                        if (haveFile || part.name != "file" || !part.fileName ||
                                            part.fileName->empty())
                                          return false;
                                        haveFile = true;
                                        fileName = *part.fileName;
                                        return true;
                                      },
                                      [&](std::string_view bytes) { return store.append(bytes); },
                                  });

  http::request_parser<http::buffer_body> body{std::move(head)};
  body.body_limit(kUploadBodyLimit);
  std::array<char, 64 * 1024> chunk;
  bool readFailed = false;
  while (!body.is_done()) {
    body.get().body().data = chunk.data();
    body.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(socket, buffer, body, tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      readFailed = true;
      break;
    }
    std::size_t got = chunk.size() - body.get().body().size;
    if (!form.feed({chunk.data(), got})) {
      readFailed = true;
      break;
    }
  }
  if (readFailed) closeAfter = true;
  if (readFailed || !form.finished() || !haveFile) co_return chooseFirst();

  std::string err = co_await backend_.sendLocalFile(
      fileName, [&store](char* out, std::size_t n) { return store.read(out, n); }, store.size());
  co_return jsonReply(
      {{"status", err.empty() ? "File sent to support."
                              : "File was not sent. Keep the app open and try again."}},
      version);
}

ConsoleServer::ConsoleServer(tcp::acceptor acceptor, std::shared_ptr<ConsoleState> state)
    : acceptor_(std::move(acceptor)), state_(std::move(state)) {
  error_code ec;
  state_->port = acceptor_.local_endpoint(ec).port();
}

ConsoleServer::~ConsoleServer() = default;

std::shared_ptr<ConsoleServer> ConsoleServer::listen(asio::any_io_executor ex,
                                                     ConsoleBackend& backend,
                                                     ConsoleOptions options) {
  tcp::acceptor acceptor(ex);
  if (listenOnLoopback(acceptor, options.preferredPort)) return nullptr;
  return std::shared_ptr<ConsoleServer>(
      new ConsoleServer(std::move(acceptor), std::make_shared<ConsoleState>(backend, options)));
}

std::uint16_t ConsoleServer::port() const {
  return state_->port;
}

std::string ConsoleServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

asio::awaitable<error_code> ConsoleServer::serve() {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await net::acceptLoop(
      acceptor_, [ex] { return asio::any_io_executor(asio::make_strand(ex)); },
      [this](tcp::socket socket) {
        auto connEx = socket.get_executor();
        asio::co_spawn(connEx, state_->serveConnection(std::move(socket)), asio::detached);
      });
}

}  // namespace qd::console
