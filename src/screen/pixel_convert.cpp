#include "screen/pixel_convert.h"

#include <cstring>

#include "base/simd.h"

namespace qd {
namespace {

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) noexcept {
  std::memcpy(p, &v, 4);
}

void bgrxToRgbaScalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* s = src + i * 4;
    std::uint8_t* d = dst + i * 4;
    std::uint8_t b = s[0], g = s[1], r = s[2];
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d[3] = 255;
  }
}

#if QD_X86_SIMD
// 8 pixels a step: one byte shuffle puts red and blue in place, an OR sets alpha.
QD_TARGET_AVX2 void bgrxToRgbaAvx2(const std::uint8_t* src, std::uint8_t* dst,
                                   std::size_t count) noexcept {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                         2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4));
    v = _mm256_or_si256(_mm256_shuffle_epi8(v, order), alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4), v);
  }
  bgrxToRgbaScalar(src + i * 4, dst + i * 4, count - i);
}
#endif

}  // namespace

void bgrxToRgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) noexcept {
#if QD_X86_SIMD
  if (cpuHasAvx2()) {
    bgrxToRgbaAvx2(src, dst, count);
    return;
  }
#endif
  bgrxToRgbaScalar(src, dst, count);
}

void convertToRgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t count,
                   const PixelLayout& layout) noexcept {
  if (layout.isBgrx()) {
    bgrxToRgba(src, dst, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v = load32(src + i * 4);
    if (layout.mostSignificantFirst) {
      v = (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
    }
    std::uint32_t r = (v >> layout.redShift) & 0xff;
    std::uint32_t g = (v >> layout.greenShift) & 0xff;
    std::uint32_t b = (v >> layout.blueShift) & 0xff;
    store32(dst + i * 4, r | g << 8 | b << 16 | 0xff000000u);
  }
}

}  // namespace qd
