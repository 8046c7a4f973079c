#include "cluster/redis_client.h"

#include "net/tuple_token.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qd::cluster {

void PrintTo(const RedisReply& reply, std::ostream* os) {
  static const char* const names[] = {"nil", "integer", "string", "status", "error", "array"};
  *os << names[static_cast<int>(reply.type)];
  if (reply.type == RedisReply::Type::integer) *os << " " << reply.integer;
  if (!reply.text.empty()) *os << " \"" << reply.text << "\"";
  if (reply.type == RedisReply::Type::array) {
    *os << " [";
    for (const RedisReply& element : reply.elements) {
      PrintTo(element, os);
      *os << ", ";
    }
    *os << "]";
  }
}

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Result = std::pair<error_code, RedisReply>;
using namespace std::chrono_literals;

constexpr const char* kRedisServer = "/usr/bin/redis-server";

RedisReply nil() {
  return {};
}
RedisReply integer(long long n) {
  return {RedisReply::Type::integer, n, {}, {}};
}
RedisReply string(std::string s) {
  return {RedisReply::Type::string, 0, std::move(s), {}};
}
RedisReply status(std::string s) {
  return {RedisReply::Type::status, 0, std::move(s), {}};
}
RedisReply error(std::string s) {
  return {RedisReply::Type::error, 0, std::move(s), {}};
}
RedisReply array(std::vector<RedisReply> elements) {
  return {RedisReply::Type::array, 0, {}, std::move(elements)};
}

// A loopback port that nothing listens on (until someone takes it).
std::uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// A redis-server of the test's own on a loopback port, without persistence.
class RedisServer {
 public:
  explicit RedisServer(std::uint16_t port) : port_(port) {}
  RedisServer(const RedisServer&) = delete;
  ~RedisServer() { kill(); }

  // Starts the server and waits until it accepts connections.
  bool start() {
    const std::string port = std::to_string(port_);
    std::vector<std::string> args{
        kRedisServer,   "--bind", "127.0.0.1",   "--port", port,         "--save", "",
        "--appendonly", "no",     "--daemonize", "no",     "--loglevel", "warning"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, kRedisServer, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    asio::io_context io;
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      tcp::socket probe(io);
      error_code ec;
      probe.connect({asio::ip::address_v4::loopback(), port_}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  const std::uint16_t port_;
  pid_t pid_ = -1;
};

// A server that answers its one connection's first read with `reply` and then only waits for
// the connection to end.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}),
        thread_([this, reply = std::move(reply)] {
          tcp::socket socket(io_);
          error_code ec;
          acceptor_.accept(socket, ec);
          char buffer[4096];
          socket.read_some(asio::buffer(buffer), ec);
          if (!ec) asio::write(socket, asio::buffer(reply), ec);
          while (!ec) socket.read_some(asio::buffer(buffer), ec);
        }) {}
  ~ScriptedServer() {
    // Ends a wait for a connection that never came.
    asio::io_context io;
    tcp::socket last(io);
    error_code ignored;
    last.connect(acceptor_.local_endpoint(), ignored);
    last.close(ignored);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The clients and their callers run on one thread of io_; each test blocks on their results.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}

  ~ClientTest() override {
    work_.reset();
    runner_.join();
  }

  // Runs `task` on io_ and waits for it.
  template <class T>
  T await(asio::awaitable<T> task) {
    std::future<T> result = start(std::move(task));
    if (result.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "a client call never completed\n");
      std::abort();
    }
    return result.get();
  }

  // Starts `task` on io_ without waiting for it.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
};

// A client connected to a server of the test's own.
class RedisClientTest : public ClientTest {
 protected:
  ~RedisClientTest() override {
    if (client_) client_->close();
  }

