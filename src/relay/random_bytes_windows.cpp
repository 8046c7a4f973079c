#include "relay/random_bytes.h"

#include <algorithm>
#include <climits>

// bcrypt.h uses the types of windows.h, so windows.h comes first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

namespace qd::relay {

bool randomBytes(void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, ULONG_MAX));
    if (BCryptGenRandom(nullptr, at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    at += n;
    size -= n;
  }
  return true;
}

}  // namespace qd::relay
