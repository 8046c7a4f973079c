// The relay's counters: what it forwarded each way, the rooms it opened, the technicians it
// joined and the connections it refused. Counting costs one uncontended atomic add: the
// forwarding counts are kept in one slot per event loop, each on a cache line of its own, and
// summed only when they are read.
#pragma once

#include "relay/relay_events.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qd::relay {

enum class Direction : std::uint8_t { toTech, toCustomer };

class RelayMetrics {
 public:
  // The forwarding counts of one loop. Thread-safe (any thread may add, any may read).
  struct alignas(64) ForwardSlot {
    std::array<std::atomic<std::uint64_t>, 2> messages{};
    std::array<std::atomic<std::uint64_t>, 2> bytes{};
    void add(Direction d, std::uint64_t messageCount, std::uint64_t byteCount) noexcept {
      messages[std::size_t(d)].fetch_add(messageCount, std::memory_order_relaxed);
      bytes[std::size_t(d)].fetch_add(byteCount, std::memory_order_relaxed);
    }
  };

  // With one forwarding slot per loop (at least one).
  explicit RelayMetrics(std::size_t slots = 1);

  // The slot of loop `i` (`i` below the number of slots).
  ForwardSlot& slot(std::size_t i) noexcept { return slots_[i]; }

  void roomOpened() noexcept { roomsOpened_.fetch_add(1, std::memory_order_relaxed); }
  void techJoined() noexcept { techJoins_.fetch_add(1, std::memory_order_relaxed); }
  void refused(Refusal r) noexcept {
    refusals_[std::size_t(r)].fetch_add(1, std::memory_order_relaxed);
  }

  // What the counters hold now.
  struct Totals {
    std::array<std::uint64_t, 2> messages{};  // by Direction
    std::array<std::uint64_t, 2> bytes{};     // by Direction
    std::uint64_t roomsOpened = 0;
    std::uint64_t techJoins = 0;
    std::array<std::uint64_t, kRefusalKinds> refusals{};  // by Refusal
  };
  Totals totals() const noexcept;

 private:
  std::size_t slotCount_;
  std::unique_ptr<ForwardSlot[]> slots_;
  std::atomic<std::uint64_t> roomsOpened_{0};
  std::atomic<std::uint64_t> techJoins_{0};
  std::array<std::atomic<std::uint64_t>, kRefusalKinds> refusals_{};
};

}  // namespace qd::relay
