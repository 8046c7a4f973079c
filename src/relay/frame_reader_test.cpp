#include "relay/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qd::relay {
namespace {

// A client frame as a client would write it, or broken on purpose.
std::string frame(std::uint8_t opcode, const std::string& payload, bool fin = true,
                  bool masked = true, std::uint8_t rsv = 0, int lengthBytes = 0) {
  std::string f;
  f += char((fin ? 0x80 : 0) | rsv | opcode);
  const std::uint64_t n = payload.size();
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  if (lengthBytes == 0) lengthBytes = n < 126 ? 1 : n <= 0xFFFF ? 2 : 8;
  if (lengthBytes == 1) {
    f += char(maskBit | n);
  } else if (lengthBytes == 2) {
    f += char(maskBit | 126);
    f += char(n >> 8);
    f += char(n);
  } else {
    f += char(maskBit | 127);
    for (int i = 7; i >= 0; --i) f += char(n >> (8 * i));
  }
  const std::uint8_t key[4] = {0x12, 0x9A, 0x00, 0xF7};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f += masked ? char(payload[i] ^ key[i & 3]) : payload[i];
  }
  return f;
}

struct Seen {
  std::string kind;  // "text", "binary", "ping", "close", "error"
  std::string bytes;
  int code = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.kind << "(" << s.bytes.size() << " bytes, code " << s.code << ")";
}

// Feeds `wire` to a reader in pieces of the given sizes (cycled), collecting every event.
std::vector<Seen> feed(const std::string& wire, std::vector<std::size_t> pieces,
                       std::size_t maxMessage = 1 << 24, FrameSender sender = FrameSender::client) {
  FrameReader reader(maxMessage, sender);
  std::vector<Seen> seen;
  std::size_t at = 0, piece = 0;
  for (;;) {
    for (;;) {
      auto e = reader.next();
      if (e.kind == FrameReader::Event::none) break;
      std::string bytes(e.bytes.begin(), e.bytes.end());
      switch (e.kind) {
        case FrameReader::Event::message:
          seen.push_back({e.binary ? "binary" : "text", bytes, 0});
          break;
        case FrameReader::Event::ping:
          seen.push_back({"ping", bytes, 0});
          break;
        default:
          seen.push_back({e.kind == FrameReader::Event::close ? "close" : "error", "", e.code});
          return seen;
      }
    }
    if (at == wire.size()) return seen;
    auto space = reader.prepare();
    std::size_t n = std::min({space.size(), wire.size() - at, pieces[piece++ % pieces.size()]});
    std::memcpy(space.data(), wire.data() + at, n);
    reader.commit(n);
    at += n;
  }
}

const std::vector<std::vector<std::size_t>> kChunkings = {{1 << 30}, {1}, {7, 1, 300}, {4096}};

TEST(FrameReader, MessagesArriveWholeWhateverTheChunking) {
  std::string big(1'000'000, 'b');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31);
  // A message of many fragments, more than the first buffer holds: the reader moves and grows
  // its buffer while joining them.
  std::string joined, manyFragments;
  for (int i = 0; i < 20; ++i) {
    std::string part(1000, char('a' + i));
    joined += part;
    manyFragments += frame(i == 0 ? 1 : 0, part, i == 19);
  }
  const std::string wire = frame(1, "hello") + manyFragments + frame(2, "") + frame(2, big) +
                           frame(1, std::string(126, 'x')) + frame(1, std::string(65536, 'y')) +
                           frame(0xA, "unasked pong") +
                           // fragments, with a ping between them
                           frame(1, "caf\xC3", false) + frame(9, "are you there") +
                           frame(0, "\xA9 ok", false) + frame(0, "", true) + frame(2, "x", false) +
                           frame(0, "yz") +
                           frame(8, std::string("\x03\xE8"
                                                "bye",
                                                5));
  const std::vector<Seen> expected = {
      {"text", "hello", 0},
      {"text", joined, 0},
      {"binary", "", 0},
      {"binary", big, 0},
      {"text", std::string(126, 'x'), 0},
      {"text", std::string(65536, 'y'), 0},
      {"ping", "are you there", 0},
      {"text", "caf\xC3\xA9 ok", 0},
      {"binary", "xyz", 0},
      {"close", "", 1000},
  };
  for (const auto& pieces : kChunkings) {
    EXPECT_EQ(feed(wire, pieces), expected) << "first piece " << pieces[0];
  }
}

