#include "relay/relay_metrics.h"

#include <algorithm>

namespace qd::relay {

std::string_view refusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::badUpgrade:
      return "bad-upgrade";
    case Refusal::unknownRole:
      return "unknown-role";
    case Refusal::codeNotFound:
      return "code-not-found";
    case Refusal::throttled:
      return "throttled";
    case Refusal::messageTooBig:
      return "message-too-big";
    case Refusal::deadline:
      return "deadline";
    case Refusal::badProxyHeader:
      return "bad-proxy-header";
    case Refusal::badHop:
      return "bad-hop";
  }
  return "unknown";
}

RelayMetrics::RelayMetrics(std::size_t slots)
    : slotCount_(std::max<std::size_t>(slots, 1)),
      slots_(std::make_unique<ForwardSlot[]>(slotCount_)) {}

RelayMetrics::Totals RelayMetrics::totals() const noexcept {
  Totals t;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    for (std::size_t d = 0; d < 2; ++d) {
      t.messages[d] += slots_[i].messages[d].load(std::memory_order_relaxed);
      t.bytes[d] += slots_[i].bytes[d].load(std::memory_order_relaxed);
    }
  }
  t.roomsOpened = roomsOpened_.load(std::memory_order_relaxed);
  t.techJoins = techJoins_.load(std::memory_order_relaxed);
  for (std::size_t r = 0; r < kRefusalKinds; ++r)
    t.refusals[r] = refusals_[r].load(std::memory_order_relaxed);
  return t;
}

}  // namespace qd::relay
