// The one test of whether a relay address names this machine.
#pragma once

#include <string_view>

namespace qd {

// True when `relayAddress` contains "127.0.0.1" or "localhost" anywhere, in that letter case:
// the agent then makes sure a relay listens here, and the console uses the public relay instead.
constexpr bool namesLocalMachine(std::string_view relayAddress) {
  return relayAddress.find("127.0.0.1") != std::string_view::npos ||
         relayAddress.find("localhost") != std::string_view::npos;
}

}  // namespace qd