  void SetUp() override {
    if (::access(kRedisServer, X_OK) != 0) GTEST_SKIP() << kRedisServer << " is not installed";
    port_ = freePort();
    server_.emplace(port_);
    ASSERT_TRUE(server_->start());
    client_ = RedisClient::make(io_.get_executor(), "127.0.0.1", port_);
    ASSERT_EQ(await(client_->connect(2s)), error_code{});
  }

  Result run(std::vector<std::string> args, RedisClient::Duration timeout = 2s) {
    return await(client_->command(std::move(args), timeout));
  }

  std::uint16_t port_ = 0;
  std::optional<RedisServer> server_;
  std::shared_ptr<RedisClient> client_;
};

TEST_F(RedisClientTest, RepliesOfEveryType) {
  struct Case {
    std::vector<std::string> args;
    RedisReply expected;
  };
  const Case cases[] = {
      {{"SET", "k", "v"}, status("OK")},
      {{"GET", "k"}, string("v")},
      {{"GET", "missing"}, nil()},
      {{"INCR", "n"}, integer(1)},
      {{"INCRBY", "n", "-5"}, integer(-4)},
      {{"INCR", "k"}, error("ERR value is not an integer or out of range")},
      {{"NOSUCHCOMMAND"}, error("ERR unknown command 'NOSUCHCOMMAND', with args beginning with: ")},
      {{"EVAL", "return {}", "0"}, array({})},
      // Nested arrays, and every other type as an element; false is nil.
      {{"EVAL",
        "return {1, {'a', {2, 'b'}}, redis.status_reply('fine'), redis.error_reply('OOPS no'), "
        "false, 'end'}",
        "0"},
       array({integer(1), array({string("a"), array({integer(2), string("b")})}), status("fine"),
              error("OOPS no"), nil(), string("end")})},
      // After the error replies, the connection goes on.
      {{"PING"}, status("PONG")},
  };
  for (const Case& c : cases) {
    auto [ec, reply] = run(c.args);
    EXPECT_EQ(ec, error_code{}) << c.args[0];
    EXPECT_EQ(reply, c.expected) << c.args[0];
  }
  EXPECT_TRUE(client_->connected());
}

TEST_F(RedisClientTest, ArgumentsAndValuesAreBinarySafe) {
  const std::string key("key with\r\nCRLF\0", 15);
  const std::string small("a\0b\r\n$3\r\n*1\r\n", 14);
  std::string large(1 << 20, '\0');  // larger than any one read or write
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 256);

  for (const std::string& value : {small, large, std::string()}) {
    EXPECT_EQ(run({"SET", key, value}).second, status("OK"));
    EXPECT_EQ(run({"STRLEN", key}).second, integer(static_cast<long long>(value.size())));
    auto [ec, reply] = run({"GET", key});
    EXPECT_EQ(ec, error_code{});
    EXPECT_EQ(reply.type, RedisReply::Type::string);
    EXPECT_TRUE(reply.text == value) << "value of " << value.size() << " bytes came back changed";
  }
}

TEST_F(RedisClientTest, NoArgumentsIsRefusedAndNothingIsSent) {
  // Redis answers nothing to an empty command, so sent it would take the next command's reply.
  EXPECT_EQ(run({}).first, asio::error::invalid_argument);
  EXPECT_EQ(run({"ECHO", "next"}).second, string("next"));
}

