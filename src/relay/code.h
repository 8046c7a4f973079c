// Session codes: six decimal digits drawn from the operating system's secure random source,
// unique among the live rooms of one relay.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qd::relay {

// Draws a number uniformly from [0, bound); nullopt when the source fails.
using RandomSource = std::function<std::optional<std::uint32_t>(std::uint32_t bound)>;

// The operating system's secure source (getrandom on Linux, BCryptGenRandom on Windows).
std::optional<std::uint32_t> systemRandom(std::uint32_t bound);

// n as decimal digits with zeros in front up to six characters; six or more digits are
// returned as they are; values below 0 give "000000".
std::string pad6(std::int64_t n);

// One code from `random`: pad6 of a draw below 1,000,000, or "000000" when the source fails.
std::string randomCode(const RandomSource& random);

// A code that `taken` says is free. The first 20 draws follow the usual rule; when all of
// them are taken, drawing goes on up to `maxDraws` in all, and nullopt means no free code
// was found (the caller then refuses the customer rather than share a live room's code).
// `taken` is called with the rooms lock held by the caller.
std::optional<std::string> newCode(const RandomSource& random,
                                   const std::function<bool(const std::string&)>& taken,
                                   int maxDraws = 100);

}  // namespace qd::relay
