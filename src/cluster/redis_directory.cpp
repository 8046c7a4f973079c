#include "cluster/redis_directory.h"

#include "relay/random_bytes.h"
#include "wire/hex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qd::cluster {

namespace asio = boost::asio;
using boost::system::error_code;
using Reply = RedisReply;

namespace {
constexpr std::string_view kRoomPrefix = "qd:room:";
constexpr std::string_view kMissesPrefix = "qd:misses:";
// Entries refreshed by one script call: a Redis script runs alone, so a large batch would hold
// every other node's commands up behind it.
constexpr std::size_t kRefreshBatch = 256;
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLastRetry = std::chrono::seconds(1);
// Every live node has written its entries back this long after a Redis (re)start: it notices
// the lost connection at once, tries again within kLastRetry, and writes back as it connects.
// Until then no node claims a code, which might be one of a room that is not back yet.
constexpr auto kWriteBackWindow = std::chrono::seconds(2);

// KEYS: the room, the address's misses. ARGV: the most misses, the window in ms.
// {"throttled"}, {"found", entry} or {"miss"}, decided in one step, as the throttle of one node.
constexpr std::string_view kGuessScript = R"lua(
local misses = tonumber(redis.call('GET', KEYS[2]) or '0')
if misses >= tonumber(ARGV[1]) then return {'throttled'} end
local owner = redis.call('GET', KEYS[1])
if owner then return {'found', owner} end
if redis.call('INCR', KEYS[2]) == 1 then redis.call('PEXPIRE', KEYS[2], ARGV[2]) end
return {'miss'}
)lua";

// KEYS: rooms of this node. ARGV: its entry, the lifetime in ms. Each entry that is this node's
// is refreshed, each that is missing is written back; returns the positions (from 1) of those
// that another node holds.
constexpr std::string_view kRefreshScript = R"lua(
local conflicts = {}
for i, key in ipairs(KEYS) do
  local entry = redis.call('GET', key)
  if entry == ARGV[1] then
    redis.call('PEXPIRE', key, ARGV[2])
  elseif not entry then
    redis.call('SET', key, ARGV[1], 'PX', ARGV[2])
  else
    conflicts[#conflicts + 1] = i
  end
end
return conflicts
)lua";

// KEYS: a room. ARGV: the entry it had when read. Deletes it unless it has changed since.
constexpr std::string_view kDeleteIfScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua";

std::string roomKey(std::string_view code) {
  return std::string(kRoomPrefix) + std::string(code);
}

std::string milliseconds(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string nodeId() {
  std::uint8_t bytes[8] = {};
  relay::randomBytes(bytes, sizeof bytes);
  return wire::lowerHex(bytes);
}

std::string describe(const Reply& reply) {
  return reply.type == Reply::Type::error ? reply.text : "an unexpected reply";
}
}  // namespace

std::shared_ptr<RedisDirectory> RedisDirectory::make(asio::any_io_executor ex,
                                                     DirectorySettings settings) {
  return std::shared_ptr<RedisDirectory>(
      new RedisDirectory(asio::make_strand(ex), std::move(settings)));
}

void RedisDirectory::start(std::string advertise) {
  entry_ = std::move(advertise) + " " + nodeId();
  client_->onConnectionEnd([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // A lost connection is made again at once (the write-back with it), not at the next refresh.
    asio::post(self->strand_, [self] { self->wake_.cancel(); });
  });
  asio::co_spawn(strand_, maintain(), asio::detached);
}

asio::awaitable<bool> RedisDirectory::noteUptime() {
  std::vector<std::string> info{"INFO", "server"};
  auto [ec, reply] = co_await client_->command(std::move(info), settings_.commandTimeout);
  if (ec || reply.type != Reply::Type::string) co_return false;
  constexpr std::string_view kField = "uptime_in_seconds:";
  const auto at = reply.text.find(kField);
  if (at == std::string::npos) co_return true;  // a Redis that does not say: taken as old
  // Whole seconds of the clock less whole seconds at the start: up to a second more than it ran.
  const long long uptime = std::atoll(reply.text.c_str() + at + kField.size()) - 1;
  const auto left = kWriteBackWindow - std::chrono::seconds(uptime);
  if (left > std::chrono::seconds(0)) {
    claimsFrom_ = (std::chrono::steady_clock::now() + left).time_since_epoch().count();
  }
  co_return true;
}

