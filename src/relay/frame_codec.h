// WebSocket frames as the relay reads and writes them: frame headers, unmasking and the close
// payload. The relay is a server to its clients, and a client of another relay on a cluster's
// hop between nodes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd::relay {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Status codes of a close frame that the relay sends.
enum CloseCode : std::uint16_t {
  kCloseNormal = 1000,
  kCloseProtocolError = 1002,
  kCloseInvalidPayload = 1007,
  kCloseTooBig = 1009,
};

// Which end of a connection wrote a frame: a client masks every frame, a server none.
enum class FrameSender : std::uint8_t { client, server };

struct FrameHeader {
  bool fin = false;
  Opcode opcode = Opcode::continuation;
  std::uint64_t length = 0;   // payload bytes
  std::uint8_t mask[4] = {};  // all zero for a server's frame
  std::size_t headerBytes = 0;
};

// Reads the header of a frame written by `sender` from the `n` bytes at `p`. Returns 0 when
// more bytes are needed, the header size when `out` is filled in, or -1 with `closeCode` set
// when the header breaks the protocol: a reserved bit, an unknown opcode, a client's frame
// unmasked or a server's masked, a control frame that is fragmented or longer than 125 bytes,
// or a length not written in its shortest form (a 64-bit length with its top bit set included).
int readFrameHeader(const std::uint8_t* p, std::size_t n, FrameSender sender, FrameHeader& out,
                    std::uint16_t& closeCode);

// XORs `n` bytes at `p` with `mask`, starting at mask byte 0. Returns whether every byte, once
// unmasked, is ASCII (below 0x80): text that is, needs no further UTF-8 check, and learning it
// here spares a second pass over the bytes.
bool unmask(std::uint8_t* p, std::size_t n, const std::uint8_t mask[4]);

// The header of a final frame as `sender` writes it, to `out`: 2, 4 or 10 bytes for a server's
// frame, 4 more for a client's. A client's frames are masked with the key 0, which leaves the
// payload as it is: the relay is a client only of another relay, on a link between the nodes
// of one cluster, where no browser's script chooses bytes for an intermediary to misread.
constexpr std::size_t kMaxFrameHeaderBytes = 14;
std::size_t writeFrameHeader(Opcode opcode, std::uint64_t length, FrameSender sender,
                             std::uint8_t out[kMaxFrameHeaderBytes]);

// Whether a close frame may carry `code` (the codes a peer may send, and 3000-4999).
bool validReceivedCloseCode(std::uint16_t code);

}  // namespace qd::relay
