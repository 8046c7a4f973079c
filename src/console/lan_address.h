// The address under which this computer's own relay would be reached from the local network.
#pragma once

#include <string>

namespace qd::console {

// "ws://" + the local IPv4 address that routes to the outside + ":8765", found by connecting
// a UDP socket (which sends nothing); "ws://127.0.0.1:8765" without a route. Computed afresh
// on every call; does not block.
std::string lanAddress();

}  // namespace qd::console
