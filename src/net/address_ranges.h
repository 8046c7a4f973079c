// Network addresses from text: a strict reader of single addresses, and a set of address ranges
// written as CIDR blocks, as a list of trusted peers is given on the command line.
#pragma once

#include "base/result.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qd::net {

// An IPv4 address written as exactly four decimal numbers from 0 to 255 joined by dots, with no
// leading zeros ("192.0.2.7"; not "192.0.2.07", which some readers take as octal, nor "192.2.7").
// nullopt for anything else. The same on every system, unlike the systems' own readers.
std::optional<boost::asio::ip::address_v4> parseAddressV4(std::string_view text);

// An IPv6 address in the text form of RFC 4291: eight groups of one to four hex digits joined by
// colons, one "::" at most standing for one or more zero groups, the last two groups optionally
// written as an IPv4 address as above ("::ffff:192.0.2.7"). No zone ("fe80::1%eth0") and no
// brackets. nullopt for anything else.
std::optional<boost::asio::ip::address_v6> parseAddressV6(std::string_view text);

// A set of address ranges written as CIDR blocks ("10.0.0.0/8,192.168.1.7,::1/128,fd00::/8").
//
// An IPv4 address and its IPv4-mapped IPv6 form (::ffff:a.b.c.d) are the same address here, in
// the ranges and in the addresses asked about, so 10.0.0.0/8 holds ::ffff:10.1.2.3 and
// ::ffff:10.0.0.0/104 holds 10.1.2.3. An IPv6 range that takes in the whole mapped block holds
// every IPv4 address too: ::/0 is every address there is.
class AddressRanges {
 public:
  // No ranges: contains() is false for every address.
  AddressRanges() = default;

  // Parses a comma-separated list; a bare address is one host (/32 or /128). Spaces and tabs
  // around items are allowed; an empty item, a bad address (as parseAddressV4/V6 read them), a
  // prefix that is not a decimal number without leading zeros, a prefix past the family's
  // length, and host bits set below the prefix are errors. Host bits are not masked off: in a
  // list of trusted peers, 10.0.0.1/8 is more likely a typo for 10.0.0.1/32 (or /24) than a wish
  // to trust all of 10/8, and a typo must not silently trust more. The error text names the bad
  // item, e.g. "not an address range: 10.0.0.1/8".
  static Result<AddressRanges> parse(std::string_view list);

  // Whether `address` is in one of the ranges. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
  // taken as its IPv4 address, both ways. A zone (scope id) is not looked at.
  bool contains(const boost::asio::ip::address& address) const;

  bool empty() const { return ranges_.empty(); }

 private:
  // Every range in IPv6 form: an IPv4 range a.b.c.d/n is kept as ::ffff:a.b.c.d/(96 + n).
  struct Range {
    std::array<std::uint8_t, 16> bytes;  // host bits zero
    unsigned prefix;                     // 0 to 128
  };
  std::vector<Range> ranges_;
};

}  // namespace qd::net
