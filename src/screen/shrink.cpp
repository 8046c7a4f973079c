#include "screen/shrink.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/simd.h"

namespace qd {
namespace {

// The columns every row samples, worked out once per call. Columns go in blocks of 8
// destination pixels; a block whose 8 sources lie within 16 consecutive source pixels (any
// ratio up to about 2:1, which covers every common screen width) is copied with two loads and
// two in-register permutes instead of 8 separate loads.
struct ColumnPlan {
  std::vector<std::int32_t> source;  // source column of each destination column
  std::vector<std::int32_t> offset;  // for vector blocks: source - first source of the block
  std::vector<std::uint8_t> vector;  // per block of 8: 1 when the block takes the vector path
};

ColumnPlan planColumns(int srcW, int dstW) {
  ColumnPlan plan;
  plan.source.resize(std::size_t(dstW));
  for (int x = 0; x < dstW; ++x) {
    plan.source[std::size_t(x)] = std::int32_t(std::int64_t(x) * srcW / dstW);
  }
  plan.offset.resize(std::size_t(dstW));
  plan.vector.resize(std::size_t(dstW / 8));
  for (int b = 0; b < dstW / 8; ++b) {
    std::int32_t first = plan.source[std::size_t(b) * 8];
    std::int32_t last = plan.source[std::size_t(b) * 8 + 7];
    bool fits = last - first < 16 && first + 16 <= srcW;  // never reads past the row's end
    plan.vector[std::size_t(b)] = fits ? 1 : 0;
    for (int k = 0; k < 8; ++k) {
      plan.offset[std::size_t(b) * 8 + k] = plan.source[std::size_t(b) * 8 + k] - first;
    }
  }
  return plan;
}

void copyPixel(const std::uint8_t* srcRow, std::int32_t sx, std::uint8_t* dst) noexcept {
  std::memcpy(dst, srcRow + std::size_t(sx) * 4, 4);
}

void sampleRowScalar(const std::uint8_t* srcRow, std::uint8_t* dstRow, const ColumnPlan& plan,
                     int from, int to) noexcept {
  for (int x = from; x < to; ++x) copyPixel(srcRow, plan.source[std::size_t(x)], dstRow + x * 4);
}

#if QD_X86_SIMD
QD_TARGET_AVX2 void sampleRowAvx2(const std::uint8_t* srcRow, std::uint8_t* dstRow,
                                  const ColumnPlan& plan, int dstW) noexcept {
  const __m256i seven = _mm256_set1_epi32(7);
  int blocks = dstW / 8;
  for (int b = 0; b < blocks; ++b) {
    int x = b * 8;
    if (!plan.vector[std::size_t(b)]) {
      sampleRowScalar(srcRow, dstRow, plan, x, x + 8);
      continue;
    }
    const std::uint8_t* base = srcRow + std::size_t(plan.source[std::size_t(x)]) * 4;
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 32));
    __m256i idx =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&plan.offset[std::size_t(x)]));
    // permutevar8x32 uses the low 3 bits of each index: pick from both halves, then keep the
    // one the index's bit 3 names.
    __m256i fromLo = _mm256_permutevar8x32_epi32(lo, idx);
    __m256i fromHi = _mm256_permutevar8x32_epi32(hi, idx);
    __m256i out = _mm256_blendv_epi8(fromLo, fromHi, _mm256_cmpgt_epi32(idx, seven));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dstRow + std::size_t(x) * 4), out);
  }
  sampleRowScalar(srcRow, dstRow, plan, blocks * 8, dstW);
}
#endif

// Samples one destination row from its source row with the widest code this CPU runs.
void sampleRow(const std::uint8_t* srcRow, std::uint8_t* dstRow, const ColumnPlan& plan,
               int dstW) noexcept {
#if QD_X86_SIMD
  if (cpuHasAvx2()) {
    sampleRowAvx2(srcRow, dstRow, plan, dstW);
    return;
  }
#endif
  sampleRowScalar(srcRow, dstRow, plan, 0, dstW);
}

