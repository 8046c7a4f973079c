// The relay's reader of PROXY protocol headers (relay::readProxyHeader) and the strict address
// readers it uses (net::parseAddressV4, parseAddressV6).
//
// Properties: as bytes arrive one by one, the verdict is incomplete until it settles, and once
// done or invalid it never changes; done comes exactly on the header's last byte, holds at most
// the bytes seen and at most kMaxProxyHeaderBytes, and nothing is incomplete at that many bytes.
// The address readers accept exactly what the C library's inet_pton accepts, with the same
// address, and a version 1 line with the input as its source address is done exactly then.
// Headers of both versions written from the input's bytes (an IPv4 and an IPv6 address, a
// port, the rest as TLVs) read back to that address and port, whatever follows them.
#include "fuzz_support.h"
#include "net/address_ranges.h"
#include "relay/proxy_header.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>

namespace {

namespace ip = boost::asio::ip;
using qd::relay::kMaxProxyHeaderBytes;
using qd::relay::ProxyHeader;
using Status = ProxyHeader::Status;

ProxyHeader read(std::string_view bytes) {
  return qd::relay::readProxyHeader(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Reads every start of `bytes` up to `upTo` bytes, then all of it, checking that the verdict
// settles once and for good; returns the verdict on all of it.
ProxyHeader readGrowing(std::string_view bytes, std::size_t upTo) {
  std::optional<ProxyHeader> settled;
  const auto readStart = [&](std::size_t n) {
    const ProxyHeader h = read(bytes.substr(0, n));
    if (h.status == Status::done) {
      FUZZ_CHECK(h.length > 0 && h.length <= n && h.length <= kMaxProxyHeaderBytes);
    } else {
      FUZZ_CHECK(h.length == 0 && !h.source);
    }
    FUZZ_CHECK(h.status != Status::incomplete || n < kMaxProxyHeaderBytes);
    if (settled) {
      FUZZ_CHECK(h.status == settled->status && h.length == settled->length &&
                 h.source == settled->source);
    } else if (h.status != Status::incomplete) {
      settled = h;
      // The start one byte shorter was incomplete, so a header is done on its last byte.
      FUZZ_CHECK(h.status != Status::done || h.length == n);
    }
    return h;
  };
  const std::size_t last = std::min(upTo, bytes.size());
  for (std::size_t n = 0; n <= last; ++n) readStart(n);
  return readStart(bytes.size());
}

void checkAddressText(std::string_view input) {
  const std::string text(input.substr(0, input.find('\0')));
  unsigned char system[16];
  const auto v4 = qd::net::parseAddressV4(text);
  const bool systemV4 = inet_pton(AF_INET, text.c_str(), system) == 1;
  FUZZ_CHECK(v4.has_value() == systemV4);
  if (v4) FUZZ_CHECK(std::memcmp(v4->to_bytes().data(), system, 4) == 0);
  const auto v6 = qd::net::parseAddressV6(text);
  const bool systemV6 = inet_pton(AF_INET6, text.c_str(), system) == 1;
  FUZZ_CHECK(v6.has_value() == systemV6);
  if (v6) FUZZ_CHECK(std::memcmp(v6->to_bytes().data(), system, 16) == 0);

  // The same text as a line's source address; spaces, CR and LF would change the line's shape.
  if (text.find_first_of(" \r\n") != std::string::npos) return;
  for (const bool tcp6 : {false, true}) {
    const std::string line = std::string(tcp6 ? "PROXY TCP6 " : "PROXY TCP4 ") + text +
                             (tcp6 ? " ::1" : " 192.0.2.1") + " 1 2\r\n";
    const ProxyHeader h = readGrowing(line, 120);  // settled by 107 bytes
    const bool valid = (tcp6 ? systemV6 : systemV4) && line.size() <= 107;
    FUZZ_CHECK((h.status == Status::done) == valid);
    if (!valid) {
      FUZZ_CHECK(h.status == Status::invalid);
      continue;
    }
    FUZZ_CHECK(h.length == line.size() && h.source && h.source->port() == 1);
    FUZZ_CHECK(h.source->address() == (tcp6 ? ip::address(*v6) : ip::address(*v4)));
  }
}

std::string bigEndian16(unsigned n) {
  return {char(n >> 8), char(n & 0xFF)};
}

void checkWrittenHeaders(std::string_view input) {
  std::string fields(input.substr(0, 22));
  fields.resize(22, '\0');
  const auto* b = reinterpret_cast<const unsigned char*>(fields.data());
  ip::address_v4::bytes_type a4;
  ip::address_v6::bytes_type a6;
  std::copy(b, b + 4, a4.begin());
  std::copy(b + 4, b + 20, a6.begin());
  const ip::tcp::endpoint e4(ip::address_v4(a4), std::uint16_t(b[20] << 8 | b[21]));
  const ip::tcp::endpoint e6(ip::address_v6(a6), e4.port());
  const std::string port = std::to_string(e4.port());
  const std::string rest(input.substr(std::min<std::size_t>(input.size(), 22)));

  const auto v2 = [&](int family, const std::string& addresses) {
    std::string tlvs = rest.substr(0, kMaxProxyHeaderBytes - 16 - addresses.size());
    std::string out = "\r\n\r\n" + std::string(1, '\0') + "\r\nQUIT\n";
    out += char(0x21);
    out += char(family);
    out += bigEndian16(unsigned(addresses.size() + tlvs.size()));
    return out + addresses + tlvs;
  };
  const std::string ports = bigEndian16(e4.port()) + bigEndian16(443);
  const std::string to4(4, '\x7F'), to6(16, '\x01');
  const struct {
    std::string header;
    ip::tcp::endpoint source;
  } written[] = {
      {"PROXY TCP4 " + e4.address().to_string() + " 192.0.2.1 " + port + " 443\r\n", e4},
      {"PROXY TCP6 " + e6.address().to_string() + " ::1 " + port + " 443\r\n", e6},
      {v2(0x11, fields.substr(0, 4) + to4 + ports), e4},
      {v2(0x21, fields.substr(4, 16) + to6 + ports), e6},
  };
  for (const auto& w : written) {
    const ProxyHeader h = readGrowing(w.header + std::string(input), w.header.size() + 1);
    FUZZ_CHECK(h.status == Status::done && h.length == w.header.size());
    FUZZ_CHECK(h.source == w.source);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qd::fuzz::asText(data, size);
  readGrowing(input, kMaxProxyHeaderBytes + 1);
  checkAddressText(input);
  checkWrittenHeaders(input);
  return 0;
}
