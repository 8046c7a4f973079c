#include "screen/picture_compare.h"

#include <cstring>

namespace qd {

bool samePicture(const Picture& a, const Picture& b, int& hint) noexcept {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  const int rows = a.height();
  if (rows == 0) return true;
  if (hint < 0 || hint >= rows) hint = 0;
  const std::size_t rowBytes = a.rowBytes();
  for (int k = 0; k < rows; ++k) {
    const int y = (hint + k) % rows;
    if (std::memcmp(a.row(y), b.row(y), rowBytes) != 0) {
      hint = y;
      return false;
    }
  }
  return true;
}

}  // namespace qd
