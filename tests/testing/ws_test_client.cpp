#include "testing/ws_test_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct WsTestClient::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<tcp::socket> ws{ioc};
  std::thread thread;

  std::mutex mu;
  std::condition_variable changed;
  std::deque<WsMessage> inbox;  // guarded by mu
  bool closed = false;          // guarded by mu
  int closeCode = 0;            // guarded by mu
  std::atomic<bool> reading{true};
  bool readLoopRunning = true;  // io thread only
  std::atomic<int> sendsDone{0};

  asio::awaitable<void> readLoop() {
    struct Ended {
      bool& running;
      ~Ended() { running = false; }
    } ended{readLoopRunning};
    beast::flat_buffer buffer;
    while (reading) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(mu);
      if (ec) {
        closed = true;
        closeCode = ws.reason().code;
        changed.notify_all();
        co_return;
      }
      inbox.push_back({ws.got_binary(), beast::buffers_to_string(buffer.cdata())});
      buffer.clear();
      changed.notify_all();
    }
  }

  // Messages of sendBinaryAsync, written one after another (io thread only).
  std::deque<std::string> pending;

  asio::awaitable<void> drainPending() {
    while (!pending.empty()) {
      ws.binary(true);
      co_await ws.async_write(asio::buffer(pending.front()), asio::as_tuple(asio::use_awaitable));
      pending.pop_front();
      ++sendsDone;
    }
  }

  bool send(std::string data, bool binary) {
    auto result = asio::co_spawn(
        ioc,
        [this, data = std::move(data), binary]() -> asio::awaitable<bool> {
          ws.binary(binary);
          auto [ec, n] =
              co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
          ++sendsDone;
          co_return !ec;
        },
        asio::use_future);
    return result.get();
  }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsTestClient::~WsTestClient() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl->ws).close(ignored);
    impl->work.reset();
  });
  impl_->thread.join();
}

std::unique_ptr<WsTestClient> WsTestClient::connect(std::uint16_t port, std::string path,
                                                    std::string localAddress) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  auto& socket = beast::get_lowest_layer(impl->ws);
  socket.open(tcp::v4(), ec);
  if (!localAddress.empty()) socket.bind({asio::ip::make_address(localAddress), 0}, ec);
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return nullptr;
  impl->ws.read_message_max(64 * 1024 * 1024);
  impl->ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
  if (ec) return nullptr;
  asio::co_spawn(impl->ioc, impl->readLoop(), asio::detached);
  impl->thread = std::thread([io = &impl->ioc] { io->run(); });
  return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(impl)));
}

bool WsTestClient::sendText(std::string data) {
  return impl_->send(std::move(data), false);
}
bool WsTestClient::sendBinary(std::string data) {
  return impl_->send(std::move(data), true);
}

void WsTestClient::sendBinaryAsync(std::string data) {
  asio::post(impl_->ioc, [impl = impl_.get(), data = std::move(data)]() mutable {
    impl->pending.push_back(std::move(data));
    if (impl->pending.size() == 1) asio::co_spawn(impl->ioc, impl->drainPending(), asio::detached);
  });
}

int WsTestClient::sendsCompleted() const {
  return impl_->sendsDone;
}

std::optional<WsMessage> WsTestClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->closed; });
  if (impl_->inbox.empty()) return std::nullopt;
  WsMessage m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

std::string WsTestClient::nextText(std::chrono::milliseconds timeout) {
  auto m = next(timeout);
  return m && !m->binary ? m->data : std::string();
}

bool WsTestClient::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed; });
}

int WsTestClient::closeCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeCode;
}

void WsTestClient::stopReading() {
  impl_->reading = false;
}

void WsTestClient::resumeReading() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->reading = true;
    if (impl->readLoopRunning) return;  // still in its last read, which goes on
    impl->readLoopRunning = true;
    asio::co_spawn(impl->ioc, impl->readLoop(), asio::detached);
  });
}

bool WsTestClient::sendRaw(std::string bytes) {
  auto result = asio::co_spawn(
      impl_->ioc,
      [impl = impl_.get(), bytes = std::move(bytes)]() -> asio::awaitable<bool> {
        auto [ec, n] =
            co_await asio::async_write(beast::get_lowest_layer(impl->ws), asio::buffer(bytes),
                                       asio::as_tuple(asio::use_awaitable));
        co_return !ec;
      },
      asio::use_future);
  return result.get();
}

void WsTestClient::drop() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl->ws).close(ignored);
  });
}

}  // namespace qd::testing
