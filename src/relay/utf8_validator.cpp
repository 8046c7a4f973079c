#include "relay/utf8_validator.h"

#include "base/simd.h"

#include <cstring>

namespace qd::relay {

bool Utf8Validator::feed(const std::uint8_t* p, std::size_t n) {
  if (!ok_) return false;
  std::size_t i = 0;
  while (i < n) {
    if (pending_ == 0) {
      // Most text is ASCII: skip it 64, then 8 bytes at a time.
#if QD_HAVE_SSE2
      while (i + 64 <= n) {
        const auto* v = reinterpret_cast<const __m128i*>(p + i);
        __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                   _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
        if (_mm_movemask_epi8(any)) break;
        i += 64;
      }
#endif
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i == n) break;
      const std::uint8_t b = p[i++];
      if (b < 0x80) continue;
      low_ = 0x80;
      high_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        pending_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        pending_ = 2;
        if (b == 0xE0) low_ = 0xA0;   // no overlong forms
        if (b == 0xED) high_ = 0x9F;  // no surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        pending_ = 3;
        if (b == 0xF0) low_ = 0x90;   // no overlong forms
        if (b == 0xF4) high_ = 0x8F;  // nothing above U+10FFFF
      } else {
        return ok_ = false;
      }
    } else {
      const std::uint8_t b = p[i++];
      if (b < low_ || b > high_) return ok_ = false;
      low_ = 0x80;
      high_ = 0xBF;
      --pending_;
    }
  }
  return true;
}

}  // namespace qd::relay
