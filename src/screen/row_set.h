// A set of rows of a picture: the rows that a capture is to read again because something was
// drawn on them since they were last read.
#pragma once

#include <cstdint>
#include <vector>

namespace qd {

// A run of rows, from `top` to `bottom` (not included).
struct RowBand {
  int top = 0;
  int bottom = 0;
  bool operator==(const RowBand&) const = default;
};

class RowSet {
 public:
  // An empty set of a picture `height` rows high (0 for a picture of none).
  explicit RowSet(int height = 0) { reset(height); }

  // Empties the set and gives it a new height.
  void reset(int height);
  int height() const noexcept { return int(marked_.size()); }

  // Adds rows top..bottom - 1, cut to the picture; nothing when that leaves none.
  void add(int top, int bottom) noexcept;
  // Adds every row of `other`, a set of the same height (nothing from one of another height).
  void add(const RowSet& other) noexcept;
  void clear() noexcept;
  bool empty() const noexcept { return count_ == 0; }

  // The rows as bands from the top down, each band joined with the next one when fewer than
  // `gap` rows lie between them (reading a few rows more costs less than another request).
  std::vector<RowBand> bands(int gap = 0) const;

 private:
  std::vector<std::uint8_t> marked_;  // 1 for a row in the set
  int count_ = 0;                     // rows in the set
};

}  // namespace qd
