// The operating system's secure random source, one source per platform
// (random_bytes_posix.cpp: getrandom; random_bytes_windows.cpp: BCryptGenRandom).
#pragma once

#include <cstddef>

namespace qd::relay {

// Fills `size` bytes at `buffer`; false when the source fails.
bool randomBytes(void* buffer, std::size_t size);

}  // namespace qd::relay
