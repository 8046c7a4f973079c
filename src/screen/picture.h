// The picture that screen capture makes and frame encoding consumes: an RGBA raster, 4 bytes a
// pixel (red, green, blue, alpha), rows from top to bottom, each row exactly 4 × width bytes.
// Its minimum corner is always (0, 0), so a picture is described by width and height alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qd {

// A move-only owner of one raster. Pixel buffers are recycled rather than freed: when a
// picture made by blank or forOverwrite goes, its buffer is kept on a small process-wide shelf
// (a few buffers at most) and handed to the next picture of the same byte size, and a picture
// over a capture buffer gives that buffer back to its capture. A stream of frames of one size
// therefore stops allocating (and page-faulting) after its first tick. Thread-safe: pictures
// may be made and dropped on any thread; one picture is not to be written from two threads at
// once.
class Picture {
 public:
  // A picture whose bytes are all 0. Throws std::length_error for a negative width or height
  // or more than PTRDIFF_MAX bytes, and std::bad_alloc when the memory cannot be had.
  static Picture blank(int width, int height);
  // The same, with the bytes left unspecified: for makers that write every byte themselves.
  static Picture forOverwrite(int width, int height);
  // A picture over memory that `owner` keeps valid: width × height × 4 bytes at `pixels`, rows
  // packed. The picture holds `owner` until it goes (a capture uses this to lend out the buffer
  // that the display server filled, and to learn when it is free again). Same size rules.
  static Picture over(int width, int height, std::uint8_t* pixels, std::shared_ptr<void> owner);
  // A picture of its own with the pixels of `other`. Throws std::bad_alloc.
  static Picture copyOf(const Picture& other);

  // A moved-from picture is empty: 0 × 0, no pixels.
  Picture(Picture&& other) noexcept;
  Picture& operator=(Picture&& other) noexcept;
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  ~Picture() = default;

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  std::size_t rowBytes() const noexcept { return std::size_t(width_) * 4; }
  std::size_t byteSize() const noexcept { return rowBytes() * std::size_t(height_); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::uint8_t* row(int y) noexcept { return data() + rowBytes() * std::size_t(y); }
  const std::uint8_t* row(int y) const noexcept { return data() + rowBytes() * std::size_t(y); }

  // The four bytes (red, green, blue, alpha) of pixel (x, y); both must be inside the picture.
  std::array<std::uint8_t, 4> pixel(int x, int y) const noexcept;

 private:
  Picture(int width, int height, bool zero);
  Picture(int width, int height, std::uint8_t* pixels, std::shared_ptr<void> owner);

  std::uint8_t* data_ = nullptr;
  std::shared_ptr<void> owner_;  // keeps data_ valid; its release recycles the buffer
  int width_ = 0;
  int height_ = 0;
};

// Pictures travel between steps as shared, read-only references, so that a step can hand on
// the very picture that it was given (shrink does when there is nothing to scale).
using PictureRef = std::shared_ptr<const Picture>;

// Moves a finished picture behind a reference.
PictureRef share(Picture picture);

}  // namespace qd
