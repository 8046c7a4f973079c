// The process's table of file descriptors, made large once at start.
#pragma once

#include <cstddef>

namespace qd::relay {

// Grows the process's descriptor table now to hold `count` descriptors (at most the soft
// limit), so that the kernel need not grow it later, under load: in a process with several
// threads each growth waits for an RCU grace period, and the call that needed the new slot (an
// accept, a connect) waits with it, 17-29 ms here. Call before starting threads. Nothing
// happens where this cannot be done.
void reserveDescriptorTable(std::size_t count);

}  // namespace qd::relay
