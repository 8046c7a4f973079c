// Bytes as lower-case hexadecimal: the relay's room tags, the cluster's node ids and proofs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qd::wire {

std::string lowerHex(std::span<const std::uint8_t> bytes);

}  // namespace qd::wire
