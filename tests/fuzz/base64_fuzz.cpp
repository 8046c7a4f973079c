// The Base64 decoder of received file chunks, and the encoder of sent ones.
//
// Properties: decoding what the encoder made gives the bytes back; the encoder's text has the
// padded length and only alphabet characters; the decoder accepts exactly the texts that a
// strict reference decoder written here accepts (line breaks skipped, length a multiple of 4,
// "=" only at the end of the last group) and gives the same bytes. A short input starting with
// "R" is repeated past the 196,608-character pieces that the decoder and encoder work in.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "wire/base64.h"

namespace {

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> referenceDecode(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t g = 0; g < chars.size(); g += 4) {
    const bool last = g + 4 == chars.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = chars[g + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a character after "="
      v[k] = valueOf(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

void check(std::string_view input) {
  const std::string encoded = qd::wire::encodeBase64(input);
  FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const bool padding = encoded[i] == '=' && i + 2 >= encoded.size();
    FUZZ_CHECK(padding || valueOf(encoded[i]) >= 0);
  }
  const auto decoded = qd::wire::decodeBase64(encoded);
  FUZZ_CHECK(decoded && *decoded == input);

  const auto got = qd::wire::decodeBase64(input);
  const auto want = referenceDecode(input);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (got) FUZZ_CHECK(*got == *want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);
  check(input);
  // Rare on purpose (short inputs only, and one in eight of them): each such run costs as much
  // as a thousand others.
  if (input.starts_with("R") && input.size() > 1 && input.size() <= 9 &&
      qd::fuzz::Random(input).next() % 8 == 0) {
    std::string big;
    const std::string_view unit = input.substr(1);
    while (big.size() < 196608 + 16) big.append(unit);
    check(big);
  }
  return 0;
}
