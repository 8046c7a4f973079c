// Turns captured 32-bit pixels into the picture's RGBA bytes. Screens deliver pixels as 32-bit
// words whose colour bits sit where the display's masks say; the usual layout is the bytes
// blue, green, red, filler, which both GDI and the common X11 visuals use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd {

// Converts `count` pixels stored as the bytes blue, green, red and a filler byte into red,
// green, blue and alpha 255; the filler is never read into the result. `dst` may be `src`
// (in place) but must not otherwise overlap it. Uses wide vector instructions where the CPU
// has them.
void bgrxToRgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) noexcept;

// Where red, green and blue sit in a 32-bit pixel word: the bit shift of each 8-bit channel,
// and whether the words are stored most significant byte first.
struct PixelLayout {
  int redShift = 16;
  int greenShift = 8;
  int blueShift = 0;
  bool mostSignificantFirst = false;

  // The layout that bgrxToRgba converts.
  bool isBgrx() const noexcept {
    return redShift == 16 && greenShift == 8 && blueShift == 0 && !mostSignificantFirst;
  }
};

// Converts `count` pixel words of any 8-bit-per-channel layout into RGBA with alpha 255; the
// same rules for `dst` as bgrxToRgba.
void convertToRgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t count,
                   const PixelLayout& layout) noexcept;

}  // namespace qd
