#include "agent_fake_relay.h"

#include "net/tuple_token.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace qd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
using net::tuple;
using Stream = websocket::stream<tcp::socket>;
}  // namespace

struct FakeRelay::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<std::string> reply;
  After after = After::close;
  std::thread thread;
  std::list<std::shared_ptr<Stream>> open;  // io thread only

  mutable std::mutex mu;
  std::condition_variable changed;
  int connections = 0;       // guarded by mu
  int hellos = 0;            // guarded by mu
  int later = 0;             // guarded by mu
  int closeCode = -1;        // guarded by mu; -1 until a connection ends after its hello
  std::string firstMessage;  // guarded by mu

  asio::awaitable<void> serveOne(std::shared_ptr<Stream> ws) {
    auto [aec] = co_await ws->async_accept(tuple);
    if (aec) co_return;
    {
      std::lock_guard lock(mu);
      ++connections;
    }
    open.push_back(ws);
    beast::flat_buffer buffer;
    auto [rec, n] = co_await ws->async_read(buffer, tuple);
    if (rec) co_return;
    {
      std::lock_guard lock(mu);
      ++hellos;
      firstMessage = beast::buffers_to_string(buffer.cdata());
      changed.notify_all();
    }
    buffer.clear();
    if (reply) {
      ws->text(true);
      auto [wec, wn] = co_await ws->async_write(asio::buffer(*reply), tuple);
      if (wec) co_return;
    } else if (after == After::close) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
      co_return;
    }
    if (after == After::stall) co_return;  // `open` keeps the connection
    for (;;) {
      auto [ec, m] = co_await ws->async_read(buffer, tuple);
      if (ec) {
        std::lock_guard lock(mu);
        closeCode = ws->reason().code;
        changed.notify_all();
        co_return;
      }
      buffer.clear();
      std::lock_guard lock(mu);
      ++later;
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      auto ws = std::make_shared<Stream>(std::move(socket));
      asio::co_spawn(ioc, serveOne(ws), asio::detached);
    }
  }
};

FakeRelay::FakeRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FakeRelay> FakeRelay::start(std::optional<std::string> reply, After after) {
  auto impl = std::make_unique<Impl>();
  impl->reply = std::move(reply);
  impl->after = after;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  asio::co_spawn(impl->ioc, impl->acceptLoop(), asio::detached);
  impl->thread = std::thread([io = &impl->ioc] { io->run(); });
  return std::unique_ptr<FakeRelay>(new FakeRelay(std::move(impl)));
}

FakeRelay::~FakeRelay() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FakeRelay::port() const {
  return impl_->acceptor.local_endpoint().port();
}

int FakeRelay::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::string FakeRelay::firstMessage() const {
  std::lock_guard lock(impl_->mu);
  return impl_->firstMessage;
}

int FakeRelay::messagesAfterHello() const {
  std::lock_guard lock(impl_->mu);
  return impl_->later;
}

bool FakeRelay::waitForHello(int count) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return impl_->hellos >= count; });
}

void FakeRelay::dropAll() {
  std::promise<void> done;
  asio::post(impl_->ioc, [this, &done] {
    for (auto& ws : impl_->open) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
    }
    impl_->open.clear();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeRelay::sendToAll(std::string data, bool binary) {
  std::promise<void> done;
  asio::co_spawn(
      impl_->ioc,
      [this, &data, binary]() -> asio::awaitable<void> {
        for (auto& ws : impl_->open) {
          ws->binary(binary);
          co_await ws->async_write(asio::buffer(data), tuple);
        }
      },
      [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

int FakeRelay::lastCloseCode() {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->closeCode >= 0; });
  return impl_->closeCode;
}

namespace {

// Copies bytes one way until either side fails, then closes both.
template <class From, class To>
asio::awaitable<void> pipe(std::shared_ptr<From> from, std::shared_ptr<To> to) {
  std::array<char, 16384> data;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(data), tuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(data.data(), n), tuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  from->lowest_layer().close(ignored);
  to->lowest_layer().close(ignored);
}

}  // namespace

struct FakeConnectProxy::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t target = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::string lastRequest;  // guarded by mu

  asio::awaitable<void> serveOne(std::shared_ptr<tcp::socket> client) {
    std::string request;
    auto [ec, n] =
        co_await asio::async_read_until(*client, asio::dynamic_buffer(request), "\r\n\r\n", tuple);
    if (ec) co_return;
    {
      std::lock_guard lock(mu);
      lastRequest = request.substr(0, n);
    }
    auto upstream = std::make_shared<tcp::socket>(ioc);
    auto [cec] =
        co_await upstream->async_connect({asio::ip::make_address("127.0.0.1"), target}, tuple);
    std::string answer =
        cec ? "HTTP/1.1 502 Bad Gateway\r\n\r\n" : "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(answer), tuple);
    if (cec || wec) co_return;
    asio::co_spawn(ioc, pipe(client, upstream), asio::detached);
    asio::co_spawn(ioc, pipe(upstream, client), asio::detached);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(ioc, serveOne(std::make_shared<tcp::socket>(std::move(socket))),
                     asio::detached);
    }
  }
};

FakeConnectProxy::FakeConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FakeConnectProxy> FakeConnectProxy::start(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->target = port;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  asio::co_spawn(impl->ioc, impl->acceptLoop(), asio::detached);
  impl->thread = std::thread([io = &impl->ioc] { io->run(); });
  return std::unique_ptr<FakeConnectProxy>(new FakeConnectProxy(std::move(impl)));
}

FakeConnectProxy::~FakeConnectProxy() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FakeConnectProxy::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeConnectProxy::lastRequest() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastRequest;
}

struct FakeTlsFront::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::uint16_t target = 0;
  std::thread thread;

  asio::awaitable<void> serveOne(tcp::socket socket) {
    auto client = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
    auto [hec] = co_await client->async_handshake(asio::ssl::stream_base::server, tuple);
    if (hec) co_return;
    auto upstream = std::make_shared<tcp::socket>(ioc);
    auto [cec] =
        co_await upstream->async_connect({asio::ip::make_address("127.0.0.1"), target}, tuple);
    if (cec) co_return;
    asio::co_spawn(ioc, pipe(client, upstream), asio::detached);
    asio::co_spawn(ioc, pipe(upstream, client), asio::detached);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(ioc, serveOne(std::move(socket)), asio::detached);
    }
  }
};

FakeTlsFront::FakeTlsFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FakeTlsFront> FakeTlsFront::start(const std::string& certFile,
                                                  const std::string& keyFile, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->target = port;
  boost::system::error_code ec;
  impl->tls.use_certificate_chain_file(certFile, ec);
  if (!ec) impl->tls.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return nullptr;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  asio::co_spawn(impl->ioc, impl->acceptLoop(), asio::detached);
  impl->thread = std::thread([io = &impl->ioc] { io->run(); });
  return std::unique_ptr<FakeTlsFront>(new FakeTlsFront(std::move(impl)));
}

FakeTlsFront::~FakeTlsFront() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FakeTlsFront::port() const {
  return impl_->acceptor.local_endpoint().port();
}

}  // namespace qd::testing
