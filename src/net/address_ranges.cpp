#include "net/address_ranges.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace qd::net {
namespace {

namespace ip = boost::asio::ip;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of at most `maxDigits` digits without leading zeros ("0" itself is fine).
std::optional<unsigned> parseDecimal(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  return value;
}

std::array<std::uint8_t, 16> v6Bytes(const ip::address& address) {
  if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

// `bytes` with every bit past the first `bits` cleared.
std::array<std::uint8_t, 16> masked(std::array<std::uint8_t, 16> bytes, unsigned bits) {
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned kept = bits > 8 * i ? std::min(bits - 8 * i, 8u) : 0;
    bytes[i] &= std::uint8_t(0xFF00 >> kept);
  }
  return bytes;
}

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ip::address_v4> parseAddressV4(std::string_view text) {
  ip::address_v4::bytes_type bytes{};
  for (std::size_t part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto value = parseDecimal(text.substr(0, dot), 3);
    if (!value || *value > 255) return std::nullopt;
    bytes[part] = std::uint8_t(*value);
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return ip::address_v4(bytes);
}

std::optional<ip::address_v6> parseAddressV6(std::string_view text) {
  // The groups before the "::" and after it, each group counting two bytes.
  std::uint8_t head[16] = {}, tail[16] = {};
  std::size_t headBytes = 0, tailBytes = 0;
  bool gap = false;
  std::size_t at = 0;
  if (text.starts_with("::")) {
    gap = true;
    at = 2;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  while (at < text.size()) {
    std::uint8_t* out = gap ? tail : head;
    std::size_t& used = gap ? tailBytes : headBytes;
    std::size_t end = at;
    unsigned group = 0;
    while (end < text.size() && end - at < 5 && hexValue(text[end]) >= 0) {
      group = group * 16 + unsigned(hexValue(text[end]));
      ++end;
    }
    if (end < text.size() && text[end] == '.') {
      // The last two groups as an IPv4 address: nothing may follow it.
      const auto v4 = parseAddressV4(text.substr(at));
      if (!v4 || headBytes + tailBytes + 4 > 16) return std::nullopt;
      const auto b = v4->to_bytes();
      for (std::uint8_t byte : b) out[used++] = byte;
      at = text.size();
      break;
    }
    if (end == at || end - at > 4 || headBytes + tailBytes + 2 > 16) return std::nullopt;
    out[used++] = std::uint8_t(group >> 8);
    out[used++] = std::uint8_t(group);
    at = end;
    if (at == text.size()) break;
    if (text[at] != ':') return std::nullopt;
    ++at;
    if (at < text.size() && text[at] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      ++at;
    } else if (at == text.size()) {
      return std::nullopt;  // a single colon at the end
    }
  }
  // "::" stands for at least one zero group.
  if (gap ? headBytes + tailBytes > 14 : headBytes != 16) return std::nullopt;
  ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < headBytes; ++i) bytes[i] = head[i];
  for (std::size_t i = 0; i < tailBytes; ++i) bytes[16 - tailBytes + i] = tail[i];
  return ip::address_v6(bytes);
}

Result<AddressRanges> AddressRanges::parse(std::string_view list) {
  const std::string_view whole = list;
  AddressRanges ranges;
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trimmed(list.substr(0, comma));
    if (item.empty()) {
      return Error{"an empty item in the address list \"" + std::string(whole) + "\""};
    }
    const auto bad = [&] { return Error{"not an address range: " + std::string(item)}; };

    const std::size_t slash = item.find('/');
    const std::string_view text = item.substr(0, slash);
    Range range{};
    unsigned familyBits;
    if (text.find(':') != std::string_view::npos) {
      const auto v6 = parseAddressV6(text);
      if (!v6) return bad();
      range.bytes = v6->to_bytes();
      familyBits = 128;
    } else {
      const auto v4 = parseAddressV4(text);
      if (!v4) return bad();
      range.bytes = v6Bytes(*v4);
      familyBits = 32;
    }
    unsigned prefix = familyBits;
    if (slash != std::string_view::npos) {
      const auto written = parseDecimal(item.substr(slash + 1), 3);
      if (!written || *written > familyBits) return bad();
      prefix = *written;
    }
    range.prefix = prefix + (128 - familyBits);
    if (masked(range.bytes, range.prefix) != range.bytes) return bad();  // host bits set
    ranges.ranges_.push_back(range);

    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return ranges;
}

bool AddressRanges::contains(const ip::address& address) const {
  const auto bytes = v6Bytes(address);
  for (const Range& range : ranges_) {
    if (masked(bytes, range.prefix) == range.bytes) return true;
  }
  return false;
}

}  // namespace qd::net
