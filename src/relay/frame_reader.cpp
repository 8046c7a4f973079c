#include "relay/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace qd::relay {

namespace {
constexpr std::size_t kInitialBytes = 4 * 1024;   // enough for a hello; idle connections stay small
constexpr std::size_t kChunkBytes = 256 * 1024;   // what a busy connection reads per call
constexpr std::size_t kMinFreeBytes = 64 * 1024;  // below this, compact before reading
constexpr std::size_t kMaxHeaderBytes = 14;
std::atomic<std::uint64_t> released{0};
}  // namespace

std::uint64_t FrameReader::bytesReleased() {
  return released.load(std::memory_order_relaxed);
}

FrameReader::Event FrameReader::fail(std::uint16_t code) {
  final_.kind = Event::error;
  final_.code = code;
  return final_;
}

void FrameReader::unmaskFrom(std::uint8_t* payload, std::size_t end, const std::uint8_t mask[4]) {
  if ((mask[0] | mask[1] | mask[2] | mask[3]) == 0) {
    // A server's frame, or one masked with the key 0 (a cluster's hop): nothing to turn back,
    // and text is left to the UTF-8 check whole.
    unmasked_ = end;
    unmaskedAscii_ = false;
    return;
  }
  // The key continues where the bytes unmasked so far stopped.
  const std::uint8_t turned[4] = {mask[unmasked_ % 4], mask[(unmasked_ + 1) % 4],
                                  mask[(unmasked_ + 2) % 4], mask[(unmasked_ + 3) % 4]};
  const bool ascii = unmask(payload + unmasked_, end - unmasked_, turned);
  unmaskedAscii_ = unmaskedAscii_ && ascii;
  unmasked_ = end;
}

FrameReader::Event FrameReader::next() {
  if (final_.kind != Event::none) return final_;
  for (;;) {
    FrameHeader h;
    std::uint16_t code = 0;
    const std::size_t avail = end_ - pos_;
    const int r = readFrameHeader(buf_.get() + pos_, avail, sender_, h, code);
    if (r < 0) return fail(code);
    if (r == 0) {
      frameWanted_ = kMaxHeaderBytes;
      return {};
    }
    const bool data =
        h.opcode == Opcode::text || h.opcode == Opcode::binary || h.opcode == Opcode::continuation;
    if (data) {
      if ((h.opcode == Opcode::continuation) != assembling_) return fail(kCloseProtocolError);
      // Refused from the header alone, before any of its payload is read or stored.
      if (h.length > maxMessage_ - assembled()) return fail(kCloseTooBig);
    }
    const std::size_t frameBytes = h.headerBytes + std::size_t(h.length);
    std::uint8_t* payload = buf_.get() + pos_ + h.headerBytes;
    const std::size_t length = std::size_t(h.length);
    // The payload is unmasked as it arrives, while the bytes just read are still in the cache;
    // a large frame unmasked only once whole would be read back from memory.
    const std::size_t arrived = std::min(avail - h.headerBytes, length);
    if (arrived > unmasked_) unmaskFrom(payload, arrived, h.mask);
    if (avail < frameBytes) {
      frameWanted_ = frameBytes;
      return {};
    }
    frameWanted_ = 0;
    const std::size_t payloadAt = pos_ + h.headerBytes;
    const bool ascii = unmaskedAscii_;
    unmasked_ = 0;
    unmaskedAscii_ = true;
    pos_ += frameBytes;
    ++frames_;

    switch (h.opcode) {
      case Opcode::pong:
        continue;
      case Opcode::ping:
        return {Event::ping, false, {payload, length}, 0};
      case Opcode::close: {
        if (length == 0) {
          final_.kind = Event::close;
          final_.code = 0;
          return final_;
        }
        if (length == 1) return fail(kCloseProtocolError);
        const std::uint16_t peerCode = std::uint16_t((payload[0] << 8) | payload[1]);
        if (!validReceivedCloseCode(peerCode)) return fail(kCloseProtocolError);
        Utf8Validator reason;
        if (!reason.feed(payload + 2, length - 2) || !reason.complete()) {
          return fail(kCloseInvalidPayload);
        }
        final_.kind = Event::close;
        final_.code = peerCode;
        return final_;
      }
      default:
        break;
    }

    if (h.opcode != Opcode::continuation) {
      assemblingText_ = h.opcode == Opcode::text;
      if (assemblingText_) utf8_.reset();
      msgStart_ = payloadAt;
      msgEnd_ = payloadAt + length;
    } else {
      // Join the fragment to the message: its bytes move over the headers (and any control
      // frames) in between.
      std::memmove(buf_.get() + msgEnd_, payload, length);
      payload = buf_.get() + msgEnd_;
      msgEnd_ += length;
    }
    // ASCII leaves a validator that is between sequences where it was.
    const bool checked = ascii && utf8_.complete();
    if (assemblingText_ && !checked && !utf8_.feed(payload, length)) {
      return fail(kCloseInvalidPayload);
    }
    if (!h.fin) {
      assembling_ = true;
      continue;
    }
    assembling_ = false;
    if (assemblingText_ && !utf8_.complete()) return fail(kCloseInvalidPayload);
    return {Event::message, !assemblingText_, {buf_.get() + msgStart_, msgEnd_ - msgStart_}, 0};
  }
}

