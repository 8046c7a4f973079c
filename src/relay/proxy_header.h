// The PROXY protocol header that a load balancer in front of the relay (HAProxy's send-proxy
// and send-proxy-v2) writes at the start of each connection it forwards, naming the client it
// forwards for. Only read from peers the relay is told to trust (--trust-proxy): anyone else
// could name any address.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qd::relay {

// A PROXY protocol header's verdict on the bytes at the start of a connection.
struct ProxyHeader {
  enum class Status { incomplete, invalid, done };
  Status status = Status::incomplete;
  std::size_t length = 0;  // when done: the header's bytes, which the caller skips
  // When done: the client's address and port as the proxy saw it (an IPv4 client of an IPv6
  // listener may come as ::ffff:a.b.c.d); nullopt for a version 2 LOCAL command (the proxy's own
  // health check), a version 1 "UNKNOWN", or an address family other than TCP over IPv4 or IPv6.
  // The connection's own address then stands.
  std::optional<boost::asio::ip::tcp::endpoint> source;
};

// The most bytes a header may take; a longer one is invalid. A version 1 line takes at most 107
// bytes with its CRLF. Version 2 has a 16-byte fixed part and a length field of up to 65535;
// the cap allows the largest address block (216 bytes, two UNIX socket paths) and 1 KiB of TLVs
// after it, several times what HAProxy sends with every option set (ALPN, the server name, a
// unique id of at most 128 bytes, the TLS details), while keeping what a connection may make the
// relay hold before it has been let in small.
inline constexpr std::size_t kMaxProxyHeaderBytes = 16 + 216 + 1024;

// Reads a header at the start of `bytes` (what has arrived so far). incomplete: more bytes are
// needed, and the bytes so far begin some valid header; once they begin none, the verdict is
// invalid at once, so that a client that is not a proxy fails on its first bytes ("GET / ...").
// (Only the length of a version 1 line is judged late: valid fields that cannot end within 107
// bytes are invalid when the 106th byte has come without a CR.) Once done or invalid, more bytes
// never change the verdict; a done header never takes more than `length` bytes, whatever
// follows it.
//
// Version 1 is read strictly: single spaces, addresses of the named family with no leading
// zeros in IPv4 numbers, ports of 0 to 65535 with no leading zeros, CRLF within 107 bytes (a
// lone CR or LF is invalid); after "UNKNOWN" anything up to the CRLF is ignored. Version 2: the
// version must be 2, the command LOCAL or PROXY, and under PROXY the family one of the seven
// the protocol defines with a length that holds its address block; TLVs are skipped unread.
ProxyHeader readProxyHeader(std::span<const std::uint8_t> bytes);

}  // namespace qd::relay
