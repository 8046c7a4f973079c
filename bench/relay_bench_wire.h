// Wire pieces of the relay benchmark's load generator: the stamp every message carries, a
// minimal WebSocket client (upgrade, masked frame headers, an incremental frame reader) and
// the length-prefixed framing spoken to the plain TCP forwarder that serves as the floor.
//
// The generator writes client frames with one fixed masking key that is not zero, so the relay
// unmasks every byte as it does a browser's (a zero key would let it skip that). Every frame's
// payload starts at the key's first byte, so one body masked once serves every message of
// every room without a copy; only each message's stamp is masked as it is written.
#pragma once

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qd::bench {

inline std::uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// ---- Stamp ----------------------------------------------------------------------------
// The first 16 payload bytes of every benchmark message: the send time (CLOCK_MONOTONIC
// nanoseconds) and the room's sequence number, each as 48 bits in 8 Base64 characters, so
// that the same stamp is valid in binary and in text messages.
constexpr std::size_t kStampBytes = 16;
constexpr std::uint64_t kStampMask = (std::uint64_t{1} << 48) - 1;
inline constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline void put48(char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = kBase64[v & 63];
    v >>= 6;
  }
}

// False when a character is not one put48 writes.
inline bool get48(const char* in, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 8; ++i) {
    char c = in[i];
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      return false;
    v = (v << 6) | static_cast<std::uint64_t>(d);
  }
  return true;
}

inline void writeStamp(char* out, std::uint64_t sentNs, std::uint64_t seq) {
  put48(out, sentNs & kStampMask);
  put48(out + 8, seq & kStampMask);
}

inline bool readStamp(const char* in, std::uint64_t& sentNs, std::uint64_t& seq) {
  return get48(in, sentNs) && get48(in + 8, seq);
}

// Nanoseconds from a stamped send time (48 bits) to `nowNs`, across the 48-bit wrap.
inline std::uint64_t elapsedSince(std::uint64_t stampedNs, std::uint64_t now) {
  return (now - stampedNs) & kStampMask;
}

// ---- Messages as the readers deliver them ---------------------------------------------
enum class Kind : int { text = 1, binary = 2, close = 8, ping = 9, pong = 10, other = 15 };

struct Message {
  Kind kind;
  std::uint64_t size;          // whole payload
  const std::uint8_t* prefix;  // its first min(size, kPrefixBytes) bytes
  std::size_t prefixSize;
  static constexpr std::size_t kPrefixBytes = 128;
  std::string_view prefixView() const {
    return {reinterpret_cast<const char*>(prefix), prefixSize};
  }
};

// Keeps the start of the message being read: enough for the stamp and for the relay's
// short notices. The rest of a payload is counted, never stored.
class PrefixKeeper {
 public:
  void reset() { have_ = 0; }
  void add(const std::uint8_t* p, std::size_t n) {
    std::size_t take = std::min(n, Message::kPrefixBytes - have_);
    std::memcpy(buf_ + have_, p, take);
    have_ += take;
  }
  const std::uint8_t* data() const { return buf_; }
  std::size_t size() const { return have_; }

 private:
  std::uint8_t buf_[Message::kPrefixBytes];
  std::size_t have_ = 0;
};

// ---- WebSocket client ------------------------------------------------------------------
constexpr std::size_t kMaxWsHeader = 14;

constexpr std::uint8_t kWsMaskKey[4] = {0x37, 0xa5, 0x5c, 0xe1};

// Masks (or unmasks) `n` payload bytes that start `offset` bytes into their frame's payload.
inline void wsMask(char* p, std::size_t n, std::size_t offset = 0) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ kWsMaskKey[(offset + i) & 3]);
}

