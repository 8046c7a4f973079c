#include "relay/code.h"

#include "relay/random_bytes.h"

#include <climits>

namespace qd::relay {

std::optional<std::uint32_t> systemRandom(std::uint32_t bound) {
  if (bound == 0) return std::nullopt;
  // Rejection sampling keeps the draw uniform: values in the incomplete last block of
  // `bound` are drawn again.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  for (;;) {
    std::uint32_t v = 0;
    if (!randomBytes(&v, sizeof v)) return std::nullopt;
    if (v < limit) return v % bound;
  }
}

std::string pad6(std::int64_t n) {
  if (n < 0) return "000000";
  std::string digits = std::to_string(n);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return digits;
}

std::string randomCode(const RandomSource& random) {
  auto n = random(1'000'000);
  if (!n || *n >= 1'000'000) return "000000";
  return pad6(*n);
}

std::optional<std::string> newCode(const RandomSource& random,
                                   const std::function<bool(const std::string&)>& taken,
                                   int maxDraws) {
  for (int i = 0; i < maxDraws; ++i) {
    std::string code = randomCode(random);
    if (!taken(code)) return code;
  }
  return std::nullopt;
}

}  // namespace qd::relay
