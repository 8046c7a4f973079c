#include "net/accept_loop.h"

#include "net/tuple_token.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qd::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One connection through the loop and one wait of a timer, so that the sanitizers have seen
// the types involved before the test runs out of descriptors: their first check of a type
// opens descriptors of its own.
void warmUp(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer wait(io, std::chrono::milliseconds(1));
        co_await wait.async_wait(tuple);
        co_await acceptLoop(
            acceptor, [&] { return asio::any_io_executor(asio::make_strand(io)); },
            [&](tcp::socket) { acceptor.close(); });
      },
      [](std::exception_ptr) {});
  io.run_for(std::chrono::seconds(10));
  io.restart();
}

// The loop meets a process out of file descriptors: with a connection waiting, the soft limit
// is put at the lowest free descriptor, so accepting fails until the limit is put back.
TEST(AcceptLoop, WaitsOutRunningOutOfDescriptorsThenHandsOverAndEndsWhenClosed) {
  asio::io_context io;
  warmUp(io);
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // After two waits or so, descriptors come free again.
  asio::steady_timer giveBack(io, std::chrono::milliseconds(120));
  bool givenBack = false;
  giveBack.async_wait([&](boost::system::error_code) {
    ::setrlimit(RLIMIT_NOFILE, &before);
    givenBack = true;
  });

  std::vector<asio::any_io_executor> chosen;
  std::vector<tcp::socket> accepted;
  std::optional<boost::system::error_code> ended;
  asio::co_spawn(io,
                 acceptLoop(
                     acceptor,
                     [&] {
                       chosen.push_back(asio::make_strand(io));
                       return chosen.back();
                     },
                     [&](tcp::socket socket) {
                       EXPECT_TRUE(givenBack) << "accepted while out of descriptors";
                       EXPECT_TRUE(socket.get_executor() == chosen.back());
                       accepted.push_back(std::move(socket));
                       // Closed while the next accept waits, as a server's close() does.
                       asio::post(io, [&] { acceptor.close(); });
                     }),
                 [&](std::exception_ptr e, boost::system::error_code ec) {
                   EXPECT_FALSE(e);
                   ended = ec;
                 });
  io.run_for(std::chrono::seconds(10));
  ::setrlimit(RLIMIT_NOFILE, &before);

  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].remote_endpoint(), client.local_endpoint());
  EXPECT_GE(chosen.size(), 3u) << "an executor asked for before each accept, the retries too";
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, asio::error::operation_aborted) << "the loop ends when the acceptor closes";
}

}  // namespace
}  // namespace qd::net
