#include "relay/frame_codec.h"

#include "base/simd.h"

#include <cstring>

namespace qd::relay {

int readFrameHeader(const std::uint8_t* p, std::size_t n, FrameSender sender, FrameHeader& out,
                    std::uint16_t& closeCode) {
  if (n < 2) return 0;
  closeCode = kCloseProtocolError;
  const bool fin = p[0] & 0x80;
  if (p[0] & 0x70) return -1;  // reserved bits: no extension was agreed
  const std::uint8_t op = p[0] & 0x0F;
  const bool control = op & 0x08;
  if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xA) return -1;
  const bool masked = p[1] & 0x80;
  if (masked != (sender == FrameSender::client)) return -1;  // clients mask, servers do not
  std::uint64_t length = p[1] & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    if (n < 4) return 0;
    length = (std::uint64_t(p[2]) << 8) | p[3];
    if (length < 126) return -1;
    at = 4;
  } else if (length == 127) {
    if (n < 10) return 0;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    if (length < 0x10000 || (length >> 63)) return -1;
    at = 10;
  }
  if (control && (!fin || length > 125)) return -1;
  const std::size_t maskBytes = masked ? 4 : 0;
  if (n < at + maskBytes) return 0;
  out.fin = fin;
  out.opcode = Opcode(op);
  out.length = length;
  if (masked) {
    std::memcpy(out.mask, p + at, 4);
  } else {
    std::memset(out.mask, 0, 4);
  }
  out.headerBytes = at + maskBytes;
  return int(out.headerBytes);
}

#if QD_X86_SIMD
namespace {
// 64 bytes a step while 64 remain; returns the bytes done and ORs their top bits into `high`.
QD_TARGET_AVX2 std::size_t unmaskAvx2(std::uint8_t* p, std::size_t n, std::uint32_t key32,
                                      std::uint64_t& high) {
  const __m256i key = _mm256_set1_epi32(int(key32));
  __m256i seen = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), key);
    __m256i b =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)), key);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i + 32), b);
    seen = _mm256_or_si256(seen, _mm256_or_si256(a, b));
  }
  high |= std::uint32_t(_mm256_movemask_epi8(seen));
  return i;
}
}  // namespace
#endif

bool unmask(std::uint8_t* p, std::size_t n, const std::uint8_t mask[4]) {
  std::uint32_t key32;
  std::memcpy(&key32, mask, 4);
  std::size_t i = 0;
  std::uint64_t high = 0;  // the bytes' top bits, ORed together
#if QD_X86_SIMD
  // Steps are whole multiples of the key's 4 bytes, so the key stays in phase.
  if (n >= 64 && cpuHasAvx2()) i = unmaskAvx2(p, n, key32, high);
#endif
#if QD_HAVE_SSE2
  // Every forwarded byte passes through here: 32 bytes a step where AVX2 is missing.
  const __m128i key128 = _mm_set1_epi32(int(key32));
  __m128i seen = _mm_setzero_si128();
  for (; i + 32 <= n; i += 32) {
    __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), key128);
    __m128i b =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), key128);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 16), b);
    seen = _mm_or_si128(seen, _mm_or_si128(a, b));
  }
  high |= std::uint64_t(_mm_movemask_epi8(seen));
#endif
  const std::uint64_t key = (std::uint64_t(key32) << 32) | key32;
  std::uint64_t words = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    word ^= key;
    std::memcpy(p + i, &word, 8);
    words |= word;
  }
  high |= words & 0x8080808080808080ull;
  for (; i < n; ++i) {
    p[i] ^= mask[i & 3];
    high |= p[i] & 0x80;
  }
  return high == 0;
}

std::size_t writeFrameHeader(Opcode opcode, std::uint64_t length, FrameSender sender,
                             std::uint8_t out[kMaxFrameHeaderBytes]) {
  out[0] = 0x80 | std::uint8_t(opcode);
  std::size_t n;
  if (length < 126) {
    out[1] = std::uint8_t(length);
    n = 2;
  } else if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = std::uint8_t(length >> 8);
    out[3] = std::uint8_t(length);
    n = 4;
  } else {
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = std::uint8_t(length >> (56 - 8 * i));
    n = 10;
  }
  if (sender == FrameSender::server) return n;
  out[1] |= 0x80;
  std::memset(out + n, 0, 4);  // the key 0 (see the header)
  return n + 4;
}

bool validReceivedCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    default:
      return false;
  }
}

}  // namespace qd::relay
