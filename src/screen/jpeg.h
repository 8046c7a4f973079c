// Encodes a picture as one frame: a baseline JPEG of quality 40 on the IJG 1-to-100 scale
// (libjpeg's scale: the standard tables at 125 %), colour only, alpha left out.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "screen/picture.h"

namespace qd {

inline constexpr int kJpegQuality = 40;

// The JPEG bytes of `img` (4:2:0 chroma subsampling, standard Huffman tables), or the
// encoder's error text, for instance for a picture 65,536 or more pixels high, which the format
// cannot describe. Never throws except std::bad_alloc. Safe to call from any thread: each
// thread keeps one encoder and one output buffer for its later frames.
Result<std::vector<std::uint8_t>> encodeJPEG(const Picture& img);

}  // namespace qd