RedisDirectory::RedisDirectory(asio::any_io_executor strand, DirectorySettings settings)
    : strand_(strand),
      settings_(std::move(settings)),
      client_(RedisClient::make(strand, settings_.redisHost, settings_.redisPort)),
      wake_(strand) {}

void RedisDirectory::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->wake_.cancel();
    self->client_->close();
  });
}

void RedisDirectory::setReachable(bool reachable, std::string_view what) {
  const bool was = reachable_.exchange(reachable);
  if (told_ && was == reachable) return;
  told_ = true;
  if (settings_.changed) settings_.changed(reachable, what);
}

void RedisDirectory::lost(const error_code& ec, std::uint64_t generation) {
  asio::post(strand_, [self = shared_from_this(), ec, generation] {
    if (self->stopped_ || generation != self->generation_.load()) return;
    if (self->reachable_.load()) self->setReachable(false, ec.message());
    self->client_->close();
    self->wake_.cancel();
  });
}

asio::awaitable<std::pair<error_code, Reply>> RedisDirectory::run(std::vector<std::string> args) {
  const std::uint64_t generation = generation_.load();
  std::vector<std::string> again = args;
  auto [ec, reply] = co_await client_->command(std::move(args), settings_.commandTimeout);
  if (!ec) co_return std::pair{ec, std::move(reply)};
  lost(ec, generation);
  // A Redis that does not answer in time is not asked again: the caller has waited enough.
  if (ec == asio::error::timed_out) co_return std::pair{ec, Reply{}};
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + settings_.commandTimeout;
  while (generation_.load() == generation || !reachable()) {
    if (std::chrono::steady_clock::now() >= until) co_return std::pair{ec, Reply{}};
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  const std::uint64_t next = generation_.load();
  auto [retryEc, retried] = co_await client_->command(std::move(again), settings_.commandTimeout);
  if (retryEc) lost(retryEc, next);
  co_return std::pair{retryEc, std::move(retried)};
}

asio::awaitable<void> RedisDirectory::maintain() {
  auto self = shared_from_this();
  auto retry = std::chrono::steady_clock::duration(kFirstRetry);
  while (!stopped_) {
    if (!client_->connected()) {
      const error_code ec = co_await client_->connect(settings_.commandTimeout);
      if (stopped_) break;
      // A Redis that restarted has lost this node's entries: they go back before any code is
      // handed out again.
      const bool up = !ec && co_await noteUptime() && co_await refresh();
      if (!up) {
        if (ec) setReachable(false, ec.message());
        client_->close();
        wake_.expires_after(retry);
        retry = std::min<std::chrono::steady_clock::duration>(retry * 2, kLastRetry);
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      retry = kFirstRetry;
      ++generation_;
      setReachable(true, {});
    }
    wake_.expires_after(settings_.refreshEvery);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!stopped_ && client_->connected() && !co_await refresh()) client_->close();
  }
}

asio::awaitable<bool> RedisDirectory::refresh() {
  std::vector<std::string> codes;
  {
    std::lock_guard lock(mu_);
    codes.assign(claimed_.begin(), claimed_.end());
  }
  if (codes.empty()) {
    // Nothing to keep: a PING still finds out whether Redis is there.
    // Arguments of coroutine calls are named first: GCC 12 mishandles temporaries that live
    // across a co_await in the calling expression.
    std::vector<std::string> ping{"PING"};
    auto [ec, reply] = co_await client_->command(std::move(ping), settings_.commandTimeout);
    if (ec || reply.type == Reply::Type::error) {
      setReachable(false, ec ? ec.message() : describe(reply));
      co_return false;
    }
    co_return true;
  }
  for (std::size_t at = 0; at < codes.size(); at += kRefreshBatch) {
    const std::size_t n = std::min(kRefreshBatch, codes.size() - at);
    std::vector<std::string> args{"EVAL", std::string(kRefreshScript), std::to_string(n)};
    for (std::size_t i = 0; i < n; ++i) args.push_back(roomKey(codes[at + i]));
    args.push_back(entry_);
    args.push_back(milliseconds(settings_.entryLifetime));
    auto [ec, reply] = co_await client_->command(std::move(args), settings_.commandTimeout);
    if (ec || reply.type != Reply::Type::array) {
      setReachable(false, ec ? ec.message() : describe(reply));
      co_return false;
    }
    if (!reply.elements.empty() && settings_.error) {
      // Another node drew a code of this node while Redis had lost its entry: each room goes on
      // where it is, but technicians find only the other one.
      settings_.error(std::to_string(reply.elements.size()) +
                      " room(s) of this node found under another node's entry");
    }
  }
  co_return true;
}

asio::awaitable<RedisDirectory::Claim> RedisDirectory::claim(std::string code) {
  if (!reachable()) co_return Claim::unavailable;
  const auto from = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(claimsFrom_.load()));
  if (from > std::chrono::steady_clock::now()) {
    // Redis has just started: the other nodes' rooms may not all be back in it yet.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    wait.expires_at(from);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::vector<std::string> set{"SET", roomKey(code), entry_,
                               "NX",  "PX",          milliseconds(settings_.entryLifetime)};
  auto [ec, reply] = co_await run(std::move(set));
  if (ec) co_return Claim::unavailable;
  if (reply.type == Reply::Type::nil) co_return Claim::taken;
  if (reply.type != Reply::Type::status) co_return Claim::unavailable;
  std::lock_guard lock(mu_);
  claimed_.insert(code);
  co_return Claim::claimed;
}

