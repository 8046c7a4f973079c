// Vector instructions for the per-byte and per-pixel loops.
//   QD_HAVE_SSE2: SSE2, which every x86-64 processor has, so it needs no check.
//   QD_X86_SIMD: wider instructions chosen at run time (AVX2). Only x86-64 builds with GCC or
//   Clang have them; everywhere else QD_X86_SIMD is 0 and the plain loops run.
#pragma once

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QD_HAVE_SSE2 1
#else
#define QD_HAVE_SSE2 0
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define QD_X86_SIMD 1
#include <immintrin.h>
// Marks a function compiled for AVX2; call it only when cpuHasAvx2() says so.
#define QD_TARGET_AVX2 __attribute__((target("avx2")))

namespace qd {
// Whether this CPU (and its operating system) runs AVX2 code; asked once.
inline bool cpuHasAvx2() noexcept {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
}  // namespace qd
#else
#define QD_X86_SIMD 0
#endif
