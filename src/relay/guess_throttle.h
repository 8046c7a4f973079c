// Limits how many wrong codes one network address may try: the code is the only key to a
// person's desktop, so guessing must stay slow. Thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qd::relay {

class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `maxMisses` wrong codes per `window` from one address key; the window starts
  // with the address's first miss.
  explicit GuessThrottle(int maxMisses = 10, Clock::duration window = std::chrono::minutes(1));

  enum class Verdict {
    found,      // the code was live
    wrongCode,  // the code was looked up and is no room's: counted as a miss
    throttled,  // the address has used up its misses: nothing was looked up, nothing counted
  };

  // One technician's guess: unless the address is throttled, `lookUp` runs (true when the code
  // is live) and a miss is counted, in one step with the check, so that any number of guesses
  // at one instant can neither pass the limit nor turn a live code into a miss. `lookUp` runs
  // under the throttle's lock and must not call back into it.
  Verdict guess(const std::string& addressKey, const std::function<bool()>& lookUp,
                Clock::time_point now = Clock::now());

 private:
  struct Window {
    Clock::time_point start;
    int misses = 0;
  };
  void forgetExpired(Clock::time_point now);  // mu_ held

  const int maxMisses_;
  const Clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mu_; addresses with misses
  std::size_t pruneAt_ = 1024;                       // guarded by mu_
};

// The key under which an address's misses are counted: the address itself for IPv4 (IPv4
// mapped into IPv6 included), and the /64 prefix for IPv6, since one IPv6 host usually
// holds a whole /64.
std::string throttleKey(const boost::asio::ip::address& address);

}  // namespace qd::relay