void RedisDirectory::release(const std::string& code) {
  {
    std::lock_guard lock(mu_);
    claimed_.erase(code);
  }
  sendAndForget({"EVAL", std::string(kDeleteIfScript), "1", roomKey(code), entry_});
}

void RedisDirectory::sendAndForget(std::vector<std::string> args) {
  if (!reachable()) return;  // what Redis holds then expires by itself
  asio::co_spawn(
      strand_,
      [](std::shared_ptr<RedisDirectory> self,
         std::vector<std::string> args) -> asio::awaitable<void> {
        auto [ec, reply] = co_await self->run(std::move(args));
      }(shared_from_this(), std::move(args)),
      asio::detached);
}

asio::awaitable<RedisDirectory::Guess> RedisDirectory::guess(std::string code,
                                                             std::string addressKey) {
  using Verdict = Guess::Verdict;
  if (!reachable()) co_return Guess{};
  std::vector<std::string> eval{"EVAL",
                                std::string(kGuessScript),
                                "2",
                                roomKey(code),
                                std::string(kMissesPrefix) + addressKey,
                                std::to_string(settings_.maxCodeMisses),
                                milliseconds(settings_.codeMissWindow)};
  auto [ec, reply] = co_await run(std::move(eval));
  if (ec) co_return Guess{};
  if (reply.type != Reply::Type::array || reply.elements.empty()) co_return Guess{};
  const std::string& verdict = reply.elements[0].text;
  if (verdict == "throttled") co_return Guess{Verdict::throttled, {}};
  if (verdict == "miss") co_return Guess{Verdict::wrongCode, {}};
  if (verdict != "found" || reply.elements.size() < 2) co_return Guess{};
  std::string entry = reply.elements[1].text;
  if (entry == entry_) co_return Guess{Verdict::here, {}};
  co_return Guess{Verdict::elsewhere, entry.substr(0, entry.find(' '))};
}

}  // namespace qd::cluster
