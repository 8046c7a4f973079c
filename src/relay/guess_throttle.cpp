#include "relay/guess_throttle.h"

#include <algorithm>

namespace qd::relay {

GuessThrottle::GuessThrottle(int maxMisses, Clock::duration window)
    : maxMisses_(maxMisses), window_(window) {}

bool GuessThrottle::blocked(const std::string& addressKey, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(addressKey);
  if (it == windows_.end()) return false;
  if (now - it->second.start >= window_) {
    windows_.erase(it);
    return false;
  }
  return it->second.misses >= maxMisses_;
}

void GuessThrottle::recordMiss(const std::string& addressKey, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = windows_.try_emplace(addressKey, Window{now, 0});
  if (!fresh && now - it->second.start >= window_) it->second = Window{now, 0};
  ++it->second.misses;
  if (windows_.size() >= pruneAt_) forgetExpired(now);
}

void GuessThrottle::forgetExpired(Clock::time_point now) {
  std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= window_; });
  // Prune again only once the table has doubled, so pruning stays amortised O(1).
  pruneAt_ = std::max<std::size_t>(1024, windows_.size() * 2);
}

std::string throttleKey(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace qd::relay
