#include "wire/json_write.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qd::wire {
namespace {

using namespace std::string_view_literals;

// Built by appending: GCC 12 at -O3 gives a false -Wrestrict on '"' + str + '"'.
std::string inQuotes(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out.push_back('"');
  return out;
}

std::string quoteOf(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

struct escapeCase {
  const char* name;
  std::string_view in;
  std::string_view want;  // without the surrounding quotes
};

const escapeCase kEscapeCases[] = {
    {"empty", ""sv, ""sv},
    {"plainAscii", "Hello, world 123 ~!@#$%^*()_+={}[]|:;',.?/`"sv,
     "Hello, world 123 ~!@#$%^*()_+={}[]|:;',.?/`"sv},
    {"quoteAndBackslash", "a\"b\\c"sv, R"(a\"b\\c)"sv},
    {"shortEscapes", "\b\f\n\r\t"sv, R"(\b\f\n\r\t)"sv},
    {"nulByte", "a\0b"sv, R"(a\u0000b)"sv},
    {"otherControls", "\x01\x0b\x0e\x1b\x1f"sv, R"(\u0001\u000b\u000e\u001b\u001f)"sv},
    {"delKept", "\x7f"sv, "\x7f"sv},
    {"html", "<a href=x&y>"sv, R"(\u003ca href=x\u0026y\u003e)"sv},
    {"twoByteKept", "caf\xc3\xa9"sv, "caf\xc3\xa9"sv},
    {"threeByteKept", "\xe2\x82\xac"sv, "\xe2\x82\xac"sv},
    {"fourByteKept", "\xf0\x9f\x98\x80"sv, "\xf0\x9f\x98\x80"sv},
    {"lineSeparator", "a\xe2\x80\xa8z"sv, R"(a\u2028z)"sv},
    {"paragraphSeparator", "\xe2\x80\xa9"sv, R"(\u2029)"sv},
    {"neighboursOfSeparatorsKept", "\xe2\x80\xa7\xe2\x80\xaa"sv, "\xe2\x80\xa7\xe2\x80\xaa"sv},
    {"loneContinuation",
     "ab\x80"
     "cd"sv,
     R"(ab\ufffdcd)"sv},
    {"byteFF", "\xff"sv, R"(\ufffd)"sv},
    {"overlongTwoByte", "\xc0\xaf\xc1\xbf"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {"overlongThreeByte", "\xe0\x80\xaf"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {"overlongFourByte", "\xf0\x8f\xbf\xbf"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {"surrogate", "\xed\xa0\x80"sv, R"(\ufffd\ufffd\ufffd)"sv},
    {"lastBeforeSurrogatesKept", "\xed\x9f\xbf"sv, "\xed\x9f\xbf"sv},
    {"maxCodePointKept", "\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},
    {"aboveMaxCodePoint", "\xf4\x90\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {"leadF5", "\xf5\x80\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
    {"truncatedBeforeAscii",
     "\xe2\x82"
     "a"sv,
     R"(\ufffd\ufffda)"sv},
    {"truncatedAtEnd", "x\xf0\x9f\x98"sv, R"(x\ufffd\ufffd\ufffd)"sv},
    {"truncatedBeforeValid", "\xe2\xc3\xa9"sv, "\\ufffd\xc3\xa9"sv},
    {"truncatedBeforeSeparator", "\xc3\xe2\x80\xa8"sv, R"(\ufffd\u2028)"sv},
    {"mixed", "x\xc3\xa9<\"\n\xff\xe2\x80\xa9y"sv, "x\xc3\xa9\\u003c\\\"\\n\\ufffd\\u2029y"sv},
};

TEST(AppendQuotedTest, EscapesEachRule) {
  for (const auto& c : kEscapeCases) {
    EXPECT_EQ(quoteOf(c.in), inQuotes(c.want)) << c.name;
  }
}

TEST(AppendQuotedTest, AppendsToExistingText) {
  std::string out = "x:";
  appendQuoted(out, "a&b");
  EXPECT_EQ(out, R"(x:"a\u0026b")");
}

TEST(AppendQuotedTest, LongBase64RunWithEscapeAtTheEnd) {
  std::string chunk;
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < 262144; ++i) chunk.push_back(alphabet[(i * 7) % alphabet.size()]);
  EXPECT_EQ(quoteOf(chunk), inQuotes(chunk));
  EXPECT_EQ(quoteOf(chunk + "\xff"), inQuotes(chunk + "\\ufffd"));
}

TEST(WriteSortedObjectTest, SortsKeysByByteAndEndsWithLineFeed) {
  struct sortCase {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::string_view want;
  };
  const sortCase cases[] = {
      {"empty", {}, "{}\n"},
      {"single", {{"role", "customer"}}, "{\"role\":\"customer\"}\n"},
      {"lowerCase", {{"b", "2"}, {"a", "1"}}, "{\"a\":\"1\",\"b\":\"2\"}\n"},
      {"upperBeforeLower", {{"a", "1"}, {"Z", "2"}}, "{\"Z\":\"2\",\"a\":\"1\"}\n"},
      {"prefixFirst", {{"ab", "2"}, {"a", "1"}}, "{\"a\":\"1\",\"ab\":\"2\"}\n"},
      {"highBytesLast", {{"\xc3\xa9", "1"}, {"z", "2"}}, "{\"z\":\"2\",\"\xc3\xa9\":\"1\"}\n"},
      {"keysAndValuesEscaped", {{"k<", "v\"\n"}}, "{\"k\\u003c\":\"v\\\"\\n\"}\n"},
      {"duplicatesKept", {{"a", "1"}, {"a", "2"}}, "{\"a\":\"1\",\"a\":\"2\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeSortedObject(c.fields), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qd::wire
