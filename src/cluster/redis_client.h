// An asynchronous client of a Redis server, for the state that a cluster's relays share. The I/O
// is Asio's; hiredis only encodes the commands and parses the replies.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qd::cluster {

struct RedisReply {
  enum class Type { nil, integer, string, status, error, array };
  Type type = Type::nil;
  long long integer = 0;
  std::string text;                  // string, status and error replies
  std::vector<RedisReply> elements;  // array replies

  friend bool operator==(const RedisReply&, const RedisReply&) = default;
};

// One connection to a Redis server. Commands are pipelined: they go out in the order given, each
// caller gets its own command's reply. Thread-safe: callable from coroutines on any executor;
// the client's own work runs on a strand of the executor it is made with.
// Not for SUBSCRIBE or MONITOR: a reply that no command waits for closes the connection.
class RedisClient : public std::enable_shared_from_this<RedisClient> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  static std::shared_ptr<RedisClient> make(boost::asio::any_io_executor ex, std::string host,
                                           std::uint16_t port);
  ~RedisClient();

  // Connects (resolving `host` if it is a name), within `timeout`. A client may connect again
  // after it failed or was closed; while it is connected or connecting, connect() fails with
  // already_connected or already_started.
  boost::asio::awaitable<boost::system::error_code> connect(Duration timeout);

  // Sends one command (binary-safe arguments) and waits for its reply, at most `timeout`. An
  // error_code when the client is not connected, the connection fails, or the reply does not
  // come in time: the connection is then closed and every command waiting on it fails too (a
  // late reply would be matched to the wrong command). A Redis error reply ("-ERR ...") is a
  // reply of type error, not an error_code. No arguments: invalid_argument.
  boost::asio::awaitable<std::pair<boost::system::error_code, RedisReply>> command(
      std::vector<std::string> args, Duration timeout = std::chrono::seconds(1));

  bool connected() const { return connected_.load(); }  // thread-safe

  // Called on the client's strand each time a connection it made has ended (failed or closed),
  // so that its owner need not wait for a command to fail to notice. Set before connecting.
  void onConnectionEnd(std::function<void()> told) { connectionEnd_ = std::move(told); }

  // Closes the connection (or stops connecting); waiting commands fail with operation_aborted.
  // Idempotent.
  void close();

 private:
  class Connection;
  struct Attempt;

  RedisClient(boost::asio::any_io_executor strand, std::string host, std::uint16_t port);

  // The strand's halves of connect() and command(); `self` keeps the client alive.
  static boost::asio::awaitable<boost::system::error_code> connectOnStrand(
      std::shared_ptr<RedisClient> self, Duration timeout);
  static boost::asio::awaitable<std::pair<boost::system::error_code, RedisReply>> commandOnStrand(
      std::shared_ptr<RedisClient> self, std::string encoded, Duration timeout);
  void closeOnStrand();
  // A connection has closed: it is no longer the client's.
  void detach(const Connection* conn);

  const boost::asio::any_io_executor strand_;
  const std::string host_;
  const std::uint16_t port_;
  std::shared_ptr<Connection> conn_;     // strand only; null when not connected
  std::shared_ptr<Attempt> connecting_;  // strand only; the connect() under way
  std::atomic<bool> connected_ = false;
  std::function<void()> connectionEnd_;
};

}  // namespace qd::cluster
