#include "net/address_ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace qd::net {
namespace {

namespace ip = boost::asio::ip;

TEST(ParseAddress, StrictTextForms) {
  // The valid forms are compared with the system's reader (inet_pton behind make_address).
  const char* validV4[] = {"0.0.0.0", "255.255.255.255", "192.0.2.7", "10.0.0.0"};
  const char* invalidV4[] = {"",          "1.2.3",     "1.2.3.4.5", "256.1.1.1",
                             "01.2.3.4",  "1.2.3.04",  "1..2.3",    "1.2.3.",
                             ".1.2.3",    " 1.2.3.4",  "1.2.3.4 ",  "1.2.3.-4",
                             "0x1.2.3.4", "1.2.3.4/8", "1234.1.1",  "::ffff:1.2.3.4"};
  const char* validV6[] = {"::",
                           "::1",
                           "1::",
                           "2001:db8::7",
                           "1:2:3:4:5:6:7:8",
                           "1:2:3:4:5:6:7::",  // "::" for a single zero group
                           "::2:3:4:5:6:7:8",
                           "0001:0db8::ABCD:ef",
                           "::ffff:192.0.2.7",
                           "1:2:3:4:5:6:1.2.3.4",
                           "::1.2.3.4"};
  const char* invalidV6[] = {"",
                             ":",
                             ":::",
                             "1:::2",
                             "1::2::3",
                             ":1::",
                             "1:",
                             "::1:",
                             "1:2:3:4:5:6:7",
                             "1:2:3:4:5:6:7:8:9",
                             "1:2:3:4:5:6:7:8::",
                             "::1:2:3:4:5:6:7:8",
                             "12345::",
                             "g::",
                             "fe80::1%eth0",
                             "[::1]",
                             " ::1",
                             "::ffff:192.0.2.07",
                             "::ffff:192.0.2",
                             "1:2:3:4:5:6:7:1.2.3.4",
                             "::1.2.3.4:5",
                             "::1.2.3.4.5",
                             "1.2.3.4"};
  for (const char* t : validV4) {
    const auto a = parseAddressV4(t);
    ASSERT_TRUE(a) << t;
    EXPECT_EQ(*a, ip::make_address_v4(t)) << t;
  }
  for (const char* t : invalidV4) EXPECT_FALSE(parseAddressV4(t)) << t;
  for (const char* t : validV6) {
    const auto a = parseAddressV6(t);
    ASSERT_TRUE(a) << t;
    EXPECT_EQ(*a, ip::make_address_v6(t)) << t;
  }
  for (const char* t : invalidV6) EXPECT_FALSE(parseAddressV6(t)) << t;
}

TEST(AddressRanges, Contains) {
  struct Case {
    const char* list;
    const char* address;
    bool in;
  } cases[] = {
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "10.0.0.0", true},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "10.255.255.255", true},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "11.0.0.0", false},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "9.255.255.255", false},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "192.168.1.7", true},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "192.168.1.8", false},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "::1", true},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "::2", false},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "fd12:3456::1", true},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "fe00::1", false},
      // Mapped addresses are their IPv4 addresses; the older IPv4-compatible form is not.
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "::ffff:192.168.1.7", true},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "::ffff:11.0.0.1", false},
      {"10.0.0.0/8, 192.168.1.7 ,::1/128,fd00::/8", "::10.1.2.3", false},
      {"::ffff:172.16.0.0/108", "172.16.0.1", true},
      {"::ffff:172.16.0.0/108", "172.31.255.255", true},
      {"::ffff:172.16.0.0/108", "172.32.0.0", false},
      // Prefixes that end inside a byte.
      {"198.51.100.0/22", "198.51.103.255", true},
      {"198.51.100.0/22", "198.51.104.0", false},
      {"198.51.100.0/22", "198.51.99.255", false},
      {"10.0.0.0/7", "11.255.0.1", true},
      {"10.0.0.0/7", "12.0.0.0", false},
      {"2001:db8:8000::/33", "2001:db8:ffff::1", true},
      {"2001:db8:8000::/33", "2001:db8:7fff::1", false},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "::ffff:203.0.113.7", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "203.0.113.7", true},
  };
  for (const auto& c : cases) {
    const auto ranges = AddressRanges::parse(c.list);
    ASSERT_TRUE(ranges) << c.list << ": " << ranges.error();
    EXPECT_FALSE(ranges->empty());
    EXPECT_EQ(ranges->contains(ip::make_address(c.address)), c.in) << c.list << " / " << c.address;
  }
  EXPECT_TRUE(AddressRanges().empty());
  EXPECT_FALSE(AddressRanges().contains(ip::make_address("127.0.0.1")));
}

TEST(AddressRanges, ErrorsNameTheItem) {
  struct Case {
    const char* list;
    const char* error;
  } cases[] = {
      {"", "an empty item in the address list \"\""},
      {"10.0.0.0/8,", "an empty item in the address list \"10.0.0.0/8,\""},
      {"10.0.0.0/8, \t,::1", "an empty item in the address list \"10.0.0.0/8, \t,::1\""},
      {"::1, 10.0.0.1/8 ", "not an address range: 10.0.0.1/8"},  // host bits set
      {"11.0.0.0/7", "not an address range: 11.0.0.0/7"},
      {"fd00::1/8", "not an address range: fd00::1/8"},
      {"::ffff:10.0.0.1/104", "not an address range: ::ffff:10.0.0.1/104"},
      {"10.0.0.0/33", "not an address range: 10.0.0.0/33"},
      {"::/129", "not an address range: ::/129"},
      {"10.0.0.0/", "not an address range: 10.0.0.0/"},
      {"10.0.0.0/08", "not an address range: 10.0.0.0/08"},
      {"10.0.0.0/-1", "not an address range: 10.0.0.0/-1"},
      {"10.0.0.0/8/8", "not an address range: 10.0.0.0/8/8"},
      {"10.0.0.0 /8", "not an address range: 10.0.0.0 /8"},
      {"10.0.0.256", "not an address range: 10.0.0.256"},
      {"10.1", "not an address range: 10.1"},
      {"relay.example.com", "not an address range: relay.example.com"},
      {"fe80::1%eth0", "not an address range: fe80::1%eth0"},
      {"10.0.0.0/8;192.168.0.0/16", "not an address range: 10.0.0.0/8;192.168.0.0/16"},
  };
  for (const auto& c : cases) {
    const auto ranges = AddressRanges::parse(c.list);
    EXPECT_FALSE(ranges) << c.list;
    EXPECT_EQ(ranges.error(), c.error);
  }
}

}  // namespace
}  // namespace qd::net
