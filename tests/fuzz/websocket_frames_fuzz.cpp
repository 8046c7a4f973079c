// The relay's reader of WebSocket frames from clients, and its UTF-8 check.
//
// Properties: the reader gives the same events (messages with their type and bytes, pings,
// the close or the error with its code) whether the bytes come whole or in random pieces; every
// text message it passes on is valid UTF-8, and no message is longer than the limit; the
// piecewise UTF-8 check agrees with an independent one wherever the text is cut.
//
// An input starting with "F" describes frames rather than giving raw bytes: after it, each
// frame is a first byte (FIN, reserved bits, opcode, as sent), a length byte and that many
// payload bytes, written out masked with a key taken from the input, so that most inputs reach
// past the header checks.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "relay/frame_reader.h"
#include "relay/utf8_validator.h"

namespace {

constexpr std::size_t kLimit = 4096;

struct Seen {
  int kind;
  bool binary;
  std::string bytes;
  int code;
  bool operator==(const Seen&) const = default;
};

std::string framesFrom(std::string_view description) {
  std::string wire;
  std::size_t at = 0;
  while (at + 2 <= description.size()) {
    const std::uint8_t first = std::uint8_t(description[at]);
    std::size_t length = std::uint8_t(description[at + 1]);
    at += 2;
    if (length > 200) length = (length - 200) * 97;  // a few longer frames, past 125 and 65535
    std::string payload(description.substr(at, std::min(length, description.size() - at)));
    payload.resize(length, 'x');
    at += std::min(length, description.size() - at);
    wire += char(first);
    if (length < 126) {
      wire += char(0x80 | length);
    } else if (length <= 0xFFFF) {
      wire += char(0x80 | 126);
      wire += char(length >> 8);
      wire += char(length);
    } else {
      wire += char(0x80 | 127);
      for (int i = 7; i >= 0; --i) wire += char(std::uint64_t(length) >> (8 * i));
    }
    const std::uint8_t key[4] = {std::uint8_t(first * 7), std::uint8_t(length), 0x5A, 0xC3};
    wire.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) wire += char(payload[i] ^ key[i & 3]);
  }
  return wire;
}

std::vector<Seen> read(const std::string& wire, qd::fuzz::Random* pieces) {
  qd::relay::FrameReader reader(kLimit);
  std::vector<Seen> seen;
  std::size_t at = 0;
  for (;;) {
    for (;;) {
      auto e = reader.next();
      if (e.kind == qd::relay::FrameReader::Event::none) break;
      seen.push_back({int(e.kind), e.binary, std::string(e.bytes.begin(), e.bytes.end()), e.code});
      if (e.kind == qd::relay::FrameReader::Event::message) {
        FUZZ_CHECK(e.bytes.size() <= kLimit);
        if (!e.binary)
          FUZZ_CHECK(qd::fuzz::validUtf8(qd::fuzz::asText(e.bytes.data(), e.bytes.size())));
      }
      if (e.kind == qd::relay::FrameReader::Event::close ||
          e.kind == qd::relay::FrameReader::Event::error) {
        return seen;
      }
    }
    if (at == wire.size()) return seen;
    auto space = reader.prepare();
    FUZZ_CHECK(!space.empty());
    std::size_t n = std::min(space.size(), wire.size() - at);
    if (pieces) n = std::min(n, pieces->between(1, 300));
    std::memcpy(space.data(), wire.data() + at, n);
    reader.commit(n);
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);
  const std::string wire =
      !input.empty() && input[0] == 'F' ? framesFrom(input.substr(1)) : std::string(input);
  qd::fuzz::Random random(input);
  FUZZ_CHECK(read(wire, nullptr) == read(wire, &random));

  const std::size_t cut = size ? random.between(0, size) : 0;
  qd::relay::Utf8Validator v;
  const bool fed = v.feed(data, cut) && v.feed(data + cut, size - cut);
  FUZZ_CHECK((fed && v.complete()) == qd::fuzz::validUtf8(input));
  return 0;
}