TEST(FrameReader, BrokenFramesEndReadingWithTheirCloseCode) {
  struct Case {
    const char* what;
    std::string wire;
    int code;
  } cases[] = {
      {"unmasked", frame(1, "hi", true, false), 1002},
      {"reserved bit", frame(1, "hi", true, true, 0x40), 1002},
      {"reserved opcode 3", frame(3, "hi"), 1002},
      {"reserved opcode 11", frame(11, "hi"), 1002},
      {"ping over 125 bytes", frame(9, std::string(126, 'p')), 1002},
      {"fragmented ping", frame(9, "p", false), 1002},
      {"continuation with no message", frame(0, "hi"), 1002},
      {"new message inside a fragmented one", frame(1, "a", false) + frame(1, "b"), 1002},
      {"16-bit length below 126", frame(2, "short", true, true, 0, 2), 1002},
      {"64-bit length below 65536", frame(2, "short", true, true, 0, 8), 1002},
      {"64-bit length with the top bit set",
       std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14), 1002},
      {"invalid UTF-8", frame(1, "a\xFF"), 1007},
      {"overlong UTF-8", frame(1, "\xC0\xAF"), 1007},
      {"UTF-16 surrogate", frame(1, "\xED\xA0\x80"), 1007},
      {"UTF-8 cut short at the end", frame(1, "caf\xC3", false) + frame(0, ""), 1007},
      {"close with one byte", frame(8, "x"), 1002},
      {"close with a reserved code", frame(8, "\x03\xED"), 1002},  // 1005
      {"close with invalid UTF-8 reason", frame(8, "\x03\xE8\xFF"), 1007},
  };
  for (const auto& k : cases) {
    for (const auto& pieces : kChunkings) {
      auto seen = feed(k.wire + frame(1, "after"), pieces);
      ASSERT_FALSE(seen.empty()) << k.what;
      EXPECT_EQ(seen.back(), (Seen{"error", "", k.code})) << k.what;
    }
  }
}

// A frame as the relay writes it, as a server or as the client end of a hop.
std::string written(FrameSender sender, Opcode opcode, const std::string& payload) {
  std::uint8_t header[kMaxFrameHeaderBytes];
  const std::size_t n = writeFrameHeader(opcode, payload.size(), sender, header);
  return std::string(reinterpret_cast<const char*>(header), n) + payload;
}

TEST(FrameReader, TheRelaysOwnFramesReadBackAsServerOrAsTheClientOfAHop) {
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  const std::vector<Seen> expected = {
      {"text", "caf\xC3\xA9", 0}, {"binary", big, 0},  {"ping", "p", 0},
      {"binary", "", 0},          {"error", "", 1007},
  };
  for (const FrameSender sender : {FrameSender::client, FrameSender::server}) {
    const std::string wire =
        written(sender, Opcode::text, "caf\xC3\xA9") + written(sender, Opcode::binary, big) +
        written(sender, Opcode::ping, "p") + written(sender, Opcode::binary, "") +
        // A zero key leaves text unchecked by the unmasking: the UTF-8 check still sees it.
        written(sender, Opcode::text, "ok \xFF");
    for (const auto& pieces : kChunkings) {
      EXPECT_EQ(feed(wire, pieces, 1 << 24, sender), expected)
          << (sender == FrameSender::client ? "client" : "server") << ", first piece " << pieces[0];
    }
  }
  // Each end refuses the other end's kind of frame.
  EXPECT_EQ(feed(frame(1, "hi"), {1 << 30}, 1 << 24, FrameSender::server).back(),
            (Seen{"error", "", 1002}));
  EXPECT_EQ(feed(written(FrameSender::server, Opcode::text, "hi"), {1 << 30}).back(),
            (Seen{"error", "", 1002}));
}

TEST(FrameReader, TheSizeLimitCountsEveryFragmentAndRefusesFromTheHeader) {
  EXPECT_EQ(feed(frame(2, std::string(100, 'a')), {1 << 30}, 100),
            (std::vector<Seen>{{"binary", std::string(100, 'a'), 0}}));
  EXPECT_EQ(
      feed(frame(2, std::string(60, 'a'), false) + frame(0, std::string(41, 'a')), {1 << 30}, 100),
      (std::vector<Seen>{{"error", "", 1009}}));
  // A 2 GB header alone is refused: nothing waits for (or makes room for) its payload.
  FrameReader reader(32'000'000);
  const std::string header("\x82\xFF\x00\x00\x00\x00\x80\x00\x00\x00\x01\x02\x03\x04", 14);
  auto space = reader.prepare();
  std::memcpy(space.data(), header.data(), header.size());
  reader.commit(header.size());
  EXPECT_EQ(reader.next().code, 1009);
  EXPECT_LE(reader.capacity(), 64u * 1024);
}