// The height of shrink's result for a srcW × srcH picture that is wider than maxW.
int shrunkHeight(int srcW, int srcH, int maxW) {
  const std::int64_t newH = std::int64_t(maxW) * srcH / srcW;
  return newH < 1 ? 1 : int(newH);
}

// The source row of destination row y.
int sourceRow(int y, int srcH, int newH) {
  return int(std::int64_t(y) * srcH / newH);
}

// The first destination row that can sample source row y: the smallest d with
// d × srcH ÷ newH ≥ y, that is ⌈y × newH ÷ srcH⌉.
int firstSampling(int y, int srcH, int newH) {
  return int((std::int64_t(y) * newH + srcH - 1) / srcH);
}

}  // namespace

PictureRef shrink(PictureRef src, int maxW) {
  if (!src) return src;
  if (maxW < 1) maxW = 1;
  const int srcW = src->width();
  const int srcH = src->height();
  if (srcW <= maxW || srcH < 1) return src;

  const int newH = shrunkHeight(srcW, srcH, maxW);
  Picture dst = Picture::forOverwrite(maxW, newH);
  const ColumnPlan plan = planColumns(srcW, maxW);
  // newH never exceeds srcH (the picture only narrows), so consecutive rows never sample the
  // same source row and every destination row is sampled afresh.
  for (int y = 0; y < newH; ++y)
    sampleRow(src->row(sourceRow(y, srcH, newH)), dst.row(y), plan, maxW);
  return share(std::move(dst));
}

struct ShrinkAlongside::Build {
  int srcH;
  int newH;
  int maxW;
  ColumnPlan plan;
  Picture dst;
  int next = 0;  // the next destination row to sample
};

ShrinkAlongside::ShrinkAlongside(int srcW, int srcH, int maxW) {
  if (maxW < 1) maxW = 1;
  if (srcW <= maxW || srcH < 1) return;
  const int newH = shrunkHeight(srcW, srcH, maxW);
  build_.reset(
      new Build{srcH, newH, maxW, planColumns(srcW, maxW), Picture::forOverwrite(maxW, newH)});
}

ShrinkAlongside::~ShrinkAlongside() = default;

void ShrinkAlongside::addRow(int y, const std::uint8_t* row) noexcept {
  if (!build_) return;
  Build& b = *build_;
  while (b.next < b.newH && sourceRow(b.next, b.srcH, b.newH) == y) {
    sampleRow(row, b.dst.row(b.next), b.plan, b.maxW);
    ++b.next;
  }
}

PictureRef ShrinkAlongside::finish() {
  if (!build_ || build_->next < build_->newH) return nullptr;
  return share(take());
}

Picture ShrinkAlongside::take() {
  if (!build_ || build_->next < build_->newH) return Picture::forOverwrite(0, 0);
  std::unique_ptr<Build> done = std::move(build_);
  return std::move(done->dst);
}

struct ShrinkPatch::Plan {
  int srcH;
  ColumnPlan columns;
};

ShrinkPatch::ShrinkPatch(int srcW, int srcH, Picture& dst)
    : plan_(new Plan{srcH, planColumns(srcW, dst.width())}), dst_(dst) {}

ShrinkPatch::~ShrinkPatch() = default;

bool ShrinkPatch::samples(int y) const noexcept {
  const int newH = dst_.height();
  const int d = firstSampling(y, plan_->srcH, newH);
  return d < newH && sourceRow(d, plan_->srcH, newH) == y;
}

void ShrinkPatch::addRow(int y, const std::uint8_t* row) noexcept {
  const int newH = dst_.height();
  for (int d = firstSampling(y, plan_->srcH, newH);
       d < newH && sourceRow(d, plan_->srcH, newH) == y; ++d) {
    sampleRow(row, dst_.row(d), plan_->columns, dst_.width());
  }
}

}  // namespace qd
