// The directory of a cluster of relays, kept in Redis:
//
//   qd:room:<code>      the node that holds the room: "<advertise> <node id>". Set with NX when
//                       the room opens, so no two live rooms share a code; it expires unless its
//                       owner refreshes it, so a node that dies loses its entries within
//                       entryLifetime; deleted when the room ends.
//   qd:misses:<key>     wrong codes from one address key (throttleKey): INCR, expiring one
//                       window after the first miss.
//
// The owner writes back any entries that are missing as it connects, and then refreshes them
// every refreshEvery, so a Redis that restarted empty has them again at once; no node claims a
// code in its first seconds, until every node has had the time to write back. While Redis
// cannot be reached, the node hands out no codes and reconnects by itself, backing off.
#pragma once

#include "cluster/redis_client.h"
#include "relay/directory.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qd::cluster {

struct DirectorySettings {
  using Duration = std::chrono::steady_clock::duration;
  std::string redisHost = "127.0.0.1";
  std::uint16_t redisPort = 6379;
  int maxCodeMisses = 10;
  Duration codeMissWindow = std::chrono::minutes(1);
  Duration entryLifetime = std::chrono::seconds(10);
  Duration refreshEvery = std::chrono::seconds(3);
  Duration commandTimeout = std::chrono::seconds(1);
  // Told, on the directory's strand, each time Redis becomes reachable (true) or not (false,
  // with what went wrong); the first time once the first connection has been tried.
  std::function<void(bool reachable, std::string_view what)> changed;
  // Told of what goes wrong while Redis is reachable.
  std::function<void(std::string_view what)> error;
};

class RedisDirectory final : public relay::Directory,
                             public std::enable_shared_from_this<RedisDirectory> {
 public:
  // Its work runs on a strand of `ex`. It claims nothing until started.
  static std::shared_ptr<RedisDirectory> make(boost::asio::any_io_executor ex,
                                              DirectorySettings settings);
  // Starts connecting and keeping the entries, as the node at `advertise` ("ws://HOST:PORT":
  // where the other nodes reach this one). Once.
  void start(std::string advertise);
  // Stops for good: the connection closes, entries are left to expire.
  void stop();

  boost::asio::awaitable<Claim> claim(std::string code) override;
  void release(const std::string& code) override;
  boost::asio::awaitable<Guess> guess(std::string code, std::string addressKey) override;
  bool reachable() const override { return reachable_.load(); }

  // This node's entry: its advertised address and an id new in every process.
  const std::string& entry() const { return entry_; }

 private:
  RedisDirectory(boost::asio::any_io_executor strand, DirectorySettings settings);

  boost::asio::awaitable<void> maintain();
  // Reads how long Redis has run; one that started within kWriteBackWindow holds back claims
  // until then. False when Redis failed.
  boost::asio::awaitable<bool> noteUptime();
  // Refreshes (or writes back) every entry of this node; false when Redis failed.
  boost::asio::awaitable<bool> refresh();
  // Runs one command. When the connection it went out on broke (Redis restarted, say), it goes
  // once more on the next connection, if one is made within the command's time.
  boost::asio::awaitable<std::pair<boost::system::error_code, RedisReply>> run(
      std::vector<std::string> args);
  // A command on the connection of `generation` failed: Redis is taken as unreachable until
  // the next connection. A failure on an earlier connection changes nothing.
  void lost(const boost::system::error_code& ec, std::uint64_t generation);
  void setReachable(bool reachable, std::string_view what);  // on the strand
  // Runs `args` on the strand without anyone waiting.
  void sendAndForget(std::vector<std::string> args);

  const boost::asio::any_io_executor strand_;
  const DirectorySettings settings_;
  std::string entry_;  // set by start(), before anything reads it
  const std::shared_ptr<RedisClient> client_;
  boost::asio::steady_timer wake_;  // strand only: the next refresh, or a reconnection
  bool stopped_ = false;            // strand only
  bool told_ = false;               // strand only: `changed` has been called at least once
  std::atomic<bool> reachable_{false};
  std::atomic<std::uint64_t> generation_{0};                   // connections made so far
  std::atomic<std::chrono::steady_clock::rep> claimsFrom_{0};  // no claim before (steady ticks)
  std::mutex mu_;
  std::unordered_set<std::string> claimed_;  // guarded by mu_: the codes of rooms here
};

}  // namespace qd::cluster