TEST(FrameReader, BufferStaysSmallForSmallMessagesAndGrowsToTheLargestFrame) {
  FrameReader reader(32'000'000);
  reader.prepare();
  EXPECT_LE(reader.capacity(), 4096u);
  std::string wire = frame(2, std::string(3'000'000, 'z'));
  std::size_t at = 0;
  std::size_t reads = 0;
  while (at < wire.size()) {
    auto space = reader.prepare();
    std::size_t n = std::min(space.size(), wire.size() - at);
    std::memcpy(space.data(), wire.data() + at, n);
    reader.commit(n);
    at += n;
    ++reads;
    if (reader.next().kind == FrameReader::Event::message) break;
  }
  EXPECT_EQ(at, wire.size());
  EXPECT_LE(reads, 4u) << "once the header is known, the rest goes in one read";
}

}  // namespace
}  // namespace qd::relay

namespace qd::relay {
namespace {

TEST(Utf8Validator, FindsTheFaultWhereverItSitsInLongTextAndAcrossPieces) {
  const std::string bad[] = {"\xFF",    "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                             "\xC1\xBF"};
  const std::string good[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F"};
  for (std::size_t at : {0u, 7u, 8u, 63u, 64u, 65u, 130u}) {
    for (std::size_t split : {0u, 1u, 64u, 100u}) {
      auto check = [&](const std::string& text) {
        Utf8Validator v;
        const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
        std::size_t cut = std::min(split, text.size());
        return v.feed(p, cut) && v.feed(p + cut, text.size() - cut) && v.complete();
      };
      for (const auto& g : good) {
        EXPECT_TRUE(check(std::string(at, 'a') + g + std::string(70, 'b'))) << at << "/" << split;
      }
      for (const auto& b : bad) {
        EXPECT_FALSE(check(std::string(at, 'a') + b + std::string(70, 'b'))) << at << "/" << split;
      }
    }
  }
}

TEST(Unmask, FindsTheOneNonAsciiByteWhereverItIs) {
  // Each length crosses the 32-byte steps, the 8-byte words and the tail differently.
  const std::uint8_t key[4] = {0x5A, 0x80, 0x01, 0xFF};
  for (std::size_t n : {1u, 7u, 8u, 31u, 32u, 33u, 63u, 64u, 77u}) {
    for (std::size_t at = 0; at <= n; ++at) {  // at == n: none
      std::vector<std::uint8_t> data(n);
      for (std::size_t i = 0; i < n; ++i)
        data[i] = std::uint8_t((i == at ? 0xC3 : 'a') ^ key[i & 3]);
      EXPECT_EQ(unmask(data.data(), n, key), at == n) << n << " " << at;
    }
  }
}

TEST(Unmask, EveryLengthAndOffsetMatchesTheByteByByteRule) {
  const std::uint8_t key[4] = {0xA5, 0x01, 0xFE, 0x37};
  for (std::size_t n = 0; n < 100; ++n) {
    std::vector<std::uint8_t> data(n + 3);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
    auto expected = data;
    bool ascii = true;
    for (std::size_t i = 0; i < n; ++i) {
      expected[3 + i] ^= key[i & 3];
      ascii = ascii && expected[3 + i] < 0x80;
    }
    EXPECT_EQ(unmask(data.data() + 3, n, key), ascii) << n;
    EXPECT_EQ(data, expected) << n;
  }
}

}  // namespace
}  // namespace qd::relay

namespace qd::relay {
namespace {

TEST(FrameReader, ALargeBufferIsGivenBackOnceItsMessageIsDoneButNotWhileOneArrives) {
  FrameReader reader(32'000'000);
  const std::string wire = frame(2, std::string(3'000'000, 'z')) + frame(1, "next");
  std::size_t at = 0;
  auto readSome = [&](std::size_t most) {
    auto space = reader.prepare();
    std::size_t n = std::min({space.size(), wire.size() - at, most});
    std::memcpy(space.data(), wire.data() + at, n);
    reader.commit(n);
    at += n;
  };
  while (at < 2'000'000) readSome(1 << 20);
  EXPECT_EQ(reader.next().kind, FrameReader::Event::none);
  const std::size_t growing = reader.capacity();
  ASSERT_GT(growing, 256u * 1024);
  reader.releaseLargeBuffer();
  EXPECT_EQ(reader.capacity(), growing) << "the frame being read lost its room";
  while (reader.next().kind != FrameReader::Event::message) readSome(1 << 20);
  EXPECT_GE(reader.capacity(), 3'000'000u);
  reader.releaseLargeBuffer();
  EXPECT_LE(reader.capacity(), 256u * 1024);
  // Bytes already read after the large message survive the move.
  while (at < wire.size()) readSome(1 << 20);
  auto next = reader.next();
  ASSERT_EQ(next.kind, FrameReader::Event::message);
  EXPECT_EQ(std::string(next.bytes.begin(), next.bytes.end()), "next");
  EXPECT_EQ(reader.frames(), 2u);
}

}  // namespace
}  // namespace qd::relay
