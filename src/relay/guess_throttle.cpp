#include "relay/guess_throttle.h"

#include <algorithm>

namespace qd::relay {

GuessThrottle::GuessThrottle(int maxMisses, Clock::duration window)
    : maxMisses_(maxMisses), window_(window) {}

bool GuessThrottle::admit(const std::string& addressKey, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = windows_.try_emplace(addressKey, Window{now, 0, 0});
  Window& w = it->second;
  if (!fresh && w.pending == 0 && now - w.start >= window_) w = Window{now, 0, 0};
  if (w.misses + w.pending >= maxMisses_) return false;
  ++w.pending;
  if (windows_.size() >= pruneAt_) forgetExpired(now);
  return true;
}

void GuessThrottle::settle(const std::string& addressKey, bool wrongCode, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(addressKey);
  if (it == windows_.end()) return;
  Window& w = it->second;
  if (w.pending > 0) --w.pending;
  if (!wrongCode) return;
  if (now - w.start >= window_) {
    // The window ran out while the code was looked up: the miss opens the next one.
    w.start = now;
    w.misses = 0;
  }
  if (w.misses == 0) w.start = now;  // the window starts with the address's first miss
  ++w.misses;
}

void GuessThrottle::forgetExpired(Clock::time_point now) {
  std::erase_if(windows_, [&](const auto& entry) {
    return entry.second.pending == 0 && now - entry.second.start >= window_;
  });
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