// 4 threads × 50 callers × 10 rounds, each round an INCR of the caller's own key (its replies
// count 1, 2, 3... only if it gets its own) and one of a shared counter (2000 distinct replies).
// The client runs on a pool of its own; every caller resumes on its own thread's context.
TEST_F(RedisClientTest, ConcurrentCallersOnSeveralThreadsEachGetTheirOwnReplies) {
  constexpr int kThreads = 4, kCallers = 50, kRounds = 10;
  asio::thread_pool pool(2);
  const auto shared = RedisClient::make(pool.get_executor(), "127.0.0.1", port_);
  ASSERT_EQ(await(shared->connect(2s)), error_code{});

  struct Thread {
    asio::io_context io;
    std::vector<long long> totals;
    int failures = 0;
  };
  std::vector<Thread> threads(kThreads);
  // The arguments made before each co_await: GCC 12 mishandles temporaries that live across one.
  auto caller = [&](Thread& t, std::string key) -> asio::awaitable<void> {
    const std::vector<std::string> incrOwn{"INCR", key}, incrTotal{"INCR", "total"};
    for (long long round = 1; round <= kRounds; ++round) {
      auto [ownEc, own] = co_await shared->command(incrOwn, 10s);
      if (!t.io.get_executor().running_in_this_thread()) ++t.failures;
      if (ownEc || own != integer(round)) ++t.failures;
      auto [totalEc, total] = co_await shared->command(incrTotal, 10s);
      if (!t.io.get_executor().running_in_this_thread()) ++t.failures;
      if (totalEc || total.type != RedisReply::Type::integer) ++t.failures;
      t.totals.push_back(total.integer);
    }
  };
  for (int i = 0; i < kThreads; ++i) {
    for (int j = 0; j < kCallers; ++j) {
      std::string key = "caller:" + std::to_string(i) + ":" + std::to_string(j);
      asio::co_spawn(threads[i].io, caller(threads[i], std::move(key)), asio::detached);
    }
  }
  std::vector<std::thread> running;
  for (Thread& t : threads) running.emplace_back([&t] { t.io.run_for(60s); });
  for (std::thread& r : running) r.join();

  std::set<long long> totals;
  for (const Thread& t : threads) {
    EXPECT_EQ(t.failures, 0);
    totals.insert(t.totals.begin(), t.totals.end());
  }
  constexpr long long kAll = kThreads * kCallers * kRounds;
  ASSERT_EQ(totals.size(), static_cast<std::size_t>(kAll)) << "a total seen twice, or missing";
  EXPECT_EQ(*totals.begin(), 1);
  EXPECT_EQ(*totals.rbegin(), kAll);
  EXPECT_EQ(run({"GET", "total"}).second, string(std::to_string(kAll)));
  shared->close();
}

// BLPOP on an empty list holds the connection: the commands behind it wait too.
TEST_F(RedisClientTest, ServerKilledFailsTheWaitingCommandsAndAReconnectWorks) {
  auto blocked = start(client_->command({"BLPOP", "list", "0"}, 10s));
  auto behind = start(client_->command({"PING"}, 10s));
  std::this_thread::sleep_for(100ms);
  const auto killed = Clock::now();
  server_->kill();

  EXPECT_NE(blocked.get().first, error_code{});
  EXPECT_NE(behind.get().first, error_code{});
  EXPECT_LT(Clock::now() - killed, 2s) << "failed by the timeout, not by the closed connection";
  EXPECT_FALSE(client_->connected());
  EXPECT_EQ(run({"PING"}).first, asio::error::not_connected);
  EXPECT_EQ(await(client_->connect(2s)), asio::error::connection_refused);

  ASSERT_TRUE(server_->start());
  ASSERT_EQ(await(client_->connect(2s)), error_code{});
  EXPECT_TRUE(client_->connected());
  EXPECT_EQ(run({"PING"}).second, status("PONG"));
}

TEST_F(RedisClientTest, ALateReplyClosesTheConnectionAndFailsEveryCommandOnIt) {
  const auto sent = Clock::now();
  auto late = start(client_->command({"BLPOP", "list", "0"}, 100ms));
  auto behind = start(client_->command({"PING"}, 10s));

  EXPECT_EQ(late.get().first, asio::error::timed_out);
  EXPECT_GE(Clock::now() - sent, 100ms);
  EXPECT_EQ(behind.get().first, asio::error::timed_out);
  EXPECT_LT(Clock::now() - sent, 2s);
  EXPECT_FALSE(client_->connected());

  ASSERT_EQ(await(client_->connect(2s)), error_code{});
  EXPECT_EQ(run({"ECHO", "fresh"}).second, string("fresh"));
}

