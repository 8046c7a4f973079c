#include "screen/row_set.h"

#include <algorithm>

namespace qd {

void RowSet::reset(int height) {
  marked_.assign(std::size_t(std::max(height, 0)), 0);
  count_ = 0;
}

void RowSet::add(int top, int bottom) noexcept {
  top = std::max(top, 0);
  bottom = std::min(bottom, height());
  for (int y = top; y < bottom; ++y) {
    count_ += 1 - marked_[std::size_t(y)];
    marked_[std::size_t(y)] = 1;
  }
}

void RowSet::add(const RowSet& other) noexcept {
  if (other.height() != height() || other.empty()) return;
  for (std::size_t y = 0; y < marked_.size(); ++y) {
    if (other.marked_[y] == 0) continue;
    count_ += 1 - marked_[y];
    marked_[y] = 1;
  }
}

void RowSet::clear() noexcept {
  if (count_ == 0) return;
  std::fill(marked_.begin(), marked_.end(), 0);
  count_ = 0;
}

std::vector<RowBand> RowSet::bands(int gap) const {
  std::vector<RowBand> out;
  if (count_ == 0) return out;
  const int h = height();
  for (int y = 0; y < h;) {
    if (marked_[std::size_t(y)] == 0) {
      ++y;
      continue;
    }
    int end = y;
    while (end < h && marked_[std::size_t(end)] != 0) ++end;
    if (!out.empty() && y - out.back().bottom < gap) {
      out.back().bottom = end;
    } else {
      out.push_back({y, end});
    }
    y = end;
  }
  return out;
}

}  // namespace qd
