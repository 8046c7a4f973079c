// WebSocket frames as the relay reads them from clients and writes them to clients: the
// header of a client frame, unmasking, the header of a server frame and the close payload.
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

struct ClientFrameHeader {
  bool fin = false;
  Opcode opcode = Opcode::continuation;
  std::uint64_t length = 0;  // payload bytes
  std::uint8_t mask[4] = {};
  std::size_t headerBytes = 0;
};

// Reads a client frame header from the `n` bytes at `p`. Returns 0 when more bytes are needed,
// the header size when `out` is filled in, or -1 with `closeCode` set when the header breaks
// the protocol: a reserved bit, an unknown opcode, an unmasked frame, a control frame that is
// fragmented or longer than 125 bytes, or a length not written in its shortest form (a 64-bit
// length with its top bit set included).
int readClientFrameHeader(const std::uint8_t* p, std::size_t n, ClientFrameHeader& out,
                          std::uint16_t& closeCode);

// XORs `n` bytes at `p` with `mask`, starting at mask byte 0. Returns whether every byte, once
// unmasked, is ASCII (below 0x80): text that is, needs no further UTF-8 check, and learning it
// here spares a second pass over the bytes.
bool unmask(std::uint8_t* p, std::size_t n, const std::uint8_t mask[4]);

// The header of an unmasked, final server frame: 2, 4 or 10 bytes written to `out`.
constexpr std::size_t kMaxServerHeaderBytes = 10;
std::size_t writeServerFrameHeader(Opcode opcode, std::uint64_t length,
                                   std::uint8_t out[kMaxServerHeaderBytes]);

// Whether a close frame may carry `code` (the codes a peer may send, and 3000-4999).
bool validReceivedCloseCode(std::uint16_t code);

}  // namespace qd::relay