TEST_F(RedisClientTest, CloseFailsWaitingCommandsAndAllowsConnectingAgain) {
  EXPECT_EQ(await(client_->connect(2s)), asio::error::already_connected);
  auto blocked = start(client_->command({"BLPOP", "list", "0"}, 10s));
  std::this_thread::sleep_for(50ms);
  client_->close();
  EXPECT_FALSE(client_->connected());
  client_->close();

  EXPECT_EQ(blocked.get().first, asio::error::operation_aborted);
  EXPECT_EQ(run({"PING"}).first, asio::error::not_connected);
  ASSERT_EQ(await(client_->connect(2s)), error_code{});
  EXPECT_EQ(run({"PING"}).second, status("PONG"));
}

TEST_F(RedisClientTest, ADroppedClientClosesItsConnection) {
  auto clients = [&] {
    auto [ec, reply] = run({"CLIENT", "LIST"});
    return std::count(reply.text.begin(), reply.text.end(), '\n');
  };
  auto other = RedisClient::make(io_.get_executor(), "127.0.0.1", port_);
  ASSERT_EQ(await(other->connect(2s)), error_code{});
  EXPECT_EQ(clients(), 2);
  other.reset();
  for (auto until = Clock::now() + 2s; clients() != 1 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(clients(), 1);
}

TEST_F(RedisClientTest, ConnectResolvesNamesAndFailsPromptlyWhereNothingListens) {
  struct Case {
    std::string host;
    std::uint16_t port;
    bool succeeds;
  };
  const Case cases[] = {
      {"localhost", port_, true},  // perhaps ::1 first, where the server does not listen
      {"127.0.0.1", freePort(), false},
      {"no-such-host.invalid", port_, false},
  };
  for (const Case& c : cases) {
    auto client = RedisClient::make(io_.get_executor(), c.host, c.port);
    const auto started = Clock::now();
    const error_code ec = await(client->connect(3s));
    EXPECT_EQ(!ec, c.succeeds) << c.host << ": " << ec.message();
    EXPECT_EQ(client->connected(), c.succeeds) << c.host;
    if (c.host == "127.0.0.1") {
      EXPECT_LT(Clock::now() - started, 1s) << "refused, not timed out";
    }
    client->close();
  }
}

// A listener whose queue is full: the connection is never set up.
TEST_F(ClientTest, ConnectGivesUpAtItsTimeout) {
  asio::io_context io;
  tcp::acceptor full(io, {asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  std::vector<tcp::socket> queued;
  for (int i = 0; i < 4; ++i) {
    queued.emplace_back(io, tcp::v4());
    queued.back().non_blocking(true);
    const auto to = full.local_endpoint();
    // Asio's own connect would wait for the connection.
    (void)::connect(queued.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  }
  auto client = RedisClient::make(io_.get_executor(), "127.0.0.1", full.local_endpoint().port());
  const auto started = Clock::now();
  EXPECT_EQ(await(client->connect(200ms)), asio::error::timed_out);
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_FALSE(client->connected());
}

// hiredis 0.14 parses arrays nested at most 7 deep.
TEST_F(ClientTest, AReplyThatCannotBeParsedClosesTheConnection) {
  std::string tooDeep;
  for (int i = 0; i < 9; ++i) tooDeep += "*1\r\n";
  tooDeep += ":1\r\n";
  for (const std::string& reply : {std::string("@what\r\n"), tooDeep}) {
    ScriptedServer scripted(reply);
    auto client = RedisClient::make(io_.get_executor(), "127.0.0.1", scripted.port());
    ASSERT_EQ(await(client->connect(2s)), error_code{});
    EXPECT_EQ(await(client->command({"PING"})).first, boost::system::errc::protocol_error) << reply;
    EXPECT_FALSE(client->connected());
  }
}

}  // namespace
}  // namespace qd::cluster
