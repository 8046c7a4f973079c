#include "wire/json_read.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qd::wire {
namespace {

using namespace std::string_view_literals;

TEST(ReadTableTest, AcceptsOnlyOneObjectOrNull) {
  struct tableCase {
    std::string_view text;
    std::optional<std::string> want;  // the object serialized, or nullopt
  };
  const tableCase cases[] = {
      {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
      {"{}", "{}"},
      {"null", "{}"},
      {" \t\r\n{\"a\":true} \n", R"({"a":true})"},
      {"{\"a\":1}\n", R"({"a":1})"},
      {"null\n", "{}"},
      {R"({"a":1,"a":"second"})", R"({"a":"second"})"},
      {R"({"a":{"b":[1,2]}})", R"({"a":{"b":[1,2]}})"},
      {"[]", std::nullopt},
      {"[{}]", std::nullopt},
      {R"("text")", std::nullopt},
      {"42", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"nul", std::nullopt},
      {R"({"a":)", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {R"({'a':1})", std::nullopt},
      {R"({"a":1} x)", std::nullopt},
      {R"({"a":1}{})", std::nullopt},
      {"null null", std::nullopt},
      {R"({"a":1} // note)", std::nullopt},
      {"{\"a\":1}\0"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<boost::json::object> got = readTable(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(boost::json::serialize(*got), *c.want) << c.text;
  }
}

TEST(ReadTableTest, KeepsInvalidUtf8AsItStands) {
  std::optional<boost::json::object> got = readTable("{\"n\xff\":\"a\xed\xa0\x80z\xc3\"}");
  ASSERT_TRUE(got);
  EXPECT_EQ(stringField(*got, "n\xff"), "a\xed\xa0\x80z\xc3");
}

TEST(ReadTableTest, DeeplyNestedInputIsRejectedNotThrown) {
  std::string text = "{\"a\":";
  text.append(100000, '[');
  EXPECT_FALSE(readTable(text));
}

TEST(FieldTest, WrongTypeCountsAsAbsent) {
  std::optional<boost::json::object> table = readTable(
      R"({"s":"x","e":"","d":2.5,"i":-3,"u":18446744073709551615,"t":true,"f":false,"z":null,)"
      R"("o":{},"a":[1]})");
  ASSERT_TRUE(table);
  const boost::json::object& t = *table;

  EXPECT_EQ(stringField(t, "s"), "x");
  EXPECT_EQ(stringField(t, "e"), "");
  for (const char* key : {"d", "i", "t", "z", "o", "a", "missing"}) {
    EXPECT_EQ(stringField(t, key), "") << key;
  }

  EXPECT_EQ(numberField(t, "d"), 2.5);
  EXPECT_EQ(numberField(t, "i"), -3);
  EXPECT_EQ(numberField(t, "u"), 18446744073709551615.0);
  for (const char* key : {"s", "t", "z", "o", "a", "missing"}) {
    EXPECT_EQ(numberField(t, key), 0) << key;
  }

  EXPECT_TRUE(boolField(t, "t"));
  EXPECT_FALSE(boolField(t, "f"));
  for (const char* key : {"s", "i", "z", "o", "a", "missing"}) {
    EXPECT_FALSE(boolField(t, key)) << key;
  }
}

TEST(ReadStringTableTest, AcceptsStringsAndNullsOnly) {
  using table = std::map<std::string, std::string>;
  struct stringTableCase {
    std::string_view text;
    std::optional<table> want;
  };
  const stringTableCase cases[] = {
      {R"({"type":"code","code":"123456"})", table{{"code", "123456"}, {"type", "code"}}},
      {R"({"a":null,"b":""})", table{{"a", ""}, {"b", ""}}},
      {"{}\n", table{}},
      {"null", table{}},
      {R"({"a":"1","a":"2"})", table{{"a", "2"}}},
      {R"({"a":"x","b":1})", std::nullopt},
      {R"({"a":{"b":"c"}})", std::nullopt},
      {R"({"a":["x"]})", std::nullopt},
      {R"({"a":false})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"("a")", std::nullopt},
      {R"({"a":"x")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readStringTable(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qd::wire
