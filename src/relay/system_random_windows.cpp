#include "relay/code.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <cstdint>

namespace qd::relay {

std::optional<std::uint32_t> systemRandom(std::uint32_t bound) {
  if (bound == 0) return std::nullopt;
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    std::uint32_t v = 0;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      return std::nullopt;
    }
    if (v < limit) return v % bound;
  }
}

}  // namespace qd::relay
