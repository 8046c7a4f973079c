// Limits how many wrong codes one network address may try: the code is the only key to a
// person's desktop, so guessing must stay slow. Thread-safe.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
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

  // Lets one technician hello of the address look its code up, unless the address has used
  // up its misses for the current window, counting guesses still being looked up as misses
  // (so a burst of hellos at one instant cannot slip past the limit). Every admitted guess is
  // settled once its look-up is done.
  bool admit(const std::string& addressKey, Clock::time_point now = Clock::now());
  void settle(const std::string& addressKey, bool wrongCode, Clock::time_point now = Clock::now());

 private:
  struct Window {
    Clock::time_point start;
    int misses = 0;
    int pending = 0;  // admitted, not yet settled
  };
  void forgetExpired(Clock::time_point now);  // mu_ held

  const int maxMisses_;
  const Clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mu_
  std::size_t pruneAt_ = 1024;                       // guarded by mu_
};

// The key under which an address's misses are counted: the address itself for IPv4 (IPv4
// mapped into IPv6 included), and the /64 prefix for IPv6, since one IPv6 host usually
// holds a whole /64.
std::string throttleKey(const boost::asio::ip::address& address);

}  // namespace qd::relay
