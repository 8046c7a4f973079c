#include "wire/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace qd::wire {
namespace {

TEST(Base64Test, DecodesStrictPaddedStandardBase64) {
  struct decodeCase {
    std::string text;
    std::optional<std::string> want;  // nullopt: refused
  };
  const decodeCase cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"/+8=", "\xff\xef"},
      {"AAAA", std::string(3, '\0')},
      {"YR==", "a"},  // unused low bits need not be zero
      {"YW\r\nJj", "abc"},
      {"\nYQ==\r\n", "a"},
      {"YQ=\n=", "a"},
      {"abc", std::nullopt},
      {"YQ", std::nullopt},
      {"YQ=", std::nullopt},
      {"YQ===", std::nullopt},
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"YQ=a", std::nullopt},
      {"=YQ=", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {" YQ==", std::nullopt},
      {"YQ== ", std::nullopt},
      {"YQ\t==", std::nullopt},
      {"YQ-_", std::nullopt},  // URL-safe alphabet
      {std::string("YQ=\0", 4), std::nullopt},
      {"YW\xc3\xa4", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeBase64(c.text), c.want) << "text: " << c.text;
  }
}

TEST(Base64Test, EncodesWithPadding) {
  EXPECT_EQ(encodeBase64(""), "");
  EXPECT_EQ(encodeBase64("a"), "YQ==");
  EXPECT_EQ(encodeBase64("ab"), "YWI=");
  EXPECT_EQ(encodeBase64("abc"), "YWJj");
  EXPECT_EQ(encodeBase64("\xff\xef"), "/+8=");
}

// Long input goes through the library in pieces; every length around a piece boundary must
// come back unchanged.
TEST(Base64Test, RoundTripsLongInputOfEveryLengthRemainder) {
  std::mt19937 random(7);
  std::string bytes(600000, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  for (std::size_t cut : {bytes.size(), bytes.size() - 1, bytes.size() - 2, std::size_t{196608},
                          std::size_t{196607}, std::size_t{196609}}) {
    const std::string part = bytes.substr(0, cut);
    const std::string text = encodeBase64(part);
    ASSERT_EQ(text.size(), (cut + 2) / 3 * 4);
    EXPECT_EQ(decodeBase64(text), part) << "length " << cut;
  }
}

}  // namespace
}  // namespace qd::wire
