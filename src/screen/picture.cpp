#include "screen/picture.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qd {
namespace {

// Buffers are aligned for wide vector loads and stores.
constexpr std::align_val_t kAlignment{64};

// The shelf of released buffers. It holds few enough to bound the memory kept back (a full
// 4K frame is 33 MB) and enough for one tick's pictures: the capture, the scaled copy, and one
// of each still held by a caller while the next tick runs.
class Shelf {
 public:
  std::uint8_t* take(std::size_t size) {
    {
      std::lock_guard lock(mu_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->size == size) {
          std::uint8_t* p = it->data;
          free_.erase(it);
          return p;
        }
      }
    }
    return static_cast<std::uint8_t*>(::operator new[](size == 0 ? 1 : size, kAlignment));
  }

  void put(std::uint8_t* p, std::size_t size) noexcept {
    std::uint8_t* drop = p;
    try {
      std::lock_guard lock(mu_);
      if (free_.size() == kMaxBuffers) {
        drop = free_.front().data;  // the oldest goes
        free_.erase(free_.begin());
      } else {
        drop = nullptr;
      }
      free_.push_back({p, size});
    } catch (...) {
      drop = p;  // no room to remember it: free it
    }
    if (drop != nullptr) ::operator delete[](drop, kAlignment);
  }

 private:
  static constexpr std::size_t kMaxBuffers = 4;
  struct Entry {
    std::uint8_t* data;
    std::size_t size;
  };
  std::mutex mu_;
  std::vector<Entry> free_;  // guarded by mu_, oldest first
};

Shelf& shelf() {
  // Never destroyed: pictures may still be released while the process exits.
  static Shelf* s = new Shelf;
  return *s;
}

// Throws unless width × height pictures are possible; their byte size otherwise.
std::size_t checkedByteSize(int width, int height) {
  // Every byte must stay reachable by pointer arithmetic: at most PTRDIFF_MAX bytes.
  constexpr auto kMaxBytes = std::size_t(std::numeric_limits<std::ptrdiff_t>::max());
  if (width < 0 || height < 0 ||
      (height > 0 && std::size_t(width) * 4 > kMaxBytes / std::size_t(height))) {
    throw std::length_error("picture size");
  }
  return std::size_t(width) * 4 * std::size_t(height);
}

}  // namespace

Picture::Picture(int width, int height, bool zero) {
  const std::size_t size = checkedByteSize(width, height);
  std::uint8_t* buffer = shelf().take(size);
  // Should making the owner's record fail, the buffer still goes back to the shelf.
  owner_ = std::shared_ptr<void>(
      buffer, [size](void* p) { shelf().put(static_cast<std::uint8_t*>(p), size); });
  data_ = buffer;
  width_ = width;
  height_ = height;
  if (zero) std::memset(data_, 0, size);
}

Picture::Picture(int width, int height, std::uint8_t* pixels, std::shared_ptr<void> owner)
    : data_(pixels), owner_(std::move(owner)), width_(width), height_(height) {
  checkedByteSize(width, height);
}

Picture::Picture(Picture&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      owner_(std::move(other.owner_)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

Picture& Picture::operator=(Picture&& other) noexcept {
  if (this != &other) {
    data_ = std::exchange(other.data_, nullptr);
    owner_ = std::move(other.owner_);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
  }
  return *this;
}

Picture Picture::blank(int width, int height) {
  return Picture(width, height, true);
}

Picture Picture::forOverwrite(int width, int height) {
  return Picture(width, height, false);
}

Picture Picture::copyOf(const Picture& other) {
  Picture copy = forOverwrite(other.width(), other.height());
  if (copy.byteSize() != 0) std::memcpy(copy.data(), other.data(), copy.byteSize());
  return copy;
}

Picture Picture::over(int width, int height, std::uint8_t* pixels, std::shared_ptr<void> owner) {
  return Picture(width, height, pixels, std::move(owner));
}

std::array<std::uint8_t, 4> Picture::pixel(int x, int y) const noexcept {
  const std::uint8_t* p = row(y) + std::size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

PictureRef share(Picture picture) {
  return std::make_shared<const Picture>(std::move(picture));
}

}  // namespace qd
