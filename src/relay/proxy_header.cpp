#include "relay/proxy_header.h"

#include "net/address_ranges.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace qd::relay {
namespace {

namespace ip = boost::asio::ip;
using Status = ProxyHeader::Status;

const ProxyHeader kIncomplete{Status::incomplete, 0, std::nullopt};
const ProxyHeader kInvalid{Status::invalid, 0, std::nullopt};

// ---- Version 1: "PROXY TCP4 203.0.113.7 192.0.2.1 51234 443\r\n" ----

constexpr std::size_t kV1MaxBytes = 107;

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return std::uint16_t(value);
}

// `quad`, the start of a dotted IPv4 address, made whole in the one way that works if any does
// (every number cut short is a valid number already): "192.0." becomes "192.0.0.0".
std::string completedQuad(std::string_view quad) {
  std::string out(quad);
  if (out.empty() || out.back() == '.') out += '0';
  for (auto dots = std::count(out.begin(), out.end(), '.'); dots < 3; ++dots) out += ".0";
  return out;
}

bool addressFits(bool v6, std::string_view text) {
  return v6 ? net::parseAddressV6(text).has_value() : net::parseAddressV4(text).has_value();
}

// Whether `text` begins some address of the family. IPv4: completing the last number and the
// missing ones is enough. IPv6 after a dot: only the IPv4 tail can still grow. IPv6 without a
// dot: a group can always end where it stands (a decimal start of an IPv4 tail is a valid group
// as well, and takes one group where the tail would take two), so one of "", "0", ":" or "::"
// completes it if anything does.
bool addressStartFits(bool v6, std::string_view text) {
  if (!v6) return addressFits(false, completedQuad(text));
  if (text.find('.') != std::string_view::npos) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    return addressFits(
        true, std::string(text.substr(0, colon + 1)) + completedQuad(text.substr(colon + 1)));
  }
  for (std::string_view end : {"", "0", ":", "::"}) {
    if (addressFits(true, std::string(text) + std::string(end))) return true;
  }
  return false;
}

// Whether `line` (without its CRLF) is a whole valid line or, when `partial`, the start of one.
bool lineFits(std::string_view line, bool partial) {
  constexpr std::string_view kMagic = "PROXY ";
  if (!line.starts_with(kMagic)) return partial && kMagic.starts_with(line);
  line.remove_prefix(kMagic.size());

  const std::size_t space = line.find(' ');
  const std::string_view protocol = line.substr(0, space);
  if (space == std::string_view::npos) {
    if (!partial) return protocol == "UNKNOWN";
    return std::string_view("TCP4").starts_with(protocol) ||
           std::string_view("TCP6").starts_with(protocol) ||
           std::string_view("UNKNOWN").starts_with(protocol);
  }
  if (protocol == "UNKNOWN") return true;  // the rest is ignored
  if (protocol != "TCP4" && protocol != "TCP6") return false;
  const bool v6 = protocol == "TCP6";

  // Source address, destination address, source port, destination port: exactly one space
  // between them. The last field of a partial line is only begun.
  std::string_view rest = line.substr(space + 1);
  for (int field = 0; field < 4; ++field) {
    const std::size_t end = rest.find(' ');
    const std::string_view text = rest.substr(0, end);
    const bool last = end == std::string_view::npos;
    if (last && field < 3 && !partial) return false;
    const bool begun = last && partial;
    const bool fits = field < 2 ? (begun ? addressStartFits(v6, text) : addressFits(v6, text))
                                : (begun && text.empty()) || parsePort(text).has_value();
    if (!fits) return false;
    if (last) return true;
    if (field == 3) return false;  // a space after the last field
    rest.remove_prefix(end + 1);
  }
  return false;
}

ProxyHeader doneV1(std::string_view line) {
  ProxyHeader header{Status::done, line.size() + 2, std::nullopt};
  if (line.starts_with("PROXY UNKNOWN")) return header;
  const bool v6 = line[9] == '6';
  // The fields have been checked: parse them again for their values.
  std::string_view rest = line.substr(11);
  const std::string_view source = rest.substr(0, rest.find(' '));
  rest.remove_prefix(source.size() + 1);
  rest.remove_prefix(rest.find(' ') + 1);
  const std::string_view port = rest.substr(0, rest.find(' '));
  const ip::address address =
      v6 ? ip::address(*net::parseAddressV6(source)) : ip::address(*net::parseAddressV4(source));
  header.source = ip::tcp::endpoint(address, *parsePort(port));
  return header;
}

