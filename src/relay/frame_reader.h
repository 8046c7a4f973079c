// Turns the bytes read from a peer (a client, or the relay a cluster's hop leads to) into
// messages: it finds the frames, unmasks a client's in place, joins fragments, checks text as UTF-8
// and enforces the message size limit. The messages it returns are views into its buffer, so a
// forwarded message is never copied; they stay valid until the next prepare(). It reads nothing
// itself: the connection reads into prepare() and reports with commit().
#pragma once

#include "relay/frame_codec.h"
#include "relay/utf8_validator.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qd::relay {

class FrameReader {
 public:
  struct Event {
    enum Kind { none, message, ping, close, error } kind = none;
    bool binary = false;                  // message
    std::span<const std::uint8_t> bytes;  // message or ping payload
    std::uint16_t code = 0;               // close: the peer's code (0: none); error: ours
  };

  // Reads frames that `sender` wrote: a client's must be masked, a server's must not.
  explicit FrameReader(std::size_t maxMessageBytes, FrameSender sender = FrameSender::client)
      : maxMessage_(maxMessageBytes), sender_(sender) {}

  // The next message, ping, close or error from the bytes read so far; `none` when more bytes
  // are needed. Pongs are skipped. A ping's payload is valid until the next call. After a close
  // or an error the reader is done: it returns that event again.
  Event next();

  // Where the next read goes (never empty). Messages returned earlier are invalid from here on.
  std::span<std::uint8_t> prepare();
  void commit(std::size_t n) {
    end_ += n;
    lastReadFilled_ = n == cap_ - (end_ - n);
  }

  std::size_t capacity() const { return cap_; }

  // Whole frames read so far, of every kind (fragments, pings and pongs included): a peer that
  // sends a frame is alive, one that trickles the bytes of one frame is not.
  std::uint64_t frames() const { return frames_; }

  // Gives back a buffer grown past the usual read size for a large message, once nothing in it
  // is still needed (no message being joined, little unparsed), so that a connection that once
  // carried a large message does not hold its size for the rest of its life. Messages returned
  // earlier are invalid from here on.
  void releaseLargeBuffer();
  bool holdsLargeBuffer() const;
  // The bytes of large buffers given back so far by every reader of the process: they are
  // back with the C library's allocator, which may still hold on to them (see relay_main).
  static std::uint64_t bytesReleased();

 private:
  Event fail(std::uint16_t code);
  // Unmasks the frame's payload bytes from unmasked_ up to `end`.
  void unmaskFrom(std::uint8_t* payload, std::size_t end, const std::uint8_t mask[4]);
  std::size_t assembled() const { return assembling_ ? msgEnd_ - msgStart_ : 0; }

  const std::size_t maxMessage_;
  const FrameSender sender_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t pos_ = 0;          // the first byte not yet parsed
  std::size_t end_ = 0;          // the end of the bytes read
  std::size_t frameWanted_ = 0;  // bytes from pos_ that the frame there needs
  std::uint64_t frames_ = 0;
  bool lastReadFilled_ = false;
  // Of the frame at pos_: payload bytes unmasked so far, and whether all of them are ASCII.
  std::size_t unmasked_ = 0;
  bool unmaskedAscii_ = true;
  // The message being joined from fragments: its payload so far, contiguous in buf_.
  bool assembling_ = false;
  bool assemblingText_ = false;
  std::size_t msgStart_ = 0;
  std::size_t msgEnd_ = 0;
  Utf8Validator utf8_;
  Event final_;  // close or error, once reached
};

}  // namespace qd::relay
