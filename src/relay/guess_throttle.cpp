#include "relay/guess_throttle.h"

#include <algorithm>

namespace qd::relay {

GuessThrottle::GuessThrottle(int maxMisses, Clock::duration window)
    : maxMisses_(maxMisses), window_(window) {}

GuessThrottle::Verdict GuessThrottle::guess(const std::string& addressKey,
                                            const std::function<bool()>& lookUp,
                                            Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(addressKey);
  if (it != windows_.end() && now - it->second.start >= window_) {
    windows_.erase(it);
    it = windows_.end();
  }
  if (it != windows_.end() && it->second.misses >= maxMisses_) return Verdict::throttled;
  if (lookUp()) return Verdict::found;
  if (it == windows_.end()) {
    // The window starts with the address's first miss.
    it = windows_.emplace(addressKey, Window{now, 0}).first;
    if (windows_.size() >= pruneAt_) forgetExpired(now);  // keeps `it`, whose window is new
  }
  ++it->second.misses;
  return Verdict::wrongCode;
}

void GuessThrottle::forgetExpired(Clock::time_point now) {
  std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= window_; });
  // Prune again only once the table has doubled, so pruning stays amortised O(1).
  pruneAt_ = std::max<std::size_t>(1024, windows_.size() * 2);
}

std::string throttleKey(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace qd::relay
