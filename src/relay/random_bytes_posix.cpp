/*
 * Fills the buffer from getrandom, asking again after a partial read or an interrupting signal and
 * failing on anything else.
 */
#include "relay/random_bytes.h"

#include <cerrno>

#include <sys/random.h>

namespace qd::relay {

bool randomBytes(void* buffer, std::size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t got = getrandom(at, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace qd::relay