// A whole-message client frame header (FIN, masked with kWsMaskKey); returns its length.
inline std::size_t wsClientHeader(std::uint8_t* out, bool text, std::uint64_t len) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | (text ? 0x1 : 0x2));
  if (len < 126) {
    out[n++] = static_cast<std::uint8_t>(0x80 | len);
  } else if (len <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<std::uint8_t>(len >> 8);
    out[n++] = static_cast<std::uint8_t>(len);
  } else {
    out[n++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) out[n++] = static_cast<std::uint8_t>(len >> (8 * i));
  }
  for (std::uint8_t k : kWsMaskKey) out[n++] = k;
  return n;
}

// Reads WebSocket frames from a byte stream fed in pieces of any size. Fragmented messages
// are joined; control frames are delivered on their own. Masked frames are accepted but
// their payload is not unmasked (the relay never masks).
class WsReader {
 public:
  // Calls onMessage(const Message&) for every message completed by these bytes. Returns
  // false on a frame no WebSocket peer may send (then stop feeding).
  template <class F>
  bool feed(const std::uint8_t* p, std::size_t n, F&& onMessage) {
    while (n > 0) {
      if (remain_ == 0 && !inPayload_) {
        std::size_t take = std::min(n, headerNeed() - hdrHave_);
        std::memcpy(hdr_ + hdrHave_, p, take);
        hdrHave_ += take;
        p += take;
        n -= take;
        if (hdrHave_ < 2 || hdrHave_ < headerNeed()) continue;
        if (!startFrame()) return false;
        if (remain_ == 0 && !endFrame(onMessage)) return false;
        continue;
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, remain_));
      PrefixKeeper& keep = control_ ? ctlPrefix_ : msgPrefix_;
      keep.add(p, take);
      (control_ ? ctlSize_ : msgSize_) += take;
      remain_ -= take;
      p += take;
      n -= take;
      if (remain_ == 0 && !endFrame(onMessage)) return false;
    }
    return true;
  }

 private:
  std::size_t headerNeed() const {
    if (hdrHave_ < 2) return 2;
    std::size_t need = 2;
    std::uint8_t len7 = hdr_[1] & 0x7F;
    if (len7 == 126) need += 2;
    if (len7 == 127) need += 8;
    if (hdr_[1] & 0x80) need += 4;
    return need;
  }

  bool startFrame() {
    bool fin = hdr_[0] & 0x80;
    int opcode = hdr_[0] & 0x0F;
    std::uint64_t len = hdr_[1] & 0x7F;
    if (len == 126) len = (std::uint64_t{hdr_[2]} << 8) | hdr_[3];
    if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | hdr_[2 + i];
    }
    hdrHave_ = 0;
    control_ = opcode >= 8;
    if (control_) {
      if (!fin || len > 125) return false;
      ctlKind_ = opcode;
      ctlPrefix_.reset();
      ctlSize_ = 0;
    } else if (opcode == 0) {
      if (!inMessage_) return false;
    } else {
      if (inMessage_) return false;
      inMessage_ = true;
      msgKind_ = opcode;
      msgPrefix_.reset();
      msgSize_ = 0;
    }
    fin_ = fin;
    remain_ = len;
    inPayload_ = len > 0;
    return true;
  }

  template <class F>
  bool endFrame(F& onMessage) {
    inPayload_ = false;
    if (control_) {
      onMessage(Message{kindOf(ctlKind_), ctlSize_, ctlPrefix_.data(), ctlPrefix_.size()});
      return true;
    }
    if (fin_) {
      inMessage_ = false;
      onMessage(Message{kindOf(msgKind_), msgSize_, msgPrefix_.data(), msgPrefix_.size()});
    }
    return true;
  }

  static Kind kindOf(int opcode) {
    switch (opcode) {
      case 1:
        return Kind::text;
      case 2:
        return Kind::binary;
      case 8:
        return Kind::close;
      case 9:
        return Kind::ping;
      case 10:
        return Kind::pong;
      default:
        return Kind::other;
    }
  }

  std::uint8_t hdr_[kMaxWsHeader];
  std::size_t hdrHave_ = 0;
  std::uint64_t remain_ = 0;
  bool inPayload_ = false;
  bool fin_ = false;
  bool control_ = false;
  bool inMessage_ = false;
  int msgKind_ = 0;
  int ctlKind_ = 0;
  std::uint64_t msgSize_ = 0;
  std::uint64_t ctlSize_ = 0;
  PrefixKeeper msgPrefix_;
  PrefixKeeper ctlPrefix_;
};

