/*
 * Drives readProxyHeader with a table of valid headers and a table of invalid ones, and checks the
 * verdict for every prefix of each, since a connection's bytes may arrive split anywhere. The
 * helpers build binary headers as strings, and describe() turns a verdict into one line of text,
 * so that a table row can state status, length and source together. Valid headers must also keep
 * their verdict when other bytes follow them. Invalid ones must fail on one exact byte, neither
 * sooner nor later.
 */
#include "relay/proxy_header.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace qd::relay {
namespace {

using Status = ProxyHeader::Status;

// The span is built from the view's own size, so zero bytes inside a header are passed on and do
// not end it. It only points into the caller's string, which must outlive the call.
ProxyHeader read(std::string_view bytes) {
  return readProxyHeader({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// "incomplete", "invalid", or "done <length> <source or ->".
std::string describe(const ProxyHeader& h) {
  switch (h.status) {
    case Status::incomplete:
      return "incomplete";
    case Status::invalid:
      return "invalid";
    case Status::done:
      // Length and source have a meaning only for done, so only this case goes on to print them.
      break;
  }
  std::ostringstream out;
  out << "done " << h.length << ' ';
  if (h.source) {
    // Asio prints an IPv6 endpoint with its address in brackets, which is why the expected texts
    // read "[2001:db8::7]:51234".
    out << *h.source;
  } else {
    out << '-';
  }
  return out.str();
}

// Takes numbers because a string literal converted to std::string would end at its first zero
// byte, and these headers contain several. Values above 127 may turn negative as char, but read()
// views them as unsigned again: 0xC8 arrives as 200.
std::string raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s;
}

// The 12 bytes every version 2 header here starts with. The four that v2() adds make up the
// 16-byte fixed part.
const std::string kSignature =
    raw({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

// A version 2 header: the length field is the block's size unless given.
std::string v2(int versionCommand, int family, const std::string& block, int length = -1) {
  // The length counts what follows the 16 fixed bytes and goes out high byte first: a block of
  // 1240 bytes is written as 4 and 216 (4 * 256 + 216).
  const std::size_t n = length < 0 ? block.size() : std::size_t(length);
  return kSignature + raw({versionCommand, family, int(n >> 8), int(n & 0xFF)}) + block;
}

// 203.0.113.7:51234 to 192.0.2.1:443.
const std::string kTcp4Block = raw({203, 0, 113, 7, 192, 0, 2, 1, 0xC8, 0x22, 0x01, 0xBB});
// [2001:db8::7]:51234 to [2001:db8::1]:443.
const std::string kTcp6Block =
    raw({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    7,    0x20, 0x01,
         0x0D, 0xB8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xC8, 0x22, 0x01, 0xBB});
// Two TLVs: ALPN "h2" and an authority "relay.example".
const std::string kTlvs =
    raw({0x01, 0x00, 0x02}) + "h2" + raw({0x02, 0x00, 0x0D}) + "relay.example";

// A row of the valid table: `what` names it in a failure message, and `verdict` is in the format
// of describe().
struct Valid {
  const char* what;
  std::string bytes;
  std::string verdict;
};

std::vector<Valid> validHeaders() {
  // The longest text an IPv6 address takes in plain groups, 39 characters. Two of them with two
  // five-digit ports make a TCP6 line of 104 bytes; "UNKNOWN" is three letters longer than "TCP6",
  // which brings the same line to exactly the 107 allowed.
  const std::string ffff = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  // Version 2 lengths are 16 plus the block: 16 + 12 = 28 for TCP4, 16 + 36 = 52 for TCP6 and 16 +
  // 216 = 232 for UNIX paths, each 21 more with kTlvs. The row at the cap pads the TCP4 block to
  // 1240 bytes, for 1256 in all.
  return {
      {"v1 TCP4", "PROXY TCP4 203.0.113.7 192.0.2.1 51234 443\r\n", "done 44 203.0.113.7:51234"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 51234 443\r\n",
       "done 46 [2001:db8::7]:51234"},
      {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:203.0.113.7 ::ffff:192.0.2.1 51234 443\r\n",
       "done 58 [::ffff:203.0.113.7]:51234"},
      {"v1 TCP6 longest", "PROXY TCP6 " + ffff + " " + ffff + " 65535 65535\r\n",
       "done 104 [ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {"v1 smallest and largest numbers", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n",
       "done 44 0.0.0.0:0"},
      {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", "done 15 -"},
      {"v1 UNKNOWN with anything after it", "PROXY UNKNOWN 2001:db8::7 not read  at all\r\n",
       "done 44 -"},
      {"v1 at 107 bytes", "PROXY UNKNOWN " + ffff + " " + ffff + " 65535 65535\r\n", "done 107 -"},
      {"v2 TCP4", v2(0x21, 0x11, kTcp4Block), "done 28 203.0.113.7:51234"},
      {"v2 TCP4 with TLVs", v2(0x21, 0x11, kTcp4Block + kTlvs), "done 49 203.0.113.7:51234"},
      {"v2 TCP6", v2(0x21, 0x21, kTcp6Block), "done 52 [2001:db8::7]:51234"},
      {"v2 TCP6 with TLVs", v2(0x21, 0x21, kTcp6Block + kTlvs), "done 73 [2001:db8::7]:51234"},
      {"v2 LOCAL", v2(0x20, 0x00, ""), "done 16 -"},
      {"v2 LOCAL with addresses", v2(0x20, 0x11, kTcp4Block), "done 28 -"},
      {"v2 LOCAL ignores the family", v2(0x20, 0xFF, "xyz"), "done 19 -"},
      {"v2 UNSPEC", v2(0x21, 0x00, ""), "done 16 -"},
      {"v2 UDP4", v2(0x21, 0x12, kTcp4Block), "done 28 -"},
      {"v2 UDP6", v2(0x21, 0x22, kTcp6Block), "done 52 -"},
      {"v2 UNIX stream", v2(0x21, 0x31, std::string(216, '/')), "done 232 -"},
      {"v2 UNIX datagram", v2(0x21, 0x32, std::string(216, '/') + kTlvs), "done 253 -"},
      {"v2 at the cap", v2(0x21, 0x11, kTcp4Block + std::string(kMaxProxyHeaderBytes - 28, 'T')),
       "done " + std::to_string(kMaxProxyHeaderBytes) + " 203.0.113.7:51234"},
  };
}

TEST(ReadProxyHeader, ValidHeadersWholeInPiecesAndFollowed) {
  for (const auto& h : validHeaders()) {
    EXPECT_EQ(describe(read(h.bytes)), h.verdict) << h.what;
    // Every start of a header is still only a start.
    for (std::size_t n = 0; n < h.bytes.size(); ++n) {
      // Starts at no bytes at all and stops one short of the whole header. ASSERT ends the test at
      // the first wrong prefix, so one mistake does not report a failure for each length after it.
      ASSERT_EQ(read(std::string_view(h.bytes).substr(0, n)).status, Status::incomplete)
          << h.what << ", first " << n << " bytes";
    }
    // What follows the header is the client's, even when it looks like a header too.
    const std::string after[] = {"GET / HTTP/1.1\r\n\r\n", "\r\n", "PROXY UNKNOWN\r\n", kSignature};
    for (const std::string& a : after) {
      // The length must not grow with the input. A version 1 reader has to stop at the first CRLF,
      // as the added text holds further ones, and the header at the cap must stay done although
      // more than kMaxProxyHeaderBytes are now present.
      EXPECT_EQ(describe(read(h.bytes + a)), h.verdict) << h.what << " + " << a;
    }
  }
}

// Splitting each input at the deciding byte pins down both directions: failing too early would
// drop a real proxy whose header came in pieces, failing too late would keep a stranger's
// connection waiting.
TEST(ReadProxyHeader, InvalidOnTheByteThatRulesAHeaderOut) {
  const std::string tcp4 = "PROXY TCP4 203.0.113.7 192.0.2.1 ";
  const std::string tcp6 = "PROXY TCP6 ";
  // Every start of `good` may still begin a header; the first byte of `bad` rules it out.
  struct Case {
    const char* what;
    std::string good;
    // Goes on past the deciding byte, mostly with an otherwise well-formed rest, to show that
    // later bytes do not bring the header back.
    std::string bad;
  } cases[] = {
      {"HTTP", "", "GET / HTTP/1.1\r\n"},
      {"TLS", "", raw({0x16, 0x03, 0x01, 0x02, 0x00})},
      {"lower case", "", "proxy TCP4 203.0.113.7 192.0.2.1 51234 443\r\n"},
      {"two spaces after PROXY", "PROXY ", " TCP4 203.0.113.7 192.0.2.1 51234 443\r\n"},
      {"unknown protocol", "PROXY TCP", "5 203.0.113.7 192.0.2.1 51234 443\r\n"},
      {"TCP4 alone", "PROXY TCP4", "\r\n"},
      {"UNKNOWN run on", "PROXY UNKNOWN", "X\r\n"},
      {"LF without CR", "PROXY UNKNOWN", "\n"},
      {"CR without LF", "PROXY UNKNOWN\r", "X"},
      {"two spaces before an address", "PROXY TCP4 ", " 203.0.113.7 192.0.2.1 51234 443\r\n"},
      {"number past 255", "PROXY TCP4 25", "6.0.113.7 192.0.2.1 51234 443\r\n"},
      {"leading zero in IPv4", "PROXY TCP4 203.0", "00.113.7 192.0.2.1 51234 443\r\n"},
      {"five numbers", "PROXY TCP4 203.0.113.7", ".1 192.0.2.1 51234 443\r\n"},
      {"three numbers", "PROXY TCP4 203.0.113", " 192.0.2.1 51234 443\r\n"},
      {"bad destination", "PROXY TCP4 203.0.113.7 192.0.2", "x.1 51234 443\r\n"},
      {"IPv6 under TCP4", "PROXY TCP4 ", "::ffff:203.0.113.7 ::1 51234 443\r\n"},
      {"IPv4 under TCP6", tcp6 + "203", ".0.113.7 192.0.2.1 51234 443\r\n"},
      {"IPv6 zone", tcp6 + "fe80::1", "%eth0 2001:db8::1 51234 443\r\n"},
      {"two gaps", tcp6 + "1::2:", ":3 2001:db8::1 51234 443\r\n"},
      {"nine groups", tcp6 + "1:2:3:4:5:6:7:8", ":9 2001:db8::1 51234 443\r\n"},
      {"five hex digits", tcp6 + "2001:db8:1234", "5::1 2001:db8::1 51234 443\r\n"},
      {"leading zero in IPv4 tail", tcp6 + "::ffff:192.0.2.0", "7 ::1 51234 443\r\n"},
      {"port past 65535", tcp4 + "6553", "6 443\r\n"},
      {"leading zero in port", tcp4 + "0", "51234 443\r\n"},
      {"port not a number", tcp4 + "51234 44", "x\r\n"},
      {"destination port missing", tcp4 + "51234", "\r\n"},
      {"space after the last port", tcp4 + "51234 443", " \r\n"},
      {"two spaces before a port", tcp4 + "51234 ", " 443\r\n"},
      {"no CRLF within 107 bytes", "PROXY UNKNOWN " + std::string(91, 'x'), "x\r\n"},
      {"v2 signature", kSignature.substr(0, 6), "X" + kSignature.substr(7)},
      {"v2 version 1", kSignature, raw({0x11, 0x11, 0, 12}) + kTcp4Block},
      {"v2 version 3", kSignature, raw({0x31, 0x11, 0, 12}) + kTcp4Block},
      {"v2 command 2", kSignature, raw({0x22, 0x11, 0, 12}) + kTcp4Block},
      {"v2 family 4", kSignature + "\x21", raw({0x41, 0, 12}) + kTcp4Block},
      {"v2 transport 3", kSignature + "\x21", raw({0x13, 0, 12}) + kTcp4Block},
      {"v2 UNSPEC over TCP", kSignature + "\x21", raw({0x01, 0, 12}) + kTcp4Block},
      {"v2 TCP4 block short", kSignature + raw({0x21, 0x11, 0}), raw({11}) + kTcp4Block},
      {"v2 TCP6 block short", kSignature + raw({0x21, 0x21, 0}), raw({35}) + kTcp6Block},
      {"v2 UNIX block short", kSignature + raw({0x21, 0x31, 0}),
       raw({215}) + std::string(215, '/')},
      {"v2 past the cap", kSignature + raw({0x21, 0x11, int((kMaxProxyHeaderBytes - 15) >> 8)}),
       raw({int((kMaxProxyHeaderBytes - 15) & 0xFF)}) + kTcp4Block},
      {"v2 largest length", kSignature + raw({0x21, 0x11, 0xFF}), raw({0xFF}) + kTcp4Block},
  };
  // Some rows sit right at a limit: 105 bytes of an UNKNOWN line may still be followed by CRLF,
  // but a 106th that is no CR may not. A version 2 length of 1241 makes 1257 bytes, one past the
  // cap, and 11 is one short of a TCP4 block.
  for (const auto& c : cases) {
    const std::string bytes = c.good + c.bad;
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      // For "PROXY TCP4 25" the first 13 bytes are incomplete, as 25 may be a whole number or the
      // start of 250; the 14th makes it 256, so every prefix from there on is invalid. With an
      // empty `good`, the first byte already decides.
      const Status expected = n <= c.good.size() ? Status::incomplete : Status::invalid;
      ASSERT_EQ(read(std::string_view(bytes).substr(0, n)).status, expected)
          << c.what << ", first " << n << " bytes";
    }
  }
}

}  // namespace
}  // namespace qd::relay