ProxyHeader readV1(std::span<const std::uint8_t> bytes) {
  // The CR must come by the 106th byte for the LF to be at most the 107th.
  const std::size_t look = std::min(bytes.size(), kV1MaxBytes - 1);
  std::size_t end = 0;
  while (end < look && bytes[end] != '\r' && bytes[end] != '\n') ++end;
  const std::string_view line(reinterpret_cast<const char*>(bytes.data()), end);
  if (end == look) {
    if (look == kV1MaxBytes - 1) return kInvalid;
    return lineFits(line, true) ? kIncomplete : kInvalid;
  }
  if (bytes[end] == '\n') return kInvalid;  // an LF without its CR
  if (end + 1 < bytes.size() && bytes[end + 1] != '\n') return kInvalid;
  if (!lineFits(line, false)) return kInvalid;
  if (end + 1 == bytes.size()) return kIncomplete;
  return doneV1(line);
}

// ---- Version 2: a 16-byte binary header, then the address block and TLVs ----

constexpr std::uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2FixedBytes = 16;

// The address block's size for each family and transport byte the protocol defines; -1 for the
// others, which are invalid.
int addressBlockBytes(std::uint8_t family) {
  switch (family) {
    case 0x00:
      return 0;  // UNSPEC
    case 0x11:
    case 0x12:
      return 12;  // TCP or UDP over IPv4
    case 0x21:
    case 0x22:
      return 36;  // TCP or UDP over IPv6
    case 0x31:
    case 0x32:
      return 216;  // UNIX stream or datagram
    default:
      return -1;
  }
}

ProxyHeader readV2(std::span<const std::uint8_t> bytes) {
  const std::size_t signature = std::min(bytes.size(), sizeof kV2Signature);
  if (!std::equal(bytes.begin(), bytes.begin() + signature, kV2Signature)) return kInvalid;
  if (bytes.size() <= 12) return kIncomplete;

  const std::uint8_t versionCommand = bytes[12];
  if (versionCommand >> 4 != 2) return kInvalid;
  const unsigned command = versionCommand & 0x0F;
  if (command > 1) return kInvalid;  // 0 LOCAL, 1 PROXY
  const bool local = command == 0;
  if (bytes.size() <= 13) return kIncomplete;

  // Under LOCAL the family is ignored, as is the whole block.
  const std::uint8_t family = bytes[13];
  const int block = local ? 0 : addressBlockBytes(family);
  if (block < 0) return kInvalid;
  if (bytes.size() < kV2FixedBytes) return kIncomplete;

  const std::size_t length = kV2FixedBytes + (std::size_t(bytes[14]) << 8 | bytes[15]);
  if (length > kMaxProxyHeaderBytes || length < kV2FixedBytes + std::size_t(block)) {
    return kInvalid;
  }
  if (bytes.size() < length) return kIncomplete;

  ProxyHeader header{Status::done, length, std::nullopt};
  if (local) return header;
  const std::uint8_t* at = bytes.data() + kV2FixedBytes;
  const auto port = [](const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); };
  if (family == 0x11) {
    ip::address_v4::bytes_type a;
    std::copy(at, at + 4, a.begin());
    header.source = ip::tcp::endpoint(ip::address_v4(a), port(at + 8));
  } else if (family == 0x21) {
    ip::address_v6::bytes_type a;
    std::copy(at, at + 16, a.begin());
    header.source = ip::tcp::endpoint(ip::address_v6(a), port(at + 32));
  }
  return header;
}

}  // namespace

ProxyHeader readProxyHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return kIncomplete;
  if (bytes[0] == 'P') return readV1(bytes);
  if (bytes[0] == kV2Signature[0]) return readV2(bytes);
  return kInvalid;
}

}  // namespace qd::relay