// Sends the upgrade request on a connected blocking socket and reads the answer up to its
// blank line. Bytes that came after it are left in `extra`. Returns an error text, or ""
// when the server switched protocols.
inline std::string wsClientUpgrade(int fd, std::string_view host, std::string& extra) {
  std::string req = "GET / HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: cXVhcm5lbGwtYmVuY2gtMQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n";
  for (std::size_t off = 0; off < req.size();) {
    ssize_t w = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::string("upgrade send: ") + std::strerror(errno);
    off += static_cast<std::size_t>(w);
  }
  std::string got;
  char buf[4096];
  for (;;) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      extra = got.substr(end + 4);
      got.resize(end);
      break;
    }
    if (got.size() > 65536) return "upgrade answer too long";
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "upgrade answer cut short";
    got.append(buf, static_cast<std::size_t>(r));
  }
  if (got.compare(0, 12, "HTTP/1.1 101") != 0)
    return "upgrade refused: " + got.substr(0, got.find('\r'));
  return "";
}

// ---- Length-prefixed framing for the TCP floor -----------------------------------------
// Each message: 4-byte little-endian payload length, 4-byte kind (1 text, 2 binary), payload.
constexpr std::size_t kTcpHeader = 8;

inline std::size_t tcpHeader(std::uint8_t* out, bool text, std::uint32_t len) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(len >> (8 * i));
  out[4] = text ? 1 : 2;
  out[5] = out[6] = out[7] = 0;
  return kTcpHeader;
}

class TcpReader {
 public:
  template <class F>
  bool feed(const std::uint8_t* p, std::size_t n, F&& onMessage) {
    while (n > 0) {
      if (hdrHave_ < kTcpHeader) {
        std::size_t take = std::min(n, kTcpHeader - hdrHave_);
        std::memcpy(hdr_ + hdrHave_, p, take);
        hdrHave_ += take;
        p += take;
        n -= take;
        if (hdrHave_ < kTcpHeader) return true;
        remain_ = 0;
        for (int i = 3; i >= 0; --i) remain_ = (remain_ << 8) | hdr_[i];
        size_ = remain_;
        prefix_.reset();
        if (hdr_[4] != 1 && hdr_[4] != 2) return false;
      } else {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, remain_));
        prefix_.add(p, take);
        remain_ -= take;
        p += take;
        n -= take;
      }
      if (remain_ == 0) {
        hdrHave_ = 0;
        onMessage(Message{hdr_[4] == 1 ? Kind::text : Kind::binary, size_, prefix_.data(),
                          prefix_.size()});
      }
    }
    return true;
  }

 private:
  std::uint8_t hdr_[kTcpHeader];
  std::size_t hdrHave_ = 0;
  std::uint64_t remain_ = 0;
  std::uint64_t size_ = 0;
  PrefixKeeper prefix_;
};

// The floor's pairing hello: magic and room number. The forwarder answers each side of a
// pair with one byte, kFloorPaired, once both have arrived.
constexpr std::size_t kFloorHello = 8;
constexpr std::uint8_t kFloorPaired = 'J';
inline void floorHello(std::uint8_t* out, std::uint32_t room) {
  std::memcpy(out, "QDFL", 4);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(room >> (8 * i));
}
inline bool parseFloorHello(const std::uint8_t* in, std::uint32_t& room) {
  if (std::memcmp(in, "QDFL", 4) != 0) return false;
  room = 0;
  for (int i = 3; i >= 0; --i) room = (room << 8) | in[4 + i];
  return true;
}

}  // namespace qd::bench