bool FrameReader::holdsLargeBuffer() const {
  return cap_ > kChunkBytes;
}

void FrameReader::releaseLargeBuffer() {
  const std::size_t unparsed = end_ - pos_;
  // A large frame on its way still needs the room.
  if (!holdsLargeBuffer() || assembled() || frameWanted_ > kChunkBytes / 2) return;
  released.fetch_add(cap_, std::memory_order_relaxed);
  auto small = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
  if (unparsed) std::memcpy(small.get(), buf_.get() + pos_, unparsed);
  buf_ = std::move(small);
  cap_ = kChunkBytes;
  pos_ = 0;
  end_ = unparsed;
  msgStart_ = msgEnd_ = 0;
  lastReadFilled_ = false;
}

std::span<std::uint8_t> FrameReader::prepare() {
  const std::size_t unparsed = end_ - pos_;
  // Bytes the frame at pos_ still lacks, and what to leave room for beyond them.
  const std::size_t missing = frameWanted_ > unparsed ? frameWanted_ - unparsed : 0;
  // The rest of a frame whose size is known may be read into whatever room is left; otherwise
  // make room for a read of a good size.
  const bool frameSizeKnown = frameWanted_ > kMaxHeaderBytes;
  std::size_t wantFree =
      frameSizeKnown ? missing : std::max(missing, std::min(kMinFreeBytes, cap_ / 2));
  if (wantFree == 0) wantFree = 1;
  if (buf_ && cap_ - end_ >= wantFree && !(lastReadFilled_ && cap_ < kChunkBytes)) {
    return {buf_.get() + end_, cap_ - end_};
  }

  // Move what is still needed to the front: the message being joined, then unparsed bytes.
  const std::size_t kept = assembled();
  std::size_t newCap = std::max(cap_, kInitialBytes);
  if (lastReadFilled_ && newCap < kChunkBytes) newCap = std::min(newCap * 2, kChunkBytes);
  const std::size_t needed = kept + unparsed + wantFree;
  // Growing at least twofold keeps a message that arrives in many small fragments from being
  // copied once per fragment.
  if (needed > newCap) newCap = std::max(needed, std::min(newCap * 2, maxMessage_ + kChunkBytes));
  std::uint8_t* target = buf_.get();
  std::unique_ptr<std::uint8_t[]> grown;
  if (newCap > cap_) {
    grown = std::make_unique_for_overwrite<std::uint8_t[]>(newCap);
    target = grown.get();
  }
  if (kept) std::memmove(target, buf_.get() + msgStart_, kept);
  if (unparsed) std::memmove(target + kept, buf_.get() + pos_, unparsed);
  if (grown) {
    buf_ = std::move(grown);
    cap_ = newCap;
  }
  msgStart_ = 0;
  msgEnd_ = kept;
  pos_ = kept;
  end_ = kept + unparsed;
  lastReadFilled_ = false;
  return {buf_.get() + end_, cap_ - end_};
}

}  // namespace qd::relay
