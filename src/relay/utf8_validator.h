// Checks that text arrives as valid UTF-8 when it comes in pieces: a sequence may be split
// between pieces, and only the end of the whole text must not cut one short.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd::relay {

class Utf8Validator {
 public:
  // False as soon as the bytes so far cannot begin valid UTF-8; it stays false.
  bool feed(const std::uint8_t* p, std::size_t n);
  // True when every sequence fed so far is complete.
  bool complete() const { return ok_ && pending_ == 0; }
  void reset() { *this = Utf8Validator(); }

 private:
  bool ok_ = true;
  int pending_ = 0;          // continuation bytes still expected
  std::uint8_t low_ = 0x80;  // range of the next continuation byte
  std::uint8_t high_ = 0xBF;
};

}  // namespace qd::relay
