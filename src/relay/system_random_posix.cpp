#include "relay/code.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <sys/random.h>

namespace qd::relay {

std::optional<std::uint32_t> systemRandom(std::uint32_t bound) {
  if (bound == 0) return std::nullopt;
  // Rejection sampling keeps the draw uniform: values in the incomplete last block of
  // `bound` are drawn again.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    std::uint32_t v = 0;
    ssize_t got = getrandom(&v, sizeof v, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof v)) return std::nullopt;
    if (v < limit) return v % bound;
  }
}

}  // namespace qd::relay
