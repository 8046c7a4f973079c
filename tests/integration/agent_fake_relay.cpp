#include "agent_fake_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <list>
#include <future>
#include <mutex>
#include <thread>

namespace qd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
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
    for (;;) {
      auto [ec, m] = co_await ws->async_read(buffer, tuple);
      if (ec) co_return;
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

std::uint16_t FakeRelay::port() const { return impl_->acceptor.local_endpoint().port(); }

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
  return impl_->changed.wait_for(lock, std::chrono::seconds(5),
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

}  // namespace qd::testing
