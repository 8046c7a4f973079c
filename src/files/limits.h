// Size limits shared by both directions of a file transfer.
#pragma once

#include <cstdint>

namespace qd::files {

// The largest file sent or received: 512 MiB. Bounds both the size that "file-begin" announces
// and the number of bytes actually received.
inline constexpr std::int64_t maxTransferBytes = 536870912;

}  // namespace qd::files
